/* Test support: an audit module of the dynamic loader (LD_AUDIT) that makes
 * chosen libraries absent for one run of a program, as on a machine that does
 * not have them, and lists every object the run loads. The program and its
 * libraries stay as they are; only the loader's search is refused.
 *
 *   QEL_HIDE         entries separated by ':'. An entry holding a '/' is a
 *                    folder: nothing under it is loaded. Any other entry is a
 *                    file name (libzstd.so.1): no library of that name is found.
 *   QEL_LOADED_LIST  a file to which the path of every object loaded is
 *                    appended, one per line.
 */
#define _GNU_SOURCE
#include <link.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

unsigned int la_version(unsigned int version) {
  (void)version;
  return LAV_CURRENT;
}

static const char* base_name(const char* path) {
  const char* slash = strrchr(path, '/');
  return slash ? slash + 1 : path;
}

/* Whether `path` is refused by one entry of QEL_HIDE. */
static int hidden(const char* path) {
  const char* list = getenv("QEL_HIDE");
  if (!list) return 0;
  const char* name = base_name(path);
  while (*list) {
    const char* end = strchr(list, ':');
    size_t length = end ? (size_t)(end - list) : strlen(list);
    if (length > 0) {
      if (memchr(list, '/', length)) {
        size_t folder = length;
        while (folder > 1 && list[folder - 1] == '/') --folder;
        if (strncmp(path, list, folder) == 0 && (path[folder] == '/' || path[folder] == '\0')) return 1;
      } else if (strlen(name) == length && strncmp(name, list, length) == 0) {
        return 1;
      }
    }
    if (!end) break;
    list = end + 1;
  }
  return 0;
}

char* la_objsearch(const char* name, uintptr_t* cookie, unsigned int flag) {
  (void)cookie;
  (void)flag;
  return hidden(name) ? NULL : (char*)name;
}

unsigned int la_objopen(struct link_map* map, Lmid_t lmid, uintptr_t* cookie) {
  (void)lmid;
  (void)cookie;
  const char* list = getenv("QEL_LOADED_LIST");
  if (list && map->l_name && map->l_name[0]) {
    FILE* out = fopen(list, "a");
    if (out) {
      fprintf(out, "%s\n", map->l_name);
      fclose(out);
    }
  }
  return 0;
}

/* A preloaded library (LD_PRELOAD) that makes a program run as on a file
   system that makes no file without a name: every open asking for O_TMPFILE
   fails with EOPNOTSUPP, as on such a file system. With
   QEL_TEST_NO_PROC_FD=1 in the environment it also runs as where /proc is
   not mounted: /proc/self/fd cannot be searched or opened (access() and
   open() fail with ENOENT).
   For the tests of the fallbacks of working files and of outputs written
   through a temporary file (tests/support/open_files.py). */
#undef _FORTIFY_SOURCE
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

typedef int (*open_fn)(const char*, int, ...);
typedef int (*openat_fn)(int, const char*, int, ...);
typedef int (*access_fn)(const char*, int);

static int asks_for_unnamed(int flags) { return (flags & O_TMPFILE) == O_TMPFILE; }

static int proc_fd_hidden(const char* path) {
  const char* hidden = getenv("QEL_TEST_NO_PROC_FD");
  return hidden && strcmp(hidden, "1") == 0 && strncmp(path, "/proc/self/fd", 13) == 0;
}

/* The mode argument is there when the flags make a file. */
static mode_t mode_of(int flags, va_list args) {
  return (flags & O_CREAT) || asks_for_unnamed(flags) ? (mode_t)va_arg(args, int) : 0;
}

#define OPEN_WRAPPER(name)                                   \
  int name(const char* path, int flags, ...) {               \
    static open_fn next = 0;                                 \
    va_list args;                                            \
    va_start(args, flags);                                   \
    const mode_t mode = mode_of(flags, args);                \
    va_end(args);                                            \
    if (asks_for_unnamed(flags) || proc_fd_hidden(path)) {   \
      errno = asks_for_unnamed(flags) ? EOPNOTSUPP : ENOENT; \
      return -1;                                             \
    }                                                        \
    if (!next) next = (open_fn)dlsym(RTLD_NEXT, #name);      \
    return next(path, flags, mode);                          \
  }

#define OPENAT_WRAPPER(name)                                 \
  int name(int dir, const char* path, int flags, ...) {      \
    static openat_fn next = 0;                               \
    va_list args;                                            \
    va_start(args, flags);                                   \
    const mode_t mode = mode_of(flags, args);                \
    va_end(args);                                            \
    if (asks_for_unnamed(flags) || proc_fd_hidden(path)) {   \
      errno = asks_for_unnamed(flags) ? EOPNOTSUPP : ENOENT; \
      return -1;                                             \
    }                                                        \
    if (!next) next = (openat_fn)dlsym(RTLD_NEXT, #name);    \
    return next(dir, path, flags, mode);                     \
  }

OPEN_WRAPPER(open)
OPEN_WRAPPER(open64)
OPENAT_WRAPPER(openat)
OPENAT_WRAPPER(openat64)

int access(const char* path, int how) {
  static access_fn next = 0;
  if (proc_fd_hidden(path)) {
    errno = ENOENT;
    return -1;
  }
  if (!next) next = (access_fn)dlsym(RTLD_NEXT, "access");
  return next(path, how);
}

// Temporary files and folders that a killed run cannot strand for good.
//
// Each is made under a name that says what it is, "<prefix><ten letters or
// digits>~qeltmp<suffix>", and its process holds a lock on it (flock) from
// before that name appears until it is gone; however the process dies
// (SIGKILL, a power cut), the kernel drops the lock. A run that makes a
// temporary file in a folder first removes the temporaries there that no
// live process holds: the leftovers of runs killed earlier.
// Where a file system's locks may not reach every host that shares it (a
// network file system), a leftover must also be an hour old, so that a live
// run elsewhere never loses its file.
#pragma once

#include <string>
#include <string_view>

namespace qel {

// A new scratch entry: its name, and the descriptor that holds its lock
// (open for reading and writing on a file, for reading on a folder). The
// lock lasts while this descriptor (or a dup of it) is open.
struct ScratchEntry {
  std::string path;
  int fd = -1;
};

// A new empty file in `dir` named for the kind (prefix, suffix). `mode` is
// applied exactly when `exact_mode`, else as a plain create applies it (less
// the umask). Where the file system allows it the file is made without a
// name and linked in once locked. Every name it takes is registered for
// removal by the program's ending (register_cleanup_path, interrupts.h)
// before the file takes it, so no ending on any thread leaves it; the path
// returned stays registered, for the caller to unregister once the file is
// gone or kept. OSError when it cannot be made.
ScratchEntry create_scratch_file(const std::string& dir, const std::string& prefix, const std::string& suffix,
                                 unsigned mode, bool exact_mode);

// An unnamed file in `dir` (O_TMPFILE) opened with `access` (O_WRONLY or
// O_RDWR) and `mode`, or -1 where the file system (or the kernel) cannot make
// one, or where it could not be given a name later: naming it goes through
// /proc/self/fd.
int open_unnamed_file(const std::string& dir, int access, unsigned mode);

// A new empty folder in `dir` (mode 0700) named for the kind (prefix, ""),
// registered as a file is (register_cleanup_folder).
ScratchEntry create_scratch_folder(const std::string& dir, const std::string& prefix);

// A kind of scratch entry: names "<prefix>[anything]<ten letters or
// digits>~qeltmp<suffix>" (the middle only with `any_middle`, any suffix
// with `any_suffix`), files and/or folders.
struct ScratchKind {
  std::string prefix;
  std::string suffix;
  bool any_middle = false;
  bool any_suffix = false;
  bool files = true;
  bool folders = false;
};

// Every temporary file and folder qel makes, whatever made it.
inline const ScratchKind ANY_SCRATCH{"", "", true, true, true, true};

bool is_scratch_name(std::string_view name, const ScratchKind& kind);

// A fresh name of the kind in `dir`, for an entry its process already holds
// by a lock when the name is given to it.
std::string fresh_scratch_name(const std::string& dir, const std::string& prefix, const std::string& suffix);

// Removes the entries of `dir` of the kind that belong to this user and that
// no live process holds; a folder goes with everything in it. Best effort:
// whatever cannot be examined or removed stays. Skipped when this process
// swept the same folder for the same kind within the last minute.
void sweep_stale_scratch(const std::string& dir, const ScratchKind& kind);

// Removes the temporary files and folders that runs killed earlier left in
// `dir` (the system's temporary folder when empty), whatever their kind: for
// programs that run long or may make none themselves, at the start of a run.
void sweep_stale_temporaries(const std::string& dir = "");

// The system's temporary folder: TMPDIR when set and not empty, else /tmp.
std::string temporary_folder();

// The name a scratch file takes when its process gives it up for good (a
// batch kept for the user): the marker dropped, so no sweep ever takes it.
std::string without_scratch_marker(const std::string& path);

// The live scratch files of this process. A writer asked to replace one of
// them fills it in place instead, so the file keeps the lock that marks it
// as owned (or, for a file without a name, reached by "/proc/self/fd/N",
// keeps being that file). `shown_as` is what messages about writing it
// name (the path itself when empty).
void register_scratch_file(const std::string& path, const std::string& shown_as = "");
void unregister_scratch_file(const std::string& path);
bool is_scratch_file(const std::string& path);
// What messages about writing `path` name: its `shown_as`, else `path`.
std::string scratch_file_shown_as(const std::string& path);

}  // namespace qel

// Where an entry of a bundle may be written. A bundle comes from outside, so
// its entry names are untrusted: a name must not lead out of the output
// folder, neither as text ("../x", "/etc/x") nor through a symbolic link
// that already exists inside the folder or at the destination.
#pragma once

#include <set>
#include <string>

namespace qel::bundle {

class EntryDestinations {
 public:
  // `outdir` must exist already; its real path (it may itself be a
  // symbolic link) is the boundary every destination must stay under.
  explicit EntryDestinations(const std::string& outdir);

  // The destination of the entry `name`: the output folder joined with the
  // name, with "." and ".." segments worked out as text. The folders on the
  // way are created (never through a link that leads outside the output
  // folder). Raises QELError "unsafe entry path '<name>'" when the name
  // leads outside the folder, holds a NUL, or the destination exists and is
  // a symbolic link or not a regular file.
  std::string prepare(const std::string& name) const;

 private:
  std::string outdir_;
  std::string outdir_absolute_;
  std::string outdir_real_;
};

// The same rules for entries written nowhere by name (a verification, a
// selection copied into a new bundle: each entry decoded into a working
// file), so that such a run refuses exactly what an extraction into an empty
// folder would.
class EntryPlacesInEmptyFolder {
 public:
  // Where the entry `name` would be written below the folder, as text
  // ("a/x" for "a/./x"), once the entries placed before it were. Raises
  // QELError "unsafe entry path '<name>'" when the name leads outside the
  // folder, holds a NUL, or names a folder an earlier entry's path made;
  // NotADirectory naming the path when a folder on its way is an earlier
  // entry's file.
  std::string place(const std::string& name);

 private:
  std::set<std::string> files_;
  std::set<std::string> folders_;
};

}  // namespace qel::bundle

// The gateway's disk cache folder: made or checked once at start (ours, and
// no one else may write in it, or another user could plant files and
// records the gateway would serve), then held open for the gateway's life.
// Every file and record under it is reached through the folder that was
// checked, never through its name again: a folder put in its place later
// (the checked one renamed away by someone who may write in its parent,
// another made there) is never read or written.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace qel {

// An open folder, and a path that reaches that very folder whatever its name
// is now: its descriptor's "/proc/self/fd/N" (where /proc is missing, the
// name it was opened by). The path is good while the object lives.
class HeldFolder {
 public:
  // Takes over `fd`, opened from `opened_as`.
  HeldFolder(int fd, const std::string& opened_as);
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;
  ~HeldFolder();

  const std::string& path() const { return path_; }
  // The path of `name` in the folder.
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  // Whether the folder was removed (it can take no file then).
  bool removed() const;

 private:
  int fd_;
  std::string path_;
};

class CacheFolder {
 public:
  // The folder the user named: made when missing, with its missing parents,
  // each 0700 whatever the umask; refused (OSError) when it is no folder,
  // not ours ("cache folder belongs to another user ...") or group or others
  // may write in it ("cache folder is writable by other users ...", modes
  // 775, 777, 1777). It may be a link to a folder of ours: the user named
  // it. What the call made is removed again when it fails.
  static std::unique_ptr<CacheFolder> named(const std::string& path);
  // The private default of the served folder whose key is `sub`:
  // "$TMPDIR/qel_coldtier_cache-UID/SUB", each made 0700 when missing and
  // refused (OSError) when it is a symbolic link or no folder, not ours, or
  // open to group or others at all. What the call made is removed again
  // when it fails.
  static std::unique_ptr<CacheFolder> private_default(const std::string& sub);

  CacheFolder(const CacheFolder&) = delete;
  CacheFolder& operator=(const CacheFolder&) = delete;

  // The folder as the user knows it, for messages.
  const std::string& path() const { return path_; }
  // The folder checked at start. Once that one has been removed, the folder
  // now at path() when it passes the same checks (nothing is made again);
  // else still the removed one, which takes no file.
  std::shared_ptr<const HeldFolder> held() const;
  // `text`, a message about work in `held`, naming path() instead.
  std::string shown(std::string_view text, const HeldFolder& held) const;

 private:
  CacheFolder(std::string path, std::string base, std::string sub, std::shared_ptr<const HeldFolder> held);
  // The folder at path() opened and checked again, or null.
  std::shared_ptr<const HeldFolder> reopened() const;

  std::string path_;
  // The private default's per-user folder and its sub-folder there (empty
  // for a folder the user named).
  std::string base_;
  std::string sub_;
  mutable std::mutex mutex_;
  mutable std::shared_ptr<const HeldFolder> held_;
};

}  // namespace qel

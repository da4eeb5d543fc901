#include "services/desktop/browser_open.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/server_process.h"
#include "server/thread_start.h"

namespace qel::desktop {
namespace {

// The program `name` as the shell finds it in PATH, looked up here because
// the child of a process with threads may only make system calls.
std::optional<std::string> program_in_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  const std::string folders = path ? path : "/usr/local/bin:/usr/bin:/bin";
  for (std::size_t start = 0;;) {
    const std::size_t end = std::min(folders.find(':', start), folders.size());
    const std::string folder = folders.substr(start, end - start);
    const std::string candidate = (folder.empty() ? "." : folder) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == folders.size()) return std::nullopt;
    start = end + 1;
  }
}

}  // namespace

void open_browser_later(const std::string& url, std::chrono::milliseconds delay) {
  std::thread opener;
  // A thread the system refuses (a limit of processes) opens nothing: the
  // server serves on all the same.
  http::start_thread(opener, [url, delay] {
    std::this_thread::sleep_for(delay);
    const auto opener = program_in_path("xdg-open");
    if (!opener) return;
    std::vector<std::string> args{*opener, url};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
      // The opener's own output would mix with the server's lines; it runs
      // as when started from a shell, not with the server's settings.
      const int null_out = ::open("/dev/null", O_WRONLY);
      if (null_out >= 0) {
        ::dup2(null_out, 1);
        ::dup2(null_out, 2);
        if (null_out > 2) ::close(null_out);
      }
      restore_process_for_child();
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (pid > 0) {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  });
  if (opener.joinable()) opener.detach();
}

}  // namespace qel::desktop

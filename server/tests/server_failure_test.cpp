// Whose fault a handler's failure is: the server's own (the system refused
// it room, memory, descriptors) or its client's.
#include "server/server_failure.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <system_error>

#include "common/errors.h"
#include "common/http_client.h"

namespace qel::http {
namespace {

TEST(ServerFailure, TheSystemsRefusalsAreTheServersAndBadInputTheClients) {
  struct Case {
    const char* what;
    std::function<void()> fail;
    bool servers;
  };
  const Case cases[] = {
      {"no space", [] { throw_os_error(ENOSPC, "spool"); }, true},
      {"no quota", [] { raise_os_error(EDQUOT, "spool"); }, true},
      {"a file-size limit", [] { throw_os_error(EFBIG, "spool"); }, true},
      {"no memory from the system", [] { throw_os_error(ENOMEM, ""); }, true},
      {"no descriptors", [] { throw_os_error(EMFILE, "x"); }, true},
      {"an I/O error", [] { throw_os_error(EIO, "x"); }, true},
      {"a read-only file system", [] { throw_os_error(EROFS, "out"); }, true},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, true},
      {"MemoryError", [] { throw OutOfMemory("cannot start an HTTP transfer"); }, true},
      {"a thread not to be had",
       [] { throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)); }, true},
      {"a file system error of no space",
       [] { throw std::filesystem::filesystem_error("create", std::make_error_code(std::errc::no_space_on_device)); },
       true},
      {"a missing file", [] { raise_os_error(ENOENT, "x.qel"); }, false},
      {"a name too long", [] { throw_os_error(ENAMETOOLONG, "aaaa"); }, false},
      {"no permission", [] { raise_os_error(EACCES, "x.qel"); }, false},
      {"a folder", [] { raise_os_error(EISDIR, "x"); }, false},
      {"an OSError without errno", [] { throw OSError("Error writing bytes to file"); }, false},
      {"a remote server's failure",
       [] { throw HttpFailure(HttpFailure::Reason::Connection, "Couldn't connect to server"); }, false},
      {"bad input", [] { throw QELError("truncated container"); }, false},
      {"a value", [] { throw InvalidValue("limit must be a whole number"); }, false},
      {"another category's code",
       [] { throw std::system_error(std::make_error_code(std::future_errc::broken_promise)); }, false},
      {"any other error", [] { throw std::runtime_error("plain"); }, false},
  };
  for (const Case& c : cases) {
    try {
      c.fail();
      ADD_FAILURE() << c.what << ": nothing thrown";
    } catch (const std::exception& e) {
      EXPECT_EQ(is_server_failure(e), c.servers) << c.what;
    }
  }
}

}  // namespace
}  // namespace qel::http

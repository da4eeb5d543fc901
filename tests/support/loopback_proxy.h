// Test support: the loopback HTTP proxy of connect_proxy.py (a CONNECT
// tunnel for https:// URLs, plain forwarding for http:// ones, or a refusal
// of every tunnel), started as a child process on a free port of 127.0.0.1
// and stopped with the object; the request lines it received; and the
// environment that sends requests through it.
#pragma once

#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/line_reporting_child.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {

class LoopbackProxy {
 public:
  // `refusal` 0 tunnels every CONNECT; a status (407, 403, 502) answers each
  // one with that status instead.
  explicit LoopbackProxy(int refusal = 0)
      : child_(command(dir_.file("requests.log"), refusal)), port_(std::atoi(child_.first_line().c_str())) {}

  bool running() const { return port_ > 0; }
  // "http://127.0.0.1:PORT".
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The request lines received so far, in order: "CONNECT 127.0.0.1:PORT
  // HTTP/1.1" for a tunnel, "GET http://127.0.0.1:PORT/x HTTP/1.1" for a
  // request forwarded.
  std::vector<std::string> requests() const {
    std::vector<std::string> lines;
    std::ifstream log(dir_.file("requests.log"));
    for (std::string line; std::getline(log, line);) lines.push_back(line);
    return lines;
  }

  // https_proxy and http_proxy naming this proxy, and no host exempt from
  // it; with `authority`, also SSL_CERT_FILE naming that certificate, to be
  // trusted in place of the platform's file of them.
  std::vector<EnvironmentSetting> environment(const std::string& authority = "") const {
    std::vector<EnvironmentSetting> settings{{"https_proxy", url()},
                                             {"http_proxy", url()},
                                             {"HTTPS_PROXY", url()},
                                             {"no_proxy", std::nullopt},
                                             {"NO_PROXY", std::nullopt}};
    if (!authority.empty()) settings.emplace_back("SSL_CERT_FILE", authority);
    return settings;
  }

 private:
  static std::vector<std::string> command(const std::string& log, int refusal) {
    std::vector<std::string> args{"python3", std::string(QEL_TEST_SOURCE_DIR) + "/tests/support/connect_proxy.py", log};
    if (refusal != 0) args.push_back(std::to_string(refusal));
    return args;
  }

  ScratchDir dir_;
  LineReportingChild child_;
  int port_ = 0;
};

}  // namespace qel::testing_support

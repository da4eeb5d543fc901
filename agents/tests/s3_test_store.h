// Test support: the local S3-compatible store of s3_test_server.py, a child
// process on a free port of 127.0.0.1 stopped with the object, with or
// without signature checks, over http or https; boto3 snippets run against it, to seed and
// inspect buckets with a client other than ours; and store failures on
// request (failed, cut and held requests) with the log of every request.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/s3_client.h"
#include "common/http_client.h"
#include "tests/support/line_reporting_child.h"
#include "tests/support/run_program.h"
#include "tests/support/test_certificates.h"
#include "tests/support/watched_child.h"

namespace qel::testing_support {

class S3TestStore {
 public:
  // With `tls`, the store serves https with those certificates; a client
  // trusts it through SSL_CERT_FILE naming their authority.
  explicit S3TestStore(bool check_signatures = false, const std::optional<TestCertificates>& tls = std::nullopt)
      : tls_(tls), child_(command(check_signatures, tls)) {
    if (child_.first_line().empty()) throw std::runtime_error("the S3 test server did not start: " + child_.account());
    info_ = nlohmann::json::parse(child_.first_line());
  }
  S3TestStore(const S3TestStore&) = delete;
  S3TestStore& operator=(const S3TestStore&) = delete;

  int port() const { return info_["port"].get<int>(); }
  std::string endpoint() const {
    return (tls_ ? "https" : "http") + std::string("://127.0.0.1:") + std::to_string(port());
  }
  // The IAM user's keys and a role session (signature-checking store only).
  std::string key() const { return info_.value("key", "test"); }
  std::string secret() const { return info_.value("secret", "test"); }
  const nlohmann::json& session() const { return info_["session"]; }

  // Our client on this store with the given keys (default: the store's user).
  s3::Client client(std::string access = "", std::string secret_key = "") const {
    s3::ClientSettings settings;
    settings.endpoint = endpoint();
    settings.region = "us-east-1";
    settings.access_key = access.empty() ? key() : access;
    settings.secret_key = secret_key.empty() ? secret() : secret_key;
    settings.max_attempts = 1;
    return s3::Client(settings);
  }

  // Runs a Python snippet with `s3` bound to a boto3 client of this store;
  // returns its standard output; a failing snippet fails the caller.
  std::string boto3(const std::string& body) const {
    const std::string script =
        "import boto3, json, sys\n"
        "s3 = boto3.client('s3', endpoint_url='" +
        endpoint() +
        "', region_name='us-east-1', "
        "aws_access_key_id='" +
        key() + "', aws_secret_access_key='" + secret() + "'" + (tls_ ? ", verify='" + tls_->authority + "'" : "") +
        ")\n" + body;
    ProgramResult r = run_program({"/usr/bin/env", "python3", "-c", script});
    if (r.status != 0) throw std::runtime_error("boto3 snippet failed: " + r.err);
    return r.out;
  }

  // Replaces the failure rules (see s3_test_server.py): each a JSON object
  // {"method", "path", "skip", "times", "action"}; an empty list clears them
  // and lets every held request go on.
  void set_faults(const nlohmann::json& rules) const {
    control("POST", rules.dump());
    if (rules.empty()) release();
  }
  // Lets every held request go on.
  void release() const { control("POST", R"({"release": true})"); }
  // How many requests are held now.
  int paused() const { return nlohmann::json::parse(control("GET", ""))["paused"].get<int>(); }
  // Returns once a request of `client` is held (a "pause" rule met it);
  // throws, saying how the client ended, when it ends first (a request
  // that never comes is never held) or kGenerousWait passes.
  void wait_until_held(WatchedChild& client) const {
    wait_until([&] { return paused() > 0; }, client, "a request is held by the S3 test store");
  }
  // The same for a client that is no child: `ended` says, once it has
  // ended, how (see wait_until).
  void wait_until_held(const std::function<std::optional<std::string>()>& ended) const {
    wait_until([&] { return paused() > 0; }, ended, "a request is held by the S3 test store");
  }
  // Every S3 request so far, "METHOD /bucket/key".
  std::vector<std::string> requests() const {
    return nlohmann::json::parse(control("GET", ""))["requests"].get<std::vector<std::string>>();
  }

 private:
  std::string control(const std::string& method, const std::string& body) const {
    HttpRequest request;
    request.url = endpoint() + "/_faults";
    request.method = method;
    if (method == "POST") request.body = HttpBody::from_bytes(body);
    return HttpResponse::send(request)->read_all();
  }

  static std::vector<std::string> command(bool check_signatures, const std::optional<TestCertificates>& tls) {
    std::vector<std::string> args{"python3", std::string(QEL_TEST_SOURCE_DIR) + "/agents/tests/s3_test_server.py"};
    if (check_signatures) args.push_back("--check-signatures");
    if (tls) args.insert(args.end(), {"--tls", tls->certificate, tls->key, tls->authority});
    return args;
  }

  std::optional<TestCertificates> tls_;
  LineReportingChild child_;
  nlohmann::json info_;
};

}  // namespace qel::testing_support

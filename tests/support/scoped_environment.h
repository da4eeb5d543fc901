// Test support: environment variables set, or removed, for as long as the
// object lives, and put back as they were when it goes. The programs a test
// runs meanwhile inherit them. Not for a stretch in which another thread
// reads the environment.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qel::testing_support {

// A variable's name and its value; no value removes it.
using EnvironmentSetting = std::pair<std::string, std::optional<std::string>>;

class ScopedEnvironment {
 public:
  explicit ScopedEnvironment(const std::vector<EnvironmentSetting>& settings) {
    for (const auto& [name, value] : settings) {
      const char* before = std::getenv(name.c_str());
      earlier_.emplace_back(name, before ? std::optional<std::string>(before) : std::nullopt);
      put(name, value);
    }
  }
  ScopedEnvironment(const ScopedEnvironment&) = delete;
  ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
  ~ScopedEnvironment() {
    for (auto it = earlier_.rbegin(); it != earlier_.rend(); ++it) put(it->first, it->second);
  }

 private:
  static void put(const std::string& name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  std::vector<EnvironmentSetting> earlier_;
};

}  // namespace qel::testing_support

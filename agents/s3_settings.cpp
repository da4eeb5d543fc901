/*
 * Resolves the region and the credentials from given values, environment variables and the shared
 * INI files, stopping at the first source that holds a non-empty value. Nothing is cached: each
 * call reads the environment again and reopens the files. AWS_PROFILE picks the INI section, and
 * an empty variable counts as unset.
 */
#include "agents/s3_settings.h"

#include <cstdlib>
#include <fstream>
#include <map>

#include "common/ascii_text.h"

namespace qel::s3 {
namespace {

std::string env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// The blanks around an INI line and its parts (a CR of a CRLF line included).
constexpr std::string_view kIniBlanks = " \t\r";

// The variable's path when it is set, else HOME plus `under_home`; with neither the path is empty,
// which ini_section reads as no file.
std::string home_file(const char* variable, const std::string& under_home) {
  std::string path = env(variable);
  if (!path.empty()) return path;
  const std::string home = env("HOME");
  return home.empty() ? std::string() : home + "/" + under_home;
}

// The "key = value" lines of one section of an INI file (empty when the
// file or the section is missing).
std::map<std::string, std::string> ini_section(const std::string& path, const std::string& section) {
  std::map<std::string, std::string> values;
  if (path.empty()) return values;
  // A file that cannot be opened yields no lines, so the map comes back empty.
  std::ifstream in(path);
  std::string line;
  bool inside = false;
  while (std::getline(in, line)) {
    line = std::string(trim(line, kIniBlanks));
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    // A header is compared trimmed inside its brackets, so "[ profile x ]" selects "profile x";
    // lines before any header belong to no section.
    if (line.front() == '[' && line.back() == ']') {
      inside = trim(std::string_view(line).substr(1, line.size() - 2), kIniBlanks) == section;
      continue;
    }
    const auto eq = line.find('=');
    // Split at the first "=", so a value may itself hold "="; a repeated key keeps its last value,
    // and a line without "=" is ignored.
    if (inside && eq != std::string::npos) values[std::string(trim(std::string_view(line).substr(0, eq), kIniBlanks))] =
        std::string(trim(std::string_view(line).substr(eq + 1), kIniBlanks));
  }
  return values;
}

std::string profile() {
  std::string name = env("AWS_PROFILE");
  return name.empty() ? "default" : name;
}

}  // namespace

std::string resolve_region(const std::string& given) {
  if (!given.empty()) return given;
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"})
    if (!env(name).empty()) return env(name);
  const std::string config = home_file("AWS_CONFIG_FILE", ".aws/config");
  const std::string name = profile();
  // In the config file a profile other than "default" is the section "profile NAME"; the
  // credentials file below uses the bare name.
  auto section = ini_section(config, name == "default" ? name : "profile " + name);
  // An empty region value counts as none and falls through to "us-east-1".
  if (!section["region"].empty()) return section["region"];
  return "us-east-1";
}

std::optional<Credentials> resolve_credentials(const std::string& access_key, const std::string& secret_key) {
  if (!access_key.empty() && !secret_key.empty()) return Credentials{access_key, secret_key, ""};
  if (!env("AWS_ACCESS_KEY_ID").empty() && !env("AWS_SECRET_ACCESS_KEY").empty())
    return Credentials{env("AWS_ACCESS_KEY_ID"), env("AWS_SECRET_ACCESS_KEY"), env("AWS_SESSION_TOKEN")};
  auto section = ini_section(home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials"), profile());
  if (!section["aws_access_key_id"].empty() && !section["aws_secret_access_key"].empty())
    return Credentials{section["aws_access_key_id"], section["aws_secret_access_key"], section["aws_session_token"]};
  return std::nullopt;
}

std::vector<std::string> settings_files() {
  return {home_file("AWS_CONFIG_FILE", ".aws/config"), home_file("AWS_SHARED_CREDENTIALS_FILE", ".aws/credentials")};
}

}  // namespace qel::s3

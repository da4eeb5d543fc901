// The rule table, its path index, and the content of a leaf that rules read.
#include "codecs/json/derivation_rules.h"

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/json_string.h"

namespace qel::ndjson {

namespace {

// A rule's id is its position in this list, and a leaf matches when it equals the literals
// interleaved with its sources' contents: for "/actor/avatar_url", an actor id of 42 gives the
// avatar origin + "/u/42?"; for a commit URL, repo "a/b" and sha "c" give the API origin +
// "/repos/a/b/commits/c".
std::vector<Rule> build_rules() {
  const std::string api(EVENT_API_ORIGIN), avatar(AVATAR_ORIGIN), web(WEB_ORIGIN);
  const std::string pr = "/payload/pull_request";
  const std::string links = pr + "/_links";
  const std::string repo = "/repo/name", number = pr + "/number";
  return {
      {"/repo/url", {api + "/repos/", ""}, {repo}},
      {"/actor/url", {api + "/users/", ""}, {"/actor/login"}},
      {"/actor/avatar_url", {avatar + "/u/", "?"}, {"/actor/id"}},
      {"/actor/display_login", {"", ""}, {"/actor/login"}},
      {"/org/url", {api + "/orgs/", ""}, {"/org/login"}},
      {"/org/avatar_url", {avatar + "/u/", "?"}, {"/org/id"}},
      {"/payload/commits/*/url", {api + "/repos/", "/commits/", ""}, {repo, "/payload/commits/*/sha"}},
      {links + "/self/href", {api + "/repos/", "/pulls/", ""}, {repo, number}},
      {links + "/html/href", {web + "/", "/pull/", ""}, {repo, number}},
      {links + "/issue/href", {api + "/repos/", "/issues/", ""}, {repo, number}},
      {links + "/comments/href", {api + "/repos/", "/issues/", "/comments"}, {repo, number}},
      {links + "/review_comments/href", {api + "/repos/", "/pulls/", "/comments"}, {repo, number}},
      {links + "/review_comment/href", {api + "/repos/", "/pulls/comments{/number}"}, {repo}},
      {links + "/commits/href", {api + "/repos/", "/pulls/", "/commits"}, {repo, number}},
      {links + "/statuses/href", {api + "/repos/", "/statuses/", ""}, {repo, pr + "/head/sha"}},
  };
}

[[noreturn]] void not_a_string(std::string_view why) {
  throw InvalidValue("stored leaf text is not a JSON string (" + std::string(why) + ")");
}

}  // namespace

// Built once on first call as a function-local static, so every caller shares one table and the
// ids stay fixed for the whole run.
const std::vector<Rule>& RULES() {
  static const std::vector<Rule> rules = build_rules();
  return rules;
}

// Only a quoted text of at least two bytes is decoded as a string; a number such as 42 or a lone
// quote byte is appended unchanged.
void append_leaf_content(std::string& out, std::string_view leaf_text) {
  // The encoder's own leaf texts are compact literals, which always decode.
  if (!leaf_text.empty() && leaf_text.front() == '"' && leaf_text.size() >= 2)
    read_json_string(leaf_text, JsonCharset::latin1, out);
  else
    out.append(leaf_text);
}

// Any text starting with a quote is decoded, however short; a fault reported by read_json_string
// becomes InvalidValue with that fault as the reason.
void append_stream_leaf_content(std::string& out, std::string_view t, bool& wide) {
  if (t.empty() || t.front() != '"') {
    out.append(t);
    return;
  }
  const JsonStringRead read = read_json_string(t, JsonCharset::latin1, out);
  if (read.fault) not_a_string(read.fault);
  if (read.wide) wide = true;
  // Anything after the string other than JSON whitespace, such as "\"a\"x", is rejected as extra
  // data.
  if (!trim_front(t.substr(read.end), JSON_SPACE).empty()) not_a_string("extra data");
}

}  // namespace qel::ndjson

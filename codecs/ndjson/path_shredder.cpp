// The shredding walk, iterative so nesting costs heap, not stack.
#include "codecs/ndjson/path_shredder.h"

#include <cstring>

#include "codecs/ndjson/compact_form.h"
#include "codecs/ndjson/derivation_rules.h"
#include "common/errors.h"
#include "core/varint.h"

namespace qel::ndjson {

struct PathShredder::Node {
  std::string path;
  std::int64_t column = -1;  // cached column id of the path
  int rule = -1;             // rule whose target this path is
};

namespace {
// The step that marks an array item. key_id stops before reaching this many keys, so no key id
// ever equals it.
constexpr std::uint32_t kItemStep = 0xFFFFFFFFu;

// End of the string literal that starts at `p` (on its quote).
std::size_t string_end(std::string_view s, std::size_t p) {
  ++p;
  for (;;) {
    const void* hit = std::memchr(s.data() + p, '"', s.size() - p);
    std::size_t q = static_cast<const char*>(hit) - s.data();
    // The quote closes the literal unless an odd run of backslashes precedes it.
    std::size_t b = q;
    while (b > p && s[b - 1] == '\\') --b;
    if ((q - b) % 2 == 0) return q + 1;
    p = q + 1;
  }
}

// An unquoted scalar (number, true, null) runs to the next comma or closing bracket, or to the end
// of the text.
std::size_t scalar_end(std::string_view s, std::size_t p) {
  if (s[p] == '"') return string_end(s, p);
  while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
  return p;
}
}  // namespace

PathShredder::PathShredder(bool derive) : derive_(derive) { reset(); }
PathShredder::~PathShredder() = default;

void PathShredder::reset() {
  key_vocab_.clear();
  key_list_.clear();
  path_map_.clear();
  columns_.clear();
  derived_count_ = 0;
  nodes_.clear();
  children_.clear();
  // Node 0 is the root, with an empty path. Each rule's source columns start at -1 and are
  // resolved on the rule's first try.
  nodes_.push_back(Node{"", -1, derive_ ? rule_by_path("") : -1});
  rule_sources_.assign(RULES().size(), {});
  for (std::size_t r = 0; r < RULES().size(); ++r) rule_sources_[r].assign(RULES()[r].sources.size(), -1);
}

// Keys are identified by their raw text, quotes and escapes included, so two spellings of one key
// get two ids.
std::uint32_t PathShredder::key_id(std::string_view key_text) {
  auto it = key_vocab_.find(key_text);
  if (it != key_vocab_.end()) return it->second;
  if (key_list_.size() >= kItemStep) throw QELError("too many distinct keys in one batch");
  auto id = static_cast<std::uint32_t>(key_list_.size());
  key_list_.emplace_back(key_text);
  key_vocab_.emplace(key_list_.back(), id);
  return id;
}

// A new column is marked as a source when derivation is on and its path feeds a rule; leaf then
// records its latest content.
std::uint32_t PathShredder::col_id(const std::string& path) {
  auto it = path_map_.find(std::string_view(path));
  if (it != path_map_.end()) return it->second;
  auto id = static_cast<std::uint32_t>(columns_.size());
  path_map_.emplace(path, id);
  columns_.emplace_back();
  columns_.back().is_source = derive_ && is_rule_source(path);
  return id;
}

std::int64_t PathShredder::column_of(std::string_view path) const {
  auto it = path_map_.find(path);
  return it == path_map_.end() ? -1 : static_cast<std::int64_t>(it->second);
}

std::uint32_t PathShredder::child(std::uint32_t node, std::uint32_t step, std::string_view key_body) {
  std::uint64_t k = (static_cast<std::uint64_t>(node) << 32) | step;
  auto it = children_.find(k);
  if (it != children_.end()) return it->second;
  Node n;
  n.path = nodes_[node].path;
  if (step == kItemStep) {
    n.path += "/*";
  } else {
    n.path += '/';
    append_compact_unescaped(n.path, key_body);
  }
  n.rule = derive_ ? rule_by_path(n.path) : -1;
  auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.push_back(std::move(n));
  children_.emplace(k, id);
  return id;
}

// The text matches when it is a quote, literal 0, source 0's latest content, literal 1, ..., the
// last literal and a quote. With literals "", "-", "" and contents "a" and "b", "\"a-b\"" matches
// and is written as T_DERIVED plus the rule number, stored in no column.
bool PathShredder::try_derive(int rule, std::string_view text, std::string& tape) {
  const Rule& r = RULES()[static_cast<std::size_t>(rule)];
  auto& cols = rule_sources_[static_cast<std::size_t>(rule)];
  for (std::size_t i = 0; i < cols.size(); ++i)
    if (cols[i] < 0) cols[i] = col_id(r.sources[i]);
  // The candidate is a quote, literal 0, content 0, literal 1, ..., the last
  // literal and a quote; compare it piece by piece without building it.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string_view body = text.substr(1, text.size() - 2);
  auto take = [&body](std::string_view piece) {
    if (body.substr(0, piece.size()) != piece) return false;
    body.remove_prefix(piece.size());
    return true;
  };
  for (std::size_t i = 0; i < cols.size(); ++i) {
    const Column& c = columns_[static_cast<std::size_t>(cols[i])];
    // A source without content stands as a NUL, which no leaf text holds.
    if (!take(r.literals[i]) || !c.has_content || !take(c.content)) return false;
  }
  if (!take(r.literals.back()) || !body.empty()) return false;
  tape += static_cast<char>(T_DERIVED);
  append_varint(tape, static_cast<std::uint64_t>(rule));
  ++derived_count_;
  return true;
}

void PathShredder::leaf(std::uint32_t node, std::string_view text, std::string& tape) {
  int rule = nodes_[node].rule;
  if (rule >= 0 && try_derive(rule, text, tape)) return;
  // The column is resolved on the node's first leaf and cached in the node.
  if (nodes_[node].column < 0) nodes_[node].column = col_id(nodes_[node].path);
  auto cid = static_cast<std::size_t>(nodes_[node].column);
  tape += static_cast<char>(T_LEAF);
  append_varint(tape, cid);
  Column& c = columns_[cid];
  if (!c.blob.empty()) c.blob += '\n';
  c.blob.append(text);
  // A source column keeps only its latest content, possibly from an earlier line, and that is what
  // try_derive compares against.
  if (c.is_source) {
    c.content.clear();
    append_leaf_content(c.content, text);
    c.has_content = true;
  }
}

// The tape gets a tag and size for each object or array, a key id before each member's value, and
// a leaf or derived entry per scalar. Sizes are taken in the order the brackets open.
void PathShredder::emit_line(std::string_view s, const std::vector<std::uint64_t>& sizes, std::string& tape) {
  std::size_t p = 0;
  std::size_t next_size = 0;
  stack_.clear();
  // The value at p belongs to position `node`.
  auto value = [&](std::uint32_t node) {
    char c = s[p];
    if (c == '{' || c == '[') {
      bool obj = c == '{';
      tape += static_cast<char>(obj ? T_OBJECT : T_ARRAY);
      append_varint(tape, sizes[next_size++]);
      stack_.push_back({node, obj ? 0u : child(node, kItemStep, {}), obj});
      ++p;
      return;
    }
    std::size_t end = scalar_end(s, p);
    leaf(node, s.substr(p, end - p), tape);
    p = end;
  };
  value(0);
  while (!stack_.empty()) {
    char c = s[p];
    if (c == '}' || c == ']') {
      ++p;
      stack_.pop_back();
      continue;
    }
    // No whitespace is skipped, so s must be compact: a separator is followed directly by a key or
    // value.
    if (c == ',') ++p;
    Frame f = stack_.back();
    if (!f.is_object) {
      value(f.item_node);
      continue;
    }
    std::size_t key_end = string_end(s, p);
    std::string_view key_text = s.substr(p, key_end - p);
    std::uint32_t kid = key_id(key_text);
    append_varint(tape, kid);
    std::uint32_t node = child(f.node, kid, key_text.substr(1, key_text.size() - 2));
    p = key_end + 1;  // past ':'
    value(node);
  }
}

}  // namespace qel::ndjson

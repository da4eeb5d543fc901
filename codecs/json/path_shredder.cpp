// The shredding walk, iterative so nesting costs heap, not stack.
#include "codecs/json/path_shredder.h"

#include <cstring>

#include "codecs/json/derivation_rules.h"
#include "common/errors.h"
#include "common/json_string.h"
#include "core/varint.h"

namespace qel::ndjson {

namespace {
// kItemStep is both the low half of the members_ key for an array's items and the cap on key ids
// and node count, so no key id can ever equal it.
constexpr std::uint32_t kItemStep = 0xFFFFFFFFu;

// End of the string literal that starts at `p` (on its quote).
std::size_t string_end(std::string_view s, std::size_t p) {
  // Moving past the opening quote makes p the first content byte, which also bounds the backslash
  // scan below so the opening quote is never counted as escaped.
  ++p;
  for (;;) {
    const void* hit = std::memchr(s.data() + p, '"', s.size() - p);
    std::size_t q = static_cast<const char*>(hit) - s.data();
    // The quote closes the literal unless an odd run of backslashes precedes it.
    std::size_t b = q;
    while (b > p && s[b - 1] == '\\') --b;
    // For the text "a\\" the quote follows two backslashes, an even run, so it closes the literal.
    // For "a\"b" the first inner quote follows one backslash, so the search resumes just after it.
    if ((q - b) % 2 == 0) return q + 1;
    p = q + 1;
  }
}

// A string scalar ends after its closing quote. A number, true, false or null runs up to the next
// ',', '}' or ']', which in an accepted compact line comes right after it.
std::size_t scalar_end(std::string_view s, std::size_t p) {
  if (s[p] == '"') return string_end(s, p);
  while (p < s.size() && s[p] != ',' && s[p] != '}' && s[p] != ']') ++p;
  return p;
}
}  // namespace

// reset does all setup, so a new object and a reset one start alike, with rule paths already
// interned when derive is on.
PathShredder::PathShredder(bool derive) : derive_(derive) { reset(); }
PathShredder::~PathShredder() = default;

void PathShredder::reset() {
  key_vocab_.clear();
  key_list_.clear();
  columns_.clear();
  derived_count_ = 0;
  // Node 0 is the root (path ""). path_node, find_path and emit_line all start their walks from
  // it.
  nodes_.assign(1, PathNode{});  // the root, path ""
  steps_.clear();
  members_.clear();
  rule_sources_.clear();
  // Without derivation no node carries a rule or source flag, so leaf never calls try_derive and
  // col_id never marks a column as a source.
  if (!derive_) return;
  for (std::size_t r = 0; r < RULES().size(); ++r) {
    const Rule& rule = RULES()[r];
    // Interning rule paths before any line gives them node ids that emit_line later reaches
    // through the same steps_ entries. One rule_sources_ entry is pushed per rule, so its index is
    // the rule id.
    nodes_[path_node(rule.target)].rule = static_cast<int>(r);
    rule_sources_.emplace_back();
    for (const std::string& src : rule.sources) {
      std::uint32_t n = path_node(src);
      nodes_[n].source = true;
      rule_sources_.back().push_back(n);
    }
  }
}

// Ids follow first-seen order and equal positions in key_list_. The text is the raw key token that
// emit_line passes, quotes and escapes included.
std::uint32_t PathShredder::key_id(std::string_view key_text) {
  auto it = key_vocab_.find(key_text);
  if (it != key_vocab_.end()) return it->second;
  // Keeping every id below kItemStep means (node, key id) in members_ never collides with (node,
  // item).
  if (key_list_.size() >= kItemStep) throw QELError("too many distinct keys in one batch");
  auto id = static_cast<std::uint32_t>(key_list_.size());
  key_list_.emplace_back(key_text);
  key_vocab_.emplace(key_list_.back(), id);
  return id;
}

// Columns are created lazily, on a node's first stored leaf or when try_derive needs a source, so
// ids follow creation order and the source flag is copied once, at creation.
std::uint32_t PathShredder::col_id(std::uint32_t node) {
  if (nodes_[node].column >= 0) return static_cast<std::uint32_t>(nodes_[node].column);
  auto id = static_cast<std::uint32_t>(columns_.size());
  nodes_[node].column = id;
  columns_.emplace_back();
  columns_.back().source = nodes_[node].source;
  return id;
}

// The child of `node` one "/" + segment further.
std::uint32_t PathShredder::step(std::uint32_t node, std::string_view segment) {
  // The lookup key is the parent's four raw bytes followed by the segment. Equal segments under
  // different parents therefore stay distinct, and no full path text is built.
  scratch_.assign(reinterpret_cast<const char*>(&node), sizeof node);
  scratch_.append(segment);
  auto it = steps_.find(std::string_view(scratch_));
  if (it != steps_.end()) return it->second;
  if (nodes_.size() >= kItemStep) throw QELError("too many distinct paths in one batch");
  auto id = static_cast<std::uint32_t>(nodes_.size());
  nodes_.emplace_back();
  // steps_ keeps its own copy, because scratch_ is overwritten by the next lookup.
  steps_.emplace(scratch_, id);
  return id;
}

// The node of a path text, interned.
std::uint32_t PathShredder::path_node(std::string_view path) {
  // Splits at each "/" after the leading one: "/a/b" steps root to "a" to "b", "" is the root, and
  // "/" is the root's child with an empty segment.
  std::uint32_t node = 0;
  if (path.empty()) return node;
  std::size_t i = 1;  // past the leading "/"
  for (;;) {
    std::size_t slash = path.find('/', i);
    std::string segment(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    node = step(node, segment);
    if (slash == std::string_view::npos) return node;
    i = slash + 1;
  }
}

// Runs the same walk as path_node but read-only. It returns -1 at the first step never interned,
// so a lookup adds no nodes.
std::int64_t PathShredder::find_path(std::string_view path) const {
  std::uint32_t node = 0;
  if (!path.empty()) {
    std::size_t i = 1;
    std::string key;
    for (;;) {
      std::size_t slash = path.find('/', i);
      key.assign(reinterpret_cast<const char*>(&node), sizeof node);
      key.append(path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
      auto it = steps_.find(std::string_view(key));
      if (it == steps_.end()) return -1;
      node = it->second;
      if (slash == std::string_view::npos) break;
      i = slash + 1;
    }
  }
  return node;
}

// Gives -1 both for an unknown path and for a known path whose node has no column yet.
std::int64_t PathShredder::column_of(std::string_view path) const {
  std::int64_t node = find_path(path);
  return node < 0 ? -1 : nodes_[static_cast<std::size_t>(node)].column;
}

// The (node, key id) pair caches the result, so a key seen again under the same parent skips
// decoding and splitting. A key "a/b" under the root reaches the same node as {"a":{"b":…}}.
std::uint32_t PathShredder::member(std::uint32_t node, std::uint32_t kid, std::string_view key_token) {
  std::uint64_t k = (static_cast<std::uint64_t>(node) << 32) | kid;
  auto it = members_.find(k);
  if (it != members_.end()) return it->second;
  std::string key;
  read_json_string(key_token, JsonCharset::latin1, key);  // a compact literal: always decodes
  // A "/" inside the key continues the path text, exactly as if nested.
  std::uint32_t n = node;
  // An empty key gives one empty segment, and a key "/" gives two.
  std::size_t i = 0;
  for (;;) {
    std::size_t slash = key.find('/', i);
    n = step(n, std::string_view(key).substr(i, slash == std::string::npos ? std::string::npos : slash - i));
    if (slash == std::string::npos) break;
    i = slash + 1;
  }
  members_.emplace(k, n);
  return n;
}

// All items of an array share the one child "*" of the array's node, cached under kItemStep.
std::uint32_t PathShredder::item(std::uint32_t node) {
  std::uint64_t k = (static_cast<std::uint64_t>(node) << 32) | kItemStep;
  auto it = members_.find(k);
  if (it != members_.end()) return it->second;
  std::uint32_t n = step(node, "*");
  members_.emplace(k, n);
  return n;
}

bool PathShredder::try_derive(int rule, std::string_view text, std::string& tape) {
  const Rule& r = RULES()[static_cast<std::size_t>(rule)];
  const auto& srcs = rule_sources_[static_cast<std::size_t>(rule)];
  std::uint32_t cols[4];
  // Each source gets a column here even if it never held a leaf, so a source column can exist with
  // an empty blob.
  for (std::size_t i = 0; i < srcs.size(); ++i) cols[i] = col_id(srcs[i]);
  // The candidate is a quote, literal 0, content 0, literal 1, ..., the last
  // literal and a quote; compare it piece by piece without building it.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  std::string_view body = text.substr(1, text.size() - 2);
  auto take = [&body](std::string_view piece) {
    if (body.substr(0, piece.size()) != piece) return false;
    body.remove_prefix(piece.size());
    return true;
  };
  for (std::size_t i = 0; i < srcs.size(); ++i) {
    const Column& c = columns_[cols[i]];
    // A source without content stands as a NUL, which no leaf text holds.
    if (!take(r.literals[i]) || !c.has_content || !take(c.content)) return false;
  }
  // With literals "", "-", "" and source contents "x" and "y", the text "x-y" in quotes is
  // consumed as "", "x", "-", "y", "". The body is then empty, so the leaf becomes a rule
  // reference.
  if (!take(r.literals.back()) || !body.empty()) return false;
  // A derived leaf adds nothing to any column; the tape holds the token and the rule id.
  tape += static_cast<char>(T_DERIVED);
  append_varint(tape, static_cast<std::uint64_t>(rule));
  ++derived_count_;
  return true;
}

void PathShredder::leaf(std::uint32_t node, std::string_view text, std::string& tape) {
  int rule = nodes_[node].rule;
  if (rule >= 0 && try_derive(rule, text, tape)) return;
  // A stored leaf's text is appended to its column's blob. A source column also keeps the content
  // of its latest leaf, which is what later derivations compare against.
  std::uint32_t cid = col_id(node);
  tape += static_cast<char>(T_LEAF);
  append_varint(tape, cid);
  Column& c = columns_[cid];
  // The separator goes only between leaves, so leaves 1 and 2 give the blob "1\n2".
  if (!c.blob.empty()) c.blob += '\n';
  c.blob.append(text);
  if (c.source) {
    c.content.clear();
    append_leaf_content(c.content, text);
    c.has_content = true;
  }
}

// The walk keeps an explicit stack. value() consumes one value, and container sizes are taken from
// `sizes` in the order containers open, which must match the order the reader reported them.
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
      // An array frame holds the items' node once, so each item skips the lookup. An object frame
      // leaves it 0 and never reads it.
      stack_.push_back({node, obj ? 0u : item(node), obj});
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
    // A comma only separates siblings, so after it the next byte starts a key or an item.
    if (c == ',') ++p;
    Frame f = stack_.back();
    if (!f.is_object) {
      value(f.item_node);
      continue;
    }
    std::size_t key_end = string_end(s, p);
    std::string_view key_text = s.substr(p, key_end - p);
    std::uint32_t kid = key_id(key_text);
    // The key id goes on the tape before the member value's tokens, as the tape layout expects.
    append_varint(tape, kid);
    std::uint32_t node = member(f.node, kid, key_text);
    // key_end is just past the key's closing quote, so one more byte skips the colon.
    p = key_end + 1;  // past ':'
    value(node);
  }
}

}  // namespace qel::ndjson

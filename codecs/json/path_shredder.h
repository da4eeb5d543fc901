// The depth-first walk that shreds compact JSON lines: it appends each line's
// tokens to the tape (object = 1 + member count + per member key id and value;
// array = 2 + item count + items; stored leaf = 0 + column id; derived leaf =
// 3 + rule id), numbers key texts and paths on first sight and files every
// stored leaf text into the column of its path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace qel::ndjson {

inline constexpr unsigned char T_LEAF = 0;
inline constexpr unsigned char T_OBJECT = 1;
inline constexpr unsigned char T_ARRAY = 2;
inline constexpr unsigned char T_DERIVED = 3;

// Hash for string keys looked up by string_view.
struct TextHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
using TextIdMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

class PathShredder {
 public:
  // With `derive`, leaves at the targets of the built-in rules are tried
  // against their rule first, and rule sources get columns when tried.
  explicit PathShredder(bool derive);
  ~PathShredder();

  // Back to the empty state of a new object.
  void reset();

  // Appends the tokens of one line that CompactLineReader accepted;
  // `sizes` are the container sizes it reported for that line.
  void emit_line(std::string_view line, const std::vector<std::uint64_t>& sizes, std::string& tape);

  const std::vector<std::string>& key_list() const { return key_list_; }
  std::size_t column_count() const { return columns_.size(); }
  // A column's leaf texts joined with line feeds.
  const std::string& column_blob(std::size_t id) const { return columns_[id].blob; }
  // The column id of a path ("" is the root, "/k" a member, "/*" an item), or
  // -1 when it has none.
  std::int64_t column_of(std::string_view path) const;
  std::uint64_t derived_count() const { return derived_count_; }

 private:
  // A path is identified by its steps between "/" separators, interned as a
  // tree: equal path texts are one node (a key holding "/" or a key "*" can
  // spell another position's path), and no path text is ever built, so
  // memory stays linear in the input however deep or long-keyed it is.
  struct PathNode {
    std::int64_t column = -1;
    int rule = -1;        // rule whose target this path is
    bool source = false;  // some rule reads this path's column
  };
  struct Column {
    std::string blob;
    bool source = false;
    bool has_content = false;
    std::string content;  // of the latest stored leaf
  };

  std::uint32_t key_id(std::string_view key_text);
  std::uint32_t col_id(std::uint32_t node);
  std::uint32_t step(std::uint32_t node, std::string_view segment);
  std::uint32_t path_node(std::string_view path);
  std::uint32_t member(std::uint32_t node, std::uint32_t kid, std::string_view key_token);
  std::uint32_t item(std::uint32_t node);
  std::int64_t find_path(std::string_view path) const;
  void leaf(std::uint32_t node, std::string_view text, std::string& tape);
  bool try_derive(int rule, std::string_view text, std::string& tape);

  bool derive_;
  TextIdMap key_vocab_;
  std::vector<std::string> key_list_;
  std::vector<Column> columns_;
  std::uint64_t derived_count_ = 0;

  std::vector<PathNode> nodes_;
  TextIdMap steps_;  // parent id (4 bytes) + segment -> node
  std::unordered_map<std::uint64_t, std::uint32_t> members_;  // (node, key id or item) -> node
  std::vector<std::vector<std::uint32_t>> rule_sources_;     // per rule, its source path nodes
  std::string scratch_;
  struct Frame {
    std::uint32_t node;       // the container's own path
    std::uint32_t item_node;  // arrays: the path of every item
    bool is_object;
  };
  std::vector<Frame> stack_;
};

}  // namespace qel::ndjson

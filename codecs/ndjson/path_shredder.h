// The depth-first walk that shreds compact JSON lines: it appends each line's
// tokens to the tape (object = 1 + member count + per member key id and value;
// array = 2 + item count + items; stored leaf = 0 + column id; derived leaf =
// 3 + rule id), numbers key texts and paths on first sight and files every
// stored leaf text into the column of its path.
#pragma once

#include <cstdint>
#include <memory>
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
  // The column id of a path, or -1 when it has none.
  std::int64_t column_of(std::string_view path) const;
  std::uint64_t derived_count() const { return derived_count_; }

 private:
  struct Node;
  struct Column {
    std::string blob;
    bool is_source = false;     // some rule reads this column's content
    bool has_content = false;
    std::string content;        // of the latest stored leaf
  };

  std::uint32_t key_id(std::string_view key_text);
  std::uint32_t col_id(const std::string& path);
  std::uint32_t child(std::uint32_t node, std::uint32_t step, std::string_view key_body);
  void leaf(std::uint32_t node, std::string_view text, std::string& tape);
  bool try_derive(int rule, std::string_view text, std::string& tape);

  bool derive_;
  TextIdMap key_vocab_;
  std::vector<std::string> key_list_;
  TextIdMap path_map_;
  std::vector<Column> columns_;
  std::uint64_t derived_count_ = 0;

  // Positions already met, so a repeated structure costs no path building.
  std::vector<Node> nodes_;
  std::unordered_map<std::uint64_t, std::uint32_t> children_;
  std::vector<std::vector<std::int64_t>> rule_sources_;  // per rule, source column ids (-1 unknown)
  struct Frame {
    std::uint32_t node;      // the container's own position
    std::uint32_t item_node; // arrays: the position of every item
    bool is_object;
  };
  std::vector<Frame> stack_;
};

}  // namespace qel::ndjson

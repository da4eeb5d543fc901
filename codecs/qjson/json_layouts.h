// Row layouts of the JSON table codecs: everything a structured row holds
// besides its values. A layout names the fields a row has, in the order it
// writes them, how each key is spelled, and the white space around every
// token, so rows of any spacing, key order or set of fields rebuild byte for
// byte while their values sit in shared columns (one column per field name).
//
// The "layouts" stream:
//   varint n, then n extra key spellings: varint column, varint length, token
//   varint m, then m layouts, each:
//     varint member count, space before '{', space after '{',
//     per member: varint column, varint spelling (0: the column's own token
//       in "fields"; k: extra spelling k - 1, which must be of that column),
//       space before ':', after ':', after the value, and, but for the last
//       member, after the ','
//     space after '}'
//   where a space is a varint length and that many bytes of ' ', '\t', '\r'.
// A table without the stream has one layout: the compact {"k1":v1,...} with
// every column in order, as every row of a table was written before layouts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "codecs/queryable/json_tokens.h"

namespace qel {

// Limits that keep a dictionary small whatever the input: a line that would
// pass one stays in the tail region, where queries still parse it.
inline constexpr std::size_t MAX_JSON_COLUMNS = 4096;
inline constexpr std::size_t MAX_JSON_LAYOUTS = 65536;
inline constexpr std::size_t MAX_JSON_DICTIONARY_BYTES = 16u << 20;  // key tokens and layouts, each

inline constexpr std::uint32_t NO_COLUMN = UINT32_MAX;

// Learns columns and layouts from object lines, then tells each line its
// layout number.
class LayoutDictionary {
 public:
  // Gives every field of `line` a column (one per field name, in order of
  // first appearance), while the limits allow.
  void add_fields(const ObjectLine& line);
  // The row's layout number, with each member's column in `columns`; or
  // nullopt when the line cannot be a structured row (a field named twice,
  // a field without a column, or a layout past a limit). With
  // `learn_layout`, a new layout is added while the limits allow.
  std::optional<std::uint32_t> layout_of(const ObjectLine& line, bool learn_layout,
                                         std::vector<std::uint32_t>& columns);
  // Each member's column, NO_COLUMN for a field that has none; learns nothing.
  void columns_of(const ObjectLine& line, std::vector<std::uint32_t>& columns) const;

  // One key token per column (the "fields" stream).
  const std::vector<std::string>& key_tokens() const { return key_tokens_; }
  std::size_t layout_count() const { return layouts_.size(); }
  // Whether the layouts say nothing beyond the stream-less default.
  bool only_default_layout() const;
  std::string encode() const;

 private:
  struct Spelling {
    std::uint32_t column;
    std::uint32_t id;  // 0: the column's own token
  };
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using TextMap = std::unordered_map<std::string, std::uint32_t, TextHash, std::equal_to<>>;

  std::optional<Spelling> spelling_of(std::string_view token, bool learn);
  std::uint32_t column_named(std::string_view token) const;

  std::vector<std::string> key_tokens_;
  std::size_t key_bytes_ = 0;
  TextMap columns_by_name_;
  std::unordered_map<std::string, Spelling, TextHash, std::equal_to<>> spellings_;
  std::vector<std::pair<std::uint32_t, std::string>> extra_spellings_;
  TextMap layout_ids_;
  std::vector<const std::string*> layouts_;  // records in number order, owned by layout_ids_
  std::size_t layout_bytes_ = 0;
  std::vector<std::uint64_t> seen_;  // per column: the line that last named it
  std::uint64_t line_stamp_ = 0;
  std::string record_;  // scratch: the layout record of the current line
};

// The layouts of a table as the decoder uses them; views into the stream.
class RowLayouts {
 public:
  struct Member {
    std::uint32_t column;
    std::string_view key, before_colon, after_colon, after_value, after_comma;
  };
  struct Layout {
    std::string_view lead, after_open, trail;
    std::vector<Member> members;
  };

  // From the "layouts" stream, or the default layout when `stream` is null.
  // Malformed streams raise QELError.
  RowLayouts(const std::string* stream, const std::vector<std::string>& key_tokens);

  std::size_t size() const { return layouts_.size(); }
  // Writes one row: `cells` holds one value token per column, empty for a
  // field the row lacks. QELError when the cells do not fit the layout.
  void write_row(std::string& out, std::size_t layout, const std::vector<std::string_view>& cells) const;

 private:
  std::vector<Layout> layouts_;
};

}  // namespace qel

// Learning, writing and reading the layouts of JSON table rows.
#include "codecs/qjson/json_layouts.h"

#include "common/errors.h"
#include "common/json_string.h"
#include "core/varint.h"
#include "codecs/queryable/queryable_format.h"

namespace qel {

namespace {

// A space is a varint length followed by its bytes, which is the form StreamReader::space reads
// back.
void append_space(std::string& out, std::string_view space) {
  append_varint(out, space.size());
  out.append(space);
}

// The record of the stream-less default layout for `ncols` columns.
std::string default_record(std::size_t ncols) {
  // Builds the record that layout_of makes for a line holding every column in order, each with its
  // canonical spelling (id 0) and no white space. Every member writes four empty spaces except the
  // last, which has no after_comma. For ncols 2 the varints are 2, 0, 0, then 0,0,0,0,0,0, then
  // 1,0,0,0,0, then a final 0.
  std::string out;
  append_varint(out, ncols);
  append_space(out, {});
  append_space(out, {});
  for (std::size_t c = 0; c < ncols; ++c) {
    append_varint(out, c);
    append_varint(out, 0);
    for (int k = 0; k < (c + 1 < ncols ? 4 : 3); ++k) append_space(out, {});
  }
  append_space(out, {});
  return out;
}

class StreamReader {
 public:
  explicit StreamReader(std::string_view s) : s_(s) {}
  std::uint64_t varint() {
    auto [v, next] = read_varint_checked(s_, pos_);
    pos_ = next;
    return v;
  }
  std::string_view bytes(std::uint64_t n) {
    // Comparing with the bytes remaining, rather than adding n to pos_, keeps a huge n from
    // overflowing.
    if (n > s_.size() - pos_) throw QELError("corrupt layouts stream (truncated)");
    std::string_view out = s_.substr(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return out;
  }
  std::string_view space() {
    std::string_view sp = bytes(varint());
    // Between tokens, a layout may carry only space, tab and carriage return.
    for (char c : sp)
      if (c != ' ' && c != '\t' && c != '\r') throw QELError("corrupt layouts stream (white space)");
    return sp;
  }
  std::size_t remaining() const { return s_.size() - pos_; }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

}  // namespace

// A known token returns its cached spelling. A new token is learned only when learn is set and the
// byte and column budgets allow it. Id 0 means the column's canonical token in key_tokens_. A
// non-zero id is the token's 1-based position in extra_spellings_.
std::optional<LayoutDictionary::Spelling> LayoutDictionary::spelling_of(std::string_view token, bool learn) {
  if (auto it = spellings_.find(token); it != spellings_.end()) return it->second;
  if (!learn || key_bytes_ + token.size() > MAX_JSON_DICTIONARY_BYTES) return std::nullopt;
  std::string name = decode_json_string_lenient(token);
  Spelling sp{};
  if (auto c = columns_by_name_.find(name); c != columns_by_name_.end()) {
    // Another spelling of a known field ("\u0061" for "a"): the same column.
    if (extra_spellings_.size() >= MAX_JSON_COLUMNS) return std::nullopt;
    extra_spellings_.emplace_back(c->second, std::string(token));
    // The id is 1-based, which matches RowLayouts reading extra[spelling - 1].
    sp = Spelling{c->second, static_cast<std::uint32_t>(extra_spellings_.size())};
  } else {
    if (key_tokens_.size() >= MAX_JSON_COLUMNS) return std::nullopt;
    sp = Spelling{static_cast<std::uint32_t>(key_tokens_.size()), 0};
    key_tokens_.emplace_back(token);
    columns_by_name_.emplace(std::move(name), sp.column);
    // seen_ grows with the columns so layout_of can index it by any column number.
    seen_.push_back(0);
  }
  key_bytes_ += token.size();
  spellings_.emplace(std::string(token), sp);
  return sp;
}

// An unknown spelling is unescaped and looked up by name without being learned. NO_COLUMN comes
// back if no column has that name.
std::uint32_t LayoutDictionary::column_named(std::string_view token) const {
  if (auto it = spellings_.find(token); it != spellings_.end()) return it->second.column;
  auto c = columns_by_name_.find(decode_json_string_lenient(token));
  return c == columns_by_name_.end() ? NO_COLUMN : c->second;
}

void LayoutDictionary::add_fields(const ObjectLine& line) {
  // layout_of never learns spellings, so a line's keys must pass through here first. Any key
  // refused by the budgets later makes layout_of return nullopt.
  for (const ObjectMember& m : line.members) spelling_of(m.key, true);
}

std::optional<std::uint32_t> LayoutDictionary::layout_of(const ObjectLine& line, bool learn_layout,
                                                         std::vector<std::uint32_t>& columns) {
  columns.clear();
  // Bumping the stamp makes marks from earlier lines stale, so seen_ never needs clearing.
  ++line_stamp_;
  record_.clear();
  append_varint(record_, line.members.size());
  append_space(record_, line.lead);
  append_space(record_, line.after_open);
  for (std::size_t i = 0; i < line.members.size(); ++i) {
    const ObjectMember& m = line.members[i];
    std::optional<Spelling> sp = spelling_of(m.key, false);
    if (!sp) return std::nullopt;
    // The field came twice, which would give one column two values, so the line gets no layout.
    if (seen_[sp->column] == line_stamp_) return std::nullopt;  // the same field twice
    seen_[sp->column] = line_stamp_;
    columns.push_back(sp->column);
    append_varint(record_, sp->column);
    append_varint(record_, sp->id);
    append_space(record_, m.before_colon);
    append_space(record_, m.after_colon);
    append_space(record_, m.after_value);
    // The last member has no after_comma, which matches default_record and the reader in
    // RowLayouts.
    if (i + 1 < line.members.size()) append_space(record_, m.after_comma);
  }
  append_space(record_, line.trail);
  // Lines whose records are byte-identical share one layout id.
  if (auto it = layout_ids_.find(record_); it != layout_ids_.end()) return it->second;
  if (!learn_layout || layouts_.size() >= MAX_JSON_LAYOUTS ||
      layout_bytes_ + record_.size() > MAX_JSON_DICTIONARY_BYTES)
    return std::nullopt;
  const auto id = static_cast<std::uint32_t>(layouts_.size());
  auto [it, added] = layout_ids_.emplace(record_, id);
  // layouts_ lists the records in id order, so encode writes them in the order that row layout
  // numbers index.
  layouts_.push_back(&it->first);
  layout_bytes_ += record_.size();
  return id;
}

void LayoutDictionary::columns_of(const ObjectLine& line, std::vector<std::uint32_t>& columns) const {
  columns.clear();
  for (const ObjectMember& m : line.members) columns.push_back(column_named(m.key));
}

// True only when exactly one layout was learned and it equals the record for all columns in order
// with no white space.
bool LayoutDictionary::only_default_layout() const {
  return layouts_.size() == 1 && *layouts_[0] == default_record(key_tokens_.size());
}

// Extra spellings are written in their stored order so their 1-based ids still hold when read
// back.
std::string LayoutDictionary::encode() const {
  std::string out;
  append_varint(out, extra_spellings_.size());
  for (const auto& [column, token] : extra_spellings_) {
    append_varint(out, column);
    append_varint(out, token.size());
    out += token;
  }
  append_varint(out, layouts_.size());
  for (const std::string* record : layouts_) out += *record;
  return out;
}

RowLayouts::RowLayouts(const std::string* stream, const std::vector<std::string>& key_tokens) {
  const std::size_t ncols = key_tokens.size();
  // With no stream there is a single layout 0, built like default_record: every column in order,
  // canonical keys, empty spaces.
  if (!stream) {
    Layout l;
    for (std::size_t c = 0; c < ncols; ++c)
      l.members.push_back(Member{static_cast<std::uint32_t>(c), key_tokens[c], {}, {}, {}, {}});
    layouts_.push_back(std::move(l));
    return;
  }
  StreamReader r(*stream);
  // Every count is checked against the bytes that could hold it first.
  const std::uint64_t n_extra = r.varint();
  // Each spelling takes at least four bytes: a column varint, a length varint, and two quotes.
  if (n_extra > r.remaining() / 4) throw QELError("corrupt layouts stream (spelling count)");
  std::vector<std::pair<std::uint32_t, std::string_view>> extra;
  extra.reserve(static_cast<std::size_t>(n_extra));
  for (std::uint64_t k = 0; k < n_extra; ++k) {
    const std::uint64_t column = r.varint();
    if (column >= ncols) throw QELError("corrupt layouts stream (spelling column)");
    std::string_view token = r.bytes(r.varint());
    if (!is_string_token(token)) throw QELError("corrupt layouts stream (key spelling)");
    extra.emplace_back(static_cast<std::uint32_t>(column), token);
  }
  const std::uint64_t n_layouts = r.varint();
  // Each layout takes at least four bytes: the member count, lead, after_open and trail.
  if (n_layouts > r.remaining() / 4) throw QELError("corrupt layouts stream (layout count)");
  layouts_.reserve(static_cast<std::size_t>(n_layouts));
  // Columns are stamped with k + 1, so a duplicate is caught within each layout without clearing,
  // and 0 never matches.
  std::vector<std::uint64_t> seen(ncols, 0);
  for (std::uint64_t k = 0; k < n_layouts; ++k) {
    Layout l;
    const std::uint64_t n_members = r.varint();
    // Each member takes at least five bytes: column, spelling and three spaces.
    if (n_members > ncols || n_members > r.remaining() / 5) throw QELError("corrupt layouts stream (member count)");
    l.lead = r.space();
    l.after_open = r.space();
    l.members.reserve(static_cast<std::size_t>(n_members));
    for (std::uint64_t i = 0; i < n_members; ++i) {
      Member m{};
      const std::uint64_t column = r.varint();
      if (column >= ncols || seen[static_cast<std::size_t>(column)] == k + 1)
        throw QELError("corrupt layouts stream (member column)");
      seen[static_cast<std::size_t>(column)] = k + 1;
      m.column = static_cast<std::uint32_t>(column);
      const std::uint64_t spelling = r.varint();
      if (spelling == 0) {
        m.key = key_tokens[m.column];
      } else if (spelling <= extra.size() && extra[static_cast<std::size_t>(spelling - 1)].first == m.column) {
        m.key = extra[static_cast<std::size_t>(spelling - 1)].second;
      } else {
        throw QELError("corrupt layouts stream (key spelling)");
      }
      m.before_colon = r.space();
      m.after_colon = r.space();
      m.after_value = r.space();
      if (i + 1 < n_members) m.after_comma = r.space();
      l.members.push_back(m);
    }
    l.trail = r.space();
    layouts_.push_back(std::move(l));
  }
  // Any bytes left over mean the stream does not match its counts.
  if (r.remaining() != 0) throw QELError("corrupt layouts stream (trailing bytes)");
}

// cells is indexed by column, and an empty cell means the field is absent from the row.
void RowLayouts::write_row(std::string& out, std::size_t layout, const std::vector<std::string_view>& cells) const {
  if (layout >= layouts_.size()) throw QELError("corrupt JSON row (layout number)");
  const Layout& l = layouts_[layout];
  std::size_t present = 0;
  // Layout columns are distinct, so the count check together with the empty check at the loop
  // makes the non-empty cells exactly the layout's columns. For example, with members {0,2}, cells
  // ["1","","x"] pass, but ["1","2",""] pass the count and then throw at column 2.
  for (std::string_view cell : cells) present += !cell.empty();
  // Every field of the layout has its value, and no other cell holds one.
  if (present != l.members.size()) throw QELError("corrupt JSON row (values do not fit the layout)");
  out += l.lead;
  out += '{';
  out += l.after_open;
  for (std::size_t i = 0; i < l.members.size(); ++i) {
    const Member& m = l.members[i];
    std::string_view value = cells[m.column];
    if (value.empty()) throw QELError("corrupt JSON row (values do not fit the layout)");
    out += m.key;
    out += m.before_colon;
    out += ':';
    out += m.after_colon;
    out += value;
    out += m.after_value;
    if (i + 1 < l.members.size()) {
      out += ',';
      out += m.after_comma;
    }
  }
  out += '}';
  out += l.trail;
}

}  // namespace qel

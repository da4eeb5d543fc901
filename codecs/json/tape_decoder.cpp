// The decoder of the NDJSON shredders' streams, walking the tape with an
// explicit stack.
#include "codecs/json/tape_decoder.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "codecs/json/derivation_rules.h"
#include "codecs/json/path_shredder.h"
#include "common/errors.h"
#include "core/varint.h"

namespace qel::ndjson {

namespace {

// Looks up a stream by name; a missing one throws KeyLookup with the name in quotes, and the
// returned reference points into the map, so the views taken from it below stay valid only while
// `streams` lives.
const std::string& stream(const StreamMap& streams, const char* name) {
  const std::string* s = streams.find(name);
  if (!s) throw KeyLookup(std::string("'") + name + "'");
  return *s;
}

// Splits on every LF and keeps empty pieces, so n LFs give n + 1 pieces: "" gives one empty piece,
// and "a\n" gives "a" and "".
std::vector<std::string_view> split_lf(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) break;
    out.push_back(s.substr(start, lf - start));
    start = lf + 1;
  }
  out.push_back(s.substr(start));
  return out;
}

// s[pos : pos + len] with both ends clamped, and pos advanced (saturating).
std::string_view take(std::string_view s, std::uint64_t& pos, std::uint64_t len) {
  std::string_view out;
  // A start at or past the end leaves `out` empty; otherwise the length is cut to what remains.
  if (pos < s.size()) out = s.substr(static_cast<std::size_t>(pos), static_cast<std::size_t>(std::min<std::uint64_t>(len, s.size() - pos)));
  // Saturates instead of wrapping: pos 5 with len UINT64_MAX gives UINT64_MAX, so every later take
  // is empty and the next varint_at throws.
  pos = len > UINT64_MAX - pos ? UINT64_MAX : pos + len;
  return out;
}

// Rejects a start at or past the end before decode_varint gets a size_t position, so a saturated
// position from take cannot be narrowed back into range.
std::pair<std::uint64_t, std::size_t> varint_at(std::string_view s, std::uint64_t pos) {
  if (pos >= s.size()) throw IndexLookup("varint runs past the end of its data");
  return decode_varint(s, static_cast<std::size_t>(pos));
}

// A rule's text is literals[0], source 0's content, literals[1], and so on, ending with the last
// literal. The literal views point into the "rules" stream.
struct DecodeRule {
  std::vector<std::string_view> literals;
  std::vector<std::uint64_t> sources;
};

// Layout: a rule count, then for each rule a literal count, each literal as a length and its
// bytes, a source count, and the source column ids.
std::vector<DecodeRule> read_rules(std::string_view s) {
  std::vector<DecodeRule> rules;
  auto [count, p0] = varint_at(s, 0);
  std::uint64_t p = p0;
  // Every rule takes at least two bytes, so the count is checked by reading.
  for (std::uint64_t r = 0; r < count; ++r) {
    DecodeRule rule;
    auto [nlit, p1] = varint_at(s, p);
    p = p1;
    for (std::uint64_t i = 0; i < nlit; ++i) {
      auto [len, p2] = varint_at(s, p);
      p = p2;
      rule.literals.push_back(take(s, p, len));
    }
    auto [nsrc, p3] = varint_at(s, p);
    p = p3;
    for (std::uint64_t i = 0; i < nsrc; ++i) {
      auto [col, p4] = varint_at(s, p);
      p = p4;
      rule.sources.push_back(col);
    }
    rules.push_back(std::move(rule));
  }
  return rules;
}

struct Columns {
  std::vector<std::string_view> leaves;  // every column's leaf texts, column by column
  std::vector<std::size_t> first;        // per column, its first index in leaves; one extra at the end
};

// Two column lengths, 0 and 4, over values "\0null" trace as follows: blob 0 is empty, the offset
// steps over byte 0, and blob 1 is bytes 1 to 4, "null".
Columns read_columns(std::string_view index, std::string_view values, const TapeDialect& dialect) {
  auto [ncol, p0] = varint_at(index, 0);
  std::size_t p = p0;
  // Each blob length takes a byte: a count beyond the bytes left cannot be read.
  if (ncol > index.size() - p) throw IndexLookup("value_index ends before its column lengths");
  Columns cols;
  cols.first.reserve(static_cast<std::size_t>(ncol) + 1);
  std::uint64_t offset = 0;
  for (std::uint64_t i = 0; i < ncol; ++i) {
    auto [len, next] = decode_varint(index, p);
    p = next;
    std::string_view blob = take(values, offset, len);
    // Skips the single separator byte between adjacent blobs but not after the last one; the
    // offset is kept from wrapping.
    if (i + 1 < ncol && offset < UINT64_MAX) ++offset;
    if (dialect.check_text) dialect.check_text(blob);
    cols.first.push_back(cols.leaves.size());
    // An empty blob still yields one empty leaf, so each column holds at least one leaf.
    for (auto leaf : split_lf(blob)) cols.leaves.push_back(leaf);
  }
  // A sentinel entry, so first[cid + 1] bounds the last column too.
  cols.first.push_back(cols.leaves.size());
  return cols;
}

class Output {
 public:
  void add(std::string_view piece) {
    // Comparing against the space left cannot overflow, since text.size() never exceeds
    // MAX_DECODED_BYTES once this check holds.
    if (piece.size() > MAX_DECODED_BYTES - text.size())
      throw QELError("decoded json streams exceed the 16 GiB output limit");
    text.append(piece);
  }
  void add(char c) { add(std::string_view(&c, 1)); }
  std::string text;
};

// The content of the last stored leaf seen in a column, kept for derived leaves. Because one
// TapeWalk serves every line, it carries over from line to line.
struct Content {
  bool present = false;
  bool wide = false;  // holds a character without a latin-1 byte
  std::string text;
};

class TapeWalk {
 public:
  TapeWalk(std::string_view tape, const std::vector<std::string_view>& keys, const Columns& cols,
           const std::vector<DecodeRule>& rules, const TapeDialect& dialect, Output& out)
      : tape_(tape), keys_(keys), cols_(cols), rules_(rules), dialect_(dialect), out_(out) {
    // Column count is the entry count of `first` minus its sentinel; cursors start at each
    // column's first leaf.
    std::size_t ncol = cols.first.size() - 1;
    cursors_.assign(ncol, 0);
    if (dialect.derived_tokens) contents_.resize(ncol);
  }

  // Writes the value whose tokens start at the current tape position.
  void value() {
    // Iterative: each pass reads one token, then the inner loop closes finished frames and opens
    // the next member. For {"k":leaf}, the object token writes '{' and the key "k:", the next pass
    // writes the leaf, and the close writes '}' and returns. A top-level leaf returns after one
    // token.
    for (;;) {
      unsigned char kind = byte();
      if (kind == T_LEAF) {
        stored_leaf();
      } else if (kind == T_DERIVED && dialect_.derived_tokens) {
        derived_leaf();
      } else {
        // Any kind that is neither a leaf nor a derived leaf under this dialect opens an array
        // unless it is T_OBJECT.
        bool obj = kind == T_OBJECT;
        std::uint64_t n = varint();
        out_.add(obj ? '{' : '[');
        // With n = 0 the inner loop closes the container at once, as in {} or [].
        stack_.push_back({n, obj, true});
      }
      // Close finished containers; start the next member or item.
      for (;;) {
        if (stack_.empty()) return;
        Frame& f = stack_.back();
        if (f.remaining == 0) {
          out_.add(f.is_object ? '}' : ']');
          stack_.pop_back();
          continue;
        }
        // A comma goes before every member but the first.
        if (!f.first) out_.add(',');
        f.first = false;
        --f.remaining;
        if (f.is_object) {
          std::uint64_t kid = varint();
          if (kid >= keys_.size()) throw IndexLookup("key id " + std::to_string(kid) + " out of range");
          out_.add(keys_[kid]);
          out_.add(':');
        }
        break;
      }
    }
  }

 private:
  // One open container: the members it still expects, whether it is an object (and so writes keys
  // and braces), and whether a comma is still suppressed.
  struct Frame {
    std::uint64_t remaining;
    bool is_object;
    bool first;
  };

  unsigned char byte() {
    if (pos_ >= tape_.size()) throw IndexLookup("tape ends inside a value");
    return static_cast<unsigned char>(tape_[pos_++]);
  }
  std::uint64_t varint() {
    auto [v, next] = decode_varint(tape_, pos_);
    pos_ = next;
    return v;
  }

  // Takes the next unread leaf of column cid. Cursors span the whole decode, so a column with
  // leaves a and b yields a, then b, and then throws.
  void stored_leaf() {
    std::uint64_t cid = varint();
    if (cid >= cursors_.size()) throw IndexLookup("column id " + std::to_string(cid) + " out of range");
    std::size_t at = cols_.first[cid] + cursors_[cid];
    if (at >= cols_.first[cid + 1]) throw IndexLookup("column " + std::to_string(cid) + " has no more values");
    ++cursors_[cid];
    std::string_view v = cols_.leaves[at];
    out_.add(v);
    if (dialect_.derived_tokens) {
      Content& c = contents_[cid];
      c.text.clear();
      c.wide = false;
      append_stream_leaf_content(c.text, v, c.wide);
      c.present = true;
    }
  }

  // Writes a quoted string. For literals ["x/", ""] and sources [2], it writes "x/" followed by
  // column 2's content and then closes the quote.
  void derived_leaf() {
    std::uint64_t rid = varint();
    if (rid >= rules_.size()) throw IndexLookup("rule id " + std::to_string(rid) + " out of range");
    const DecodeRule& r = rules_[rid];
    if (r.literals.empty() || r.literals.size() < r.sources.size())
      throw IndexLookup("rule " + std::to_string(rid) + " has too few literal parts");
    out_.add('"');
    for (std::size_t i = 0; i < r.sources.size(); ++i) {
      out_.add(r.literals[i]);
      std::uint64_t c = r.sources[i];
      // A source column that is out of range, or has no stored leaf yet, contributes a single NUL
      // byte.
      if (c < contents_.size() && contents_[c].present) {
        if (contents_[c].wide) throw InvalidValue("derived text holds a character that has no latin-1 byte");
        out_.add(contents_[c].text);
      } else {
        out_.add('\0');  // no content yet
      }
    }
    out_.add(r.literals.back());
    out_.add('"');
  }

  std::size_t pos_ = 0;
  std::string_view tape_;
  const std::vector<std::string_view>& keys_;
  const Columns& cols_;
  const std::vector<DecodeRule>& rules_;
  const TapeDialect& dialect_;
  Output& out_;
  std::vector<std::uint64_t> cursors_;
  std::vector<Content> contents_;
  // A heap stack, so nesting depth is not limited by the call stack.
  std::vector<Frame> stack_;
};

}  // namespace

std::string decode_tape_streams(const StreamMap& streams, const TapeDialect& dialect) {
  const std::string& meta = stream(streams, "meta");
  // meta holds the line count as a varint, then one byte; only the value 1 asks for a final
  // newline.
  auto [n_lines, mp] = varint_at(meta, 0);
  if (mp >= meta.size()) throw IndexLookup("meta ends before its final-newline byte");
  bool trailing_nl = meta[mp] == 1;

  std::string_view flags = stream(streams, "flags");
  std::string_view tape = stream(streams, "tape");
  std::string_view keyvocab = stream(streams, "keyvocab");
  if (dialect.check_text) dialect.check_text(keyvocab);
  std::vector<std::string_view> keys = split_lf(keyvocab);
  std::string_view verbatim_stream = stream(streams, "verbatim");
  if (dialect.check_text) dialect.check_text(verbatim_stream);
  std::vector<std::string_view> verbatim = split_lf(verbatim_stream);
  std::vector<DecodeRule> rules;
  // Without derived tokens, no "rules" stream is needed and the rule table stays empty.
  if (dialect.derived_tokens) rules = read_rules(stream(streams, "rules"));
  const std::string& value_index = stream(streams, "value_index");
  Columns cols = read_columns(value_index, stream(streams, "values"), dialect);

  Output out;
  // A single walk serves every line, so column cursors and contents advance across lines.
  TapeWalk walk(tape, keys, cols, rules, dialect, out);
  std::size_t verbatim_cursor = 0;
  // Every line takes a flag byte, so the line count is bounded by reading.
  for (std::uint64_t i = 0; i < n_lines; ++i) {
    if (i >= flags.size()) throw IndexLookup("flags end before line " + std::to_string(i + 1));
    if (i) out.add('\n');
    // Flag 0 takes the next verbatim line; any other flag decodes one value from the tape.
    if (flags[i] == 0) {
      if (verbatim_cursor >= verbatim.size()) throw IndexLookup("verbatim lines run out");
      out.add(verbatim[verbatim_cursor++]);
    } else {
      walk.value();
    }
  }
  // Two lines with the flag set give "L1\nL2\n"; without it, "L1\nL2".
  if (trailing_nl) out.add('\n');
  return std::move(out.text);
}

}  // namespace qel::ndjson

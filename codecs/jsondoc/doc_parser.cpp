// The whole-document JSON parser over validated UTF-8 bytes. Every byte it
// tests for is ASCII, and ASCII never occurs inside a multi-byte sequence.
#include "codecs/jsondoc/doc_parser.h"

#include "codecs/jsondoc/path_table.h"
#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/json_string.h"
#include "core/varint.h"

namespace qel {
namespace {

bool is_num_start(char c) { return c == '-' || is_ascii_digit(c); }
bool is_num_char(char c) { return is_ascii_digit(c) || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E'; }

constexpr std::uint64_t kNoKey = UINT64_MAX;
constexpr std::uint64_t kNoColumn = UINT64_MAX;

// One open container. `key_path` is the path of the member whose name was
// read last (kNoKey while the object waits for a name; always kNoKey for
// arrays).
struct OpenContainer {
  bool is_object;
  PathTable::Id path;
  std::uint64_t key_path;
};

class Splitter {
 public:
  explicit Splitter(std::string_view s) : s_(s) {}

  std::optional<ParsedDocument> run() {
    const std::size_t n = s_.size();
    std::size_t i = 0;
    while (i < n) {
      const char c = s_[i];
      if (is_json_space(c)) {
        std::size_t j = i + 1;
        while (j < n && is_json_space(s_[j])) ++j;
        out_.skeleton.append(s_.substr(i, j - i));
        i = j;
        continue;
      }
      if (done_) return std::nullopt;  // content after the complete document
      switch (c) {
        case '{':
          out_.skeleton += '{';
          stack_.push_back({true, value_path_, kNoKey});
          ++i;
          break;
        case '[':
          out_.skeleton += '[';
          stack_.push_back({false, value_path_, kNoKey});
          value_path_ = paths_.element(value_path_);
          ++i;
          break;
        case '}':
        case ']':
          // The closing byte is copied as written, whatever it closes, and the
          // value path stays where the closed container left it.
          if (stack_.empty()) return std::nullopt;
          out_.skeleton += c;
          stack_.pop_back();
          ++i;
          if (stack_.empty()) done_ = true;
          break;
        case ',':
          if (stack_.empty()) return std::nullopt;
          out_.skeleton += ',';
          ++i;
          if (!stack_.back().is_object) value_path_ = paths_.element(stack_.back().path);
          else stack_.back().key_path = kNoKey;
          break;
        case ':':
          if (stack_.empty() || !stack_.back().is_object || stack_.back().key_path == kNoKey) return std::nullopt;
          out_.skeleton += ':';
          ++i;
          value_path_ = stack_.back().key_path;
          break;
        case '"': {
          const std::size_t end = _scan_string(s_, i);
          const std::string_view tok = s_.substr(i, end - i);
          if (!stack_.empty() && stack_.back().is_object && stack_.back().key_path == kNoKey) {
            out_.skeleton.append(tok);
            if (!decode_json_string(tok, name_)) return std::nullopt;
            stack_.back().key_path = paths_.member(stack_.back().path, name_);
          } else {
            if (tok.find('\n') != std::string_view::npos) return std::nullopt;
            emit_value(tok);
          }
          i = end;
          break;
        }
        default: {
          std::size_t j;
          if (is_num_start(c)) {
            j = i + 1;
            while (j < n && is_num_char(s_[j])) ++j;
          } else if (s_.substr(i, 4) == "true" || s_.substr(i, 4) == "null") {
            j = i + 4;
          } else if (s_.substr(i, 5) == "false") {
            j = i + 5;
          } else {
            return std::nullopt;  // starts no token (a byte-order mark, "+", ".", NaN)
          }
          emit_value(s_.substr(i, j - i));
          i = j;
          break;
        }
      }
    }
    if (!done_ || !stack_.empty()) return std::nullopt;
    return std::move(out_);
  }

 private:
  void emit_value(std::string_view tok) {
    if (column_of_path_.size() <= value_path_) column_of_path_.resize(paths_.count(), kNoColumn);
    std::uint64_t& cid = column_of_path_[value_path_];
    if (cid == kNoColumn) {
      cid = out_.columns.size();
      out_.columns.emplace_back();
    }
    DocColumn& column = out_.columns[cid];
    if (column.count > 0) column.chunk += '\n';
    column.chunk.append(tok);
    ++column.count;
    out_.skeleton += '\0';
    append_varint(out_.colids, cid);
    if (stack_.empty()) done_ = true;
  }

  std::string_view s_;
  ParsedDocument out_;
  PathTable paths_;
  std::vector<std::uint64_t> column_of_path_;  // by path id
  std::vector<OpenContainer> stack_;
  PathTable::Id value_path_ = PathTable::kRoot;
  bool done_ = false;
  std::string name_;  // reused buffer for decoded member names
};

}  // namespace

std::size_t _scan_string(std::string_view s, std::size_t i) {
  std::size_t j = i + 1;
  const std::size_t n = s.size();
  while (j < n) {
    const char c = s[j];
    if (c == '\\') j += 2;
    else if (c == '"') return j + 1;
    else ++j;
  }
  throw InvalidValue("unterminated string");
}

std::optional<ParsedDocument> _parse(std::string_view text) {
  try {
    return Splitter(text).run();
  } catch (const InvalidValue&) {
    return std::nullopt;  // an unterminated string: not a document
  }
}

}  // namespace qel

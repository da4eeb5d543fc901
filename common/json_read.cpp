#include "common/json_read.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_string.h"
#include "common/json_text.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel {

bool json_nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// What a number that is no 64-bit integer becomes: a double (nlohmann's
// own reading), a string of its text, or a number kept as written.
enum class NumberTexts { AsDoubles, AsStrings, AsWritten };

// Texts that nlohmann's lexer refuses but a reader takes: by their place
// among the text's string tokens (keys included), counted from 0.
using StringsByToken = std::map<std::size_t, std::string>;

// Builds the document as nlohmann's own parser does, except that numbers
// that would become doubles may stay the text they were written as, and the
// string tokens of `replaced` take the texts given there.
template <class Json, NumberTexts kept>
class DocumentBuilder {
 public:
  DocumentBuilder(Json& root, const StringsByToken& replaced) : dom_(root), replaced_(replaced) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(typename Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(typename Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(typename Json::number_float_t v, const typename Json::string_t& text) {
    if constexpr (kept == NumberTexts::AsWritten) {
      typename Json::binary_t number(std::vector<std::uint8_t>(text.begin(), text.end()), JSON_NUMBER_AS_WRITTEN);
      return dom_.binary(number);
    } else if constexpr (kept == NumberTexts::AsStrings) {
      typename Json::string_t copy = text;
      return dom_.string(copy);
    } else {
      return dom_.number_float(v, text);
    }
  }
  bool string(typename Json::string_t& v) { return dom_.string(next_string(v)); }
  bool binary(typename Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(typename Json::string_t& v) { return dom_.key(next_string(v)); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  // Keys and string values arrive in the order their tokens stand.
  typename Json::string_t& next_string(typename Json::string_t& parsed) {
    const auto it = replaced_.find(strings_++);
    if (it != replaced_.end()) parsed = it->second;
    return parsed;
  }

  nlohmann::detail::json_sax_dom_parser<Json> dom_;
  const StringsByToken& replaced_;
  std::size_t strings_ = 0;
};

// Whether a decoded string token holds lone surrogates exactly as a writer
// of file names puts them: each U+DC80..U+DCFF, for a byte that does not
// form UTF-8 with its neighbours. (The token's own bytes were checked to be
// UTF-8, so every three-byte surrogate form in it came from an escape.)
bool holds_file_name_escapes(const std::string& decoded) {
  if (is_valid_utf8(decoded)) return false;
  return py::file_name_as_text(py::file_name_from_text(decoded)) == decoded;
}

// The text nlohmann is given in place of `text`: each string token holding a
// file name's escapes is decoded here and stands there as "" followed by
// spaces to its own length, so the positions in the parser's messages still
// point into the text as written. The decoded texts go into `replaced`.
std::string with_file_names_set_aside(std::string_view text, StringsByToken& replaced) {
  std::string out;
  std::size_t copied = 0, token = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string decoded;
    const JsonStringRead read = read_json_string(text.substr(i), JsonCharset::utf8, decoded);
    // A token that is no string the parser refuses in its own words.
    if (read.fault) break;
    if (is_valid_utf8(text.substr(i, read.end)) && holds_file_name_escapes(decoded)) {
      out.append(text, copied, i - copied);
      out += "\"\"";
      out.append(read.end - 2, ' ');
      copied = i + read.end;
      replaced.emplace(token, std::move(decoded));
    }
    i += read.end;
    ++token;
  }
  if (replaced.empty()) return std::string(text);
  out.append(text, copied);
  return out;
}

template <class Json, NumberTexts numbers = NumberTexts::AsDoubles>
Json parse_bounded(std::string_view text, std::size_t max_depth, const StringsByToken& replaced = {}) {
  // The parser itself keeps its nesting on the heap; the bound is for what
  // callers do with the value afterwards.
  if (json_nests_deeper_than(text, max_depth))
    throw InvalidValue("JSON text nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    if (numbers == NumberTexts::AsDoubles && replaced.empty()) return Json::parse(text);
    Json root;
    DocumentBuilder<Json, numbers> sax(root, replaced);
    Json::sax_parse(text, &sax);
    return root;
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without its tag.
    std::string message = e.what();
    if (!message.empty() && message[0] == '[') {
      const std::size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    throw InvalidValue(message);
  }
}

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json>(text, max_depth);
}

nlohmann::ordered_json parse_json_keeping_number_texts(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json, NumberTexts::AsStrings>(text, max_depth);
}

nlohmann::ordered_json parse_json_numbers_as_written(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::ordered_json, NumberTexts::AsWritten>(text, max_depth);
}

nlohmann::ordered_json parse_json_with_file_names(std::string_view text, std::size_t max_depth) {
  StringsByToken replaced;
  const std::string set_aside = with_file_names_set_aside(text, replaced);
  return parse_bounded<nlohmann::ordered_json>(set_aside, max_depth, replaced);
}

std::vector<std::string> stored_names_of_file(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  if (is_valid_utf8(name)) return names;
  try {
    const nlohmann::ordered_json earlier = parse_json_with_file_names(json_quote(std::string(name)));
    std::string read = py::file_name_from_text(earlier.get<std::string>());
    if (read != name) names.push_back(std::move(read));
  } catch (const InvalidValue&) {
    // A text no reader takes (a byte run that reads as a lone surrogate)
    // named no file then either.
  }
  return names;
}

nlohmann::json parse_json_sorted(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

}  // namespace qel

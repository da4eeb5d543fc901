#include "common/json_read.h"

#include <cstdint>
#include <string>
#include <vector>

#include "common/errors.h"
#include "common/json_text.h"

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

// Builds the document as nlohmann's own parser does, numbers that would
// become doubles excepted: those stay the text they were written as.
template <NumberTexts kept>
class KeepNumberTexts {
 public:
  using Json = nlohmann::ordered_json;
  explicit KeepNumberTexts(Json& root) : dom_(root) {}

  bool null() { return dom_.null(); }
  bool boolean(bool v) { return dom_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return dom_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return dom_.number_unsigned(v); }
  bool number_float(Json::number_float_t, const Json::string_t& text) {
    if constexpr (kept == NumberTexts::AsWritten) {
      Json::binary_t number(std::vector<std::uint8_t>(text.begin(), text.end()), JSON_NUMBER_AS_WRITTEN);
      return dom_.binary(number);
    } else {
      Json::string_t copy = text;
      return dom_.string(copy);
    }
  }
  bool string(Json::string_t& v) { return dom_.string(v); }
  bool binary(Json::binary_t& v) { return dom_.binary(v); }
  bool start_object(std::size_t n) { return dom_.start_object(n); }
  bool key(Json::string_t& v) { return dom_.key(v); }
  bool end_object() { return dom_.end_object(); }
  bool start_array(std::size_t n) { return dom_.start_array(n); }
  bool end_array() { return dom_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t position, const std::string& token, const Exception& ex) {
    return dom_.parse_error(position, token, ex);
  }

 private:
  nlohmann::detail::json_sax_dom_parser<Json> dom_;
};

template <class Json, NumberTexts numbers = NumberTexts::AsDoubles>
Json parse_bounded(std::string_view text, std::size_t max_depth) {
  // The parser itself keeps its nesting on the heap; the bound is for what
  // callers do with the value afterwards.
  if (json_nests_deeper_than(text, max_depth))
    throw InvalidValue("JSON text nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    if constexpr (numbers != NumberTexts::AsDoubles) {
      Json root;
      KeepNumberTexts<numbers> sax(root);
      Json::sax_parse(text, &sax);
      return root;
    } else {
      return Json::parse(text);
    }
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

nlohmann::json parse_json_sorted(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

}  // namespace qel

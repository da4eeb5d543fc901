#include "common/json_read.h"

#include <string>

#include "common/errors.h"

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

template <class Json>
Json parse_bounded(std::string_view text, std::size_t max_depth) {
  // The parser itself keeps its nesting on the heap; the bound is for what
  // callers do with the value afterwards.
  if (json_nests_deeper_than(text, max_depth))
    throw InvalidValue("JSON text nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return Json::parse(text);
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

nlohmann::json parse_json_sorted(std::string_view text, std::size_t max_depth) {
  return parse_bounded<nlohmann::json>(text, max_depth);
}

}  // namespace qel

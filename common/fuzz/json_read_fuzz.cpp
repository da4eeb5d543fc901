// Fuzz target for reading JSON from outside: any bytes give a value or a
// ValueError, never a crash; the three readings accept the same texts, and
// parse_json builds what nlohmann's own parser builds of them (members in
// the order written, a member given again with its last value); and a
// value read with its numbers as written, written and read again, is written
// the same way (no digit of a number changes on the way through). The reading
// with file names accepts every text the others accept, with the same value,
// and reads back whatever it accepted once written. The same bytes as a file
// name give its stored names: itself first, and itself alone when UTF-8.
// The members reading of a request body accepts what parse_json accepts and,
// keeping every member of an object, keeps what parse_json gives; under a
// small bound of values it keeps the same, unless it stops at the bound.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/utf8.h"

namespace {

// Whether `read` accepts the text.
template <class Read>
bool accepts(Read read) {
  try {
    read();
    return true;
  } catch (const qel::InvalidValue&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool plain = accepts([&] { qel::parse_json(text); });
  const bool as_strings = accepts([&] { qel::parse_json_keeping_number_texts(text); });
  nlohmann::ordered_json value;
  const bool as_written = accepts([&] { value = qel::parse_json_numbers_as_written(text); });
  if (plain != as_strings || plain != as_written) std::abort();
  std::vector<qel::KeptJsonMember> kept{{"a"}};
  if (plain) {
    const nlohmann::ordered_json whole = qel::parse_json(text);
    if (whole != nlohmann::ordered_json::parse(text)) std::abort();
    if (whole.is_object())
      for (const auto& [name, member] : whole.items()) kept.push_back({name});
  }
  qel::JsonMembers members;
  const bool by_members = accepts([&] { members = qel::read_json_members(text, kept, std::size_t{1} << 30); });
  if (by_members != plain) std::abort();
  if (plain) {
    const nlohmann::ordered_json whole = qel::parse_json(text);
    if (members.object != whole.is_object() || members.too_many_values) std::abort();
    if (members.object && members.members != whole) std::abort();
    const qel::JsonMembers bounded = qel::read_json_members(text, kept, 16);
    if (!bounded.too_many_values && (bounded.object != members.object || bounded.members != members.members))
      std::abort();
  }
  const std::vector<std::string> names = qel::stored_names_of_file(text);
  if (names.empty() || names.size() > 2 || names.front() != text) std::abort();
  if (names.size() == 2 && (qel::is_valid_utf8(text) || names[1] == text)) std::abort();
  nlohmann::ordered_json named;
  const bool with_file_names = accepts([&] { named = qel::parse_json_with_file_names(text); });
  if (plain && (!with_file_names || named != qel::parse_json(text))) std::abort();
  if (with_file_names && qel::parse_json_with_file_names(qel::json_text(named)) != named) std::abort();
  if (!as_written) return 0;
  const std::string once = qel::json_text(value);
  if (qel::json_text(qel::parse_json_numbers_as_written(once)) != once) std::abort();
  return 0;
}

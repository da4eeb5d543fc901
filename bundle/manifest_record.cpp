/*
 * Reads typed members of manifest records. Each accessor goes through member(), which checks that
 * the record is an object and that the key is present before the value's type is checked. A
 * malformed manifest therefore raises WrongType or KeyLookup, never an exception from the JSON
 * library.
 */
#include "bundle/manifest_record.h"

#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::bundle {
namespace {

using json = nlohmann::ordered_json;

const json& member(const json& record, const char* key) {
  if (!record.is_object()) throw WrongType("manifest record is not an object");
  auto it = record.find(key);
  if (it == record.end()) throw KeyLookup(key);
  return *it;
}

}  // namespace

const json& manifest_records(const json& manifest) {
  if (!manifest.is_array()) throw WrongType("bundle manifest is not a list");
  return manifest;
}

std::string text_member(const json& record, const char* key) {
  const json& value = member(record, key);
  if (!value.is_string()) throw WrongType("manifest member " + repr_text(key) + " is not a text");
  return value.get<std::string>();
}

// A value the parser stored as unsigned is read as uint64 and then cast, so either integer form is
// accepted.
long long integer_member(const json& record, const char* key) {
  const json& value = member(record, key);
  if (!value.is_number_integer()) throw WrongType("manifest member " + repr_text(key) + " is not an integer");
  return value.is_number_unsigned() ? static_cast<long long>(value.get<std::uint64_t>()) : value.get<long long>();
}

}  // namespace qel::bundle

// Members of a bundle manifest's records, read with their types checked: a
// manifest comes from the file, so a missing member is a KeyLookup naming it
// and a member of the wrong type a WrongType, never a crash.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace qel::bundle {

// The manifest's records; WrongType when it is not a list.
const nlohmann::ordered_json& manifest_records(const nlohmann::ordered_json& manifest);

std::string text_member(const nlohmann::ordered_json& record, const char* key);
long long integer_member(const nlohmann::ordered_json& record, const char* key);

}  // namespace qel::bundle

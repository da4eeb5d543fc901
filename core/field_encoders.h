// Typed field and record encoders of the codec framework. A record is encoded
// field by field in the order of its field list, with no separators
// or tags: a reader needs the same field list and the record count.
// Encoding only; the framework has no matching decoder.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/field_value.h"

namespace qel::framework {

// Field types: texts equal to their own names; a field list may use the
// constant or the literal text.
inline constexpr std::string_view ENUM = "ENUM";                      // unsigned varint
inline constexpr std::string_view VOCAB_ID = "VOCAB_ID";              // unsigned varint
inline constexpr std::string_view VARINT = "VARINT";                  // unsigned varint
inline constexpr std::string_view FIXED_INT = "FIXED_INT";            // u32 little-endian
inline constexpr std::string_view DELTA_INT = "DELTA_INT";            // signed varint of the change
inline constexpr std::string_view TIMESTAMP_DELTA = "TIMESTAMP_DELTA";  // signed varint of the change
inline constexpr std::string_view RAW_BYTES = "RAW_BYTES";            // bytes, then one zero byte

// The delta state: the previous value of each delta type, carried between
// calls by the caller. One slot per type, not per field, so all DELTA_INT
// fields sharing a state form one chain. A missing slot counts as 0.
using DeltaState = std::map<std::string, i128>;
inline constexpr std::string_view DELTA_SLOT = "_delta_key";
inline constexpr std::string_view TIMESTAMP_SLOT = "_ts_key";

using Record = std::map<std::string, Value>;
using FieldSpec = std::pair<std::string, std::string>;  // (field name, field type)
using FieldSpecs = std::vector<FieldSpec>;

// One value by its field type. `state` is read and updated only by the two
// delta types, which raise MissingAttribute without one. Unknown types raise
// InvalidValue "Unknown field type: <type>"; FIXED_INT outside 0 .. 2^32-1
// raises FixedWidthError.
std::string encode_field(const Value& value, std::string_view field_type, DeltaState* state = nullptr);

// Every field of every record, records in order, fields in `field_specs`
// order; a field the record lacks counts as the integer 0. Without `state` a
// fresh one is used for this call; a caller's state is updated in place, so a
// later call continues both delta chains.
std::string encode_records(const std::vector<Record>& records, const FieldSpecs& field_specs,
                           DeltaState* state = nullptr);

}  // namespace qel::framework

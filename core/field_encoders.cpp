// Field and record encoding by field type.
#include "core/field_encoders.h"

#include "common/errors.h"

namespace qel::framework {
namespace {

// Shared by the three unsigned types; field_type only names the type in messages. The sign is
// checked on the i128 before the cast to u128.
std::string unsigned_varint(const Value& value, std::string_view field_type) {
  if (!value.is_integer())
    throw WrongType(std::string(field_type) + " value must be an integer, not " + value.kind_name());
  if (value.integer() < 0)
    throw InvalidValue("an unsigned varint cannot hold the negative value " + to_decimal(value.integer()));
  return encode_varint(static_cast<u128>(value.integer()));
}

// Range checked on the full i128 before narrowing. Example: 258 is written lowest byte first as 02
// 01 00 00.
std::string fixed_u32(const Value& value) {
  if (!value.is_integer()) throw FixedWidthError("required argument is not an integer");
  i128 n = value.integer();
  if (n < 0 || n > 0xFFFFFFFFLL) throw FixedWidthError("'I' format requires 0 <= number <= 4294967295");
  auto u = static_cast<std::uint32_t>(n);
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
  return out;
}

// `slot` chooses the chain, so all fields of one delta type share a previous value. Example: 100
// then 97 give changes 100 and -3. The state is written only after the change fits, so a failed
// call leaves the chain unchanged.
std::string delta(const Value& value, std::string_view field_type, std::string_view slot, DeltaState* state) {
  if (state == nullptr)
    throw MissingAttribute(std::string(field_type) + " needs a delta state mapping");
  if (!value.is_integer())
    throw WrongType(std::string(field_type) + " value must be an integer, not " + value.kind_name());
  auto found = state->find(std::string(slot));
  i128 previous = found == state->end() ? 0 : found->second;
  i128 change;
  // The builtin returns true when the difference does not fit in i128, e.g. the largest i128 minus
  // -1.
  if (__builtin_sub_overflow(value.integer(), previous, &change))
    throw InvalidValue(std::string(field_type) + " change from " + to_decimal(previous) + " to " +
                       to_decimal(value.integer()) + " exceeds 128 bits");
  (*state)[std::string(slot)] = value.integer();
  return encode_signed_varint(change);
}

}  // namespace

std::string encode_field(const Value& value, std::string_view field_type, DeltaState* state) {
  if (field_type == ENUM || field_type == VOCAB_ID || field_type == VARINT)
    return unsigned_varint(value, field_type);
  if (field_type == FIXED_INT) return fixed_u32(value);
  if (field_type == DELTA_INT) return delta(value, field_type, DELTA_SLOT, state);
  if (field_type == TIMESTAMP_DELTA) return delta(value, field_type, TIMESTAMP_SLOT, state);
  if (field_type == RAW_BYTES) {
    if (value.is_integer())
      throw WrongType("RAW_BYTES value must be text or bytes, not an integer");
    // Text and bytes are written alike; the zero byte marks where the value ends.
    std::string out = value.data();
    out += '\0';
    return out;
  }
  throw InvalidValue("Unknown field type: " + std::string(field_type));
}

std::string encode_records(const std::vector<Record>& records, const FieldSpecs& field_specs,
                           DeltaState* state) {
  // A fresh chain for this call, starting every slot at 0.
  DeltaState own_state;
  if (state == nullptr) state = &own_state;
  // A missing field encodes as integer 0, so a missing RAW_BYTES field raises WrongType.
  static const Value missing{0};
  std::string out;
  for (const Record& record : records) {
    for (const auto& [field_name, field_type] : field_specs) {
      auto found = record.find(field_name);
      out += encode_field(found == record.end() ? missing : found->second, field_type, state);
    }
  }
  return out;
}

}  // namespace qel::framework

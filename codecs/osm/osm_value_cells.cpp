// OSM attribute values in their stored form (see osm_value_cells.h).
#include "codecs/osm/osm_value_cells.h"

#include <ctime>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "core/column_cells.h"

namespace qel {
namespace {

// A cell that starts with this byte holds a value kept as written; decoding drops only this first
// byte and returns the rest unchanged.
constexpr char ESCAPE = '\\';
// Kind letters: a cell starting with one of them holds a number in place of the text, a node
// position for refs or seconds for timestamps.
constexpr char POSITION = 'i';
constexpr char SECONDS = 't';
// 9999-12-31T23:59:59Z: the last moment the text form writes with 4 digits.
constexpr std::int64_t LAST_SECOND = 253402300799;

// The escape goes in only when the first byte could be misread: under POSITION the ref "i0" is
// stored as "\i0" and a ref starting with a backslash gets one more in front, while "07" and an
// empty value are stored unchanged and decode to themselves.
void keep_as_written(std::string_view value, char letter, std::string& cell) {
  if (!value.empty() && (value[0] == letter || value[0] == ESCAPE)) cell += ESCAPE;
  cell += value;
}

// The number after the kind's letter, within [0, limit]; QELError otherwise.
std::int64_t stored_number(std::string_view cell, std::int64_t limit, const char* what) {
  // substr(1) skips the kind letter; any parse failure or a number outside [0, limit] ends in the
  // same QELError.
  std::int64_t number = -1;
  if (!parse_canonical_int(cell.substr(1), number) || number < 0 || number > limit)
    throw QELError(std::string("corrupt 'osm' stream: bad ") + what);
  return number;
}

// Seconds since 1970 of "YYYY-MM-DDTHH:MM:SSZ", when that text is exactly
// how those seconds print.
bool timestamp_seconds(std::string_view value, std::int64_t& seconds) {
  // Only the exact 20-byte shape reaches the digit reading, so "+02:00" offsets, a blank for 'T'
  // or a lowercase 'z' are kept as written.
  if (value.size() != 20 || value[4] != '-' || value[7] != '-' || value[10] != 'T' || value[13] != ':' ||
      value[16] != ':' || value[19] != 'Z')
    return false;
  // Reads `len` decimal digits starting at `at`; any other byte fails the whole timestamp.
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    out = 0;
    for (std::size_t i = at; i < at + len; ++i) {
      if (value[i] < '0' || value[i] > '9') return false;
      out = out * 10 + (value[i] - '0');
    }
    return true;
  };
  std::tm tm{};
  int year, month, day, hour, minute, second;
  // Years before 1970 are refused here as well, since stored seconds are never negative.
  if (!number(0, 4, year) || !number(5, 2, month) || !number(8, 2, day) || !number(11, 2, hour) ||
      !number(14, 2, minute) || !number(17, 2, second) || year < 1970)
    return false;
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  // timegm reads the fields as UTC; 2012-02-30 becomes 1 March, whose printed text differs, so the
  // check below refuses it.
  seconds = static_cast<std::int64_t>(::timegm(&tm));
  // Out-of-range fields (month 13, second 60) normalise to another moment,
  // which prints differently: only an exact match is taken.
  return seconds >= 0 && seconds <= LAST_SECOND && utc_time_text(seconds) == value;
}

}  // namespace

// Positions are handed out only to new ids: ids 5, 7, 5 give 5 -> 0 and 7 -> 1, and ids_ stays in
// step with positions_.
void NodePositions::add(std::string_view id) {
  if (positions_.try_emplace(std::string(id), ids_.size()).second) ids_.emplace_back(id);
}

// Lookup is by exact text, so after ids 5 and 7 the ref "7" becomes "i1" while "07" or an unlisted
// "9" is kept as written.
void NodePositions::encode_ref(std::string_view ref, std::string& cell) const {
  cell.clear();
  auto found = positions_.find(std::string(ref));
  if (found != positions_.end()) {
    cell += POSITION;
    cell += std::to_string(found->second);
    return;
  }
  keep_as_written(ref, POSITION, cell);
}

// The checks mirror encode_ref: escaped cells lose the backslash, cells starting with any other
// byte are the ref itself, and only POSITION cells are looked up.
std::string_view NodePositions::decode_ref(std::string_view cell) const {
  if (cell.empty()) return cell;
  if (cell[0] == ESCAPE) return cell.substr(1);
  if (cell[0] != POSITION) return cell;
  // Refused before the range check because ids_.size() - 1 would wrap on an empty list.
  if (ids_.empty()) throw QELError("corrupt 'osm' stream: bad node position in a way");
  return ids_[static_cast<std::size_t>(
      stored_number(cell, static_cast<std::int64_t>(ids_.size() - 1), "node position in a way"))];
}

void encode_timestamp(std::string_view value, std::string& cell) {
  cell.clear();
  std::int64_t seconds = 0;
  // Only text that prints back exactly from its seconds is stored as SECONDS; e.g.
  // 1970-01-01T00:00:00Z becomes "t0".
  if (timestamp_seconds(value, seconds)) {
    cell += SECONDS;
    cell += std::to_string(seconds);
    return;
  }
  keep_as_written(value, SECONDS, cell);
}

// A SECONDS cell yields a view into `scratch`, valid only until the next call with the same
// scratch.
std::string_view decode_timestamp(std::string_view cell, std::string& scratch) {
  if (cell.empty()) return cell;
  if (cell[0] == ESCAPE) return cell.substr(1);
  if (cell[0] != SECONDS) return cell;
  // LAST_SECOND bounds the seconds so the printed year keeps four digits, the shape the encoder
  // accepted.
  scratch = utc_time_text(stored_number(cell, LAST_SECOND, "timestamp"));
  return scratch;
}

}  // namespace qel

// JSON text that this run did not write itself (request bodies, replies of
// other services, protocol messages, command-line arguments, files on disk)
// is parsed here, with a bound on its nesting: a value nested deeper than
// that is refused as bad input before anything is built, so no later copy,
// comparison or writing of the value can recurse deep enough to exhaust a
// thread's stack.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel {

// Arrays and objects may nest this deep (a scalar is depth 0, [1] depth 1).
inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// The value of `text`, members in the order written (a member written twice:
// its last value, in its first place). Throws InvalidValue ("ValueError")
// for text that is not one JSON value, with the parser's position and
// reason, or that nests deeper than `max_depth`. A member, given again or
// not, costs about what any value costs however many its object holds: its
// name is looked up in an index beside the object, never by a walk over it,
// so what a text costs to read follows its size. The readings below that
// keep the order written do the same.
nlohmann::ordered_json parse_json(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);
// The same, into the sorted-member form.
nlohmann::json parse_json_sorted(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// parse_json, except that every number that is not an integer within the
// signed or unsigned 64-bit range (a fraction, an exponent, a longer
// integer) comes back as a string holding the number as written: for values
// whose exact decimal value matters, such as the bounds of a query
// (0.1000000000000000001 and -9223372036854775809 are not doubles).
nlohmann::ordered_json parse_json_keeping_number_texts(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// parse_json, except that every number that is not an integer within the
// signed or unsigned 64-bit range is kept as written (JSON_NUMBER_AS_WRITTEN,
// common/json_text.h), so that json_text writes it back with the same
// digits: for values passed on or echoed exactly as a peer sent them.
nlohmann::ordered_json parse_json_numbers_as_written(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// How a member read_json_members keeps builds its numbers: as parse_json
// does, as parse_json_keeping_number_texts does, or as
// parse_json_numbers_as_written does.
enum class JsonNumbers { as_doubles, as_texts, as_written };

struct KeptJsonMember {
  std::string name;
  JsonNumbers numbers = JsonNumbers::as_doubles;
};

// What read_json_members kept of a JSON text.
struct JsonMembers {
  bool object = false;  // the text is one JSON object; else nothing is kept
  // The kept members in the order written (a member written twice: its
  // last value, in its first place, as parse_json gives it).
  nlohmann::ordered_json members = nlohmann::ordered_json::object();
  // The kept values passed `max_values`: reading stopped there, and
  // `members` holds only part of them.
  bool too_many_values = false;
};

// The members of the JSON object `text` that `kept` names, each value built
// as its numbers say; every other member, and the whole of a text that is no
// object, is read and checked but never built, so what a request body costs
// to read is what is kept of it, never what it carries besides. The kept
// values count at most `max_values` (each scalar, array and object within
// them one), so what is built stays within a bound whatever the text holds;
// a member given twice (at the top or in an object within a kept value)
// counts only the value it ends with, the one kept. A member, given again or
// not, costs about what any member costs however many its object held before
// it: its name is looked up in an index, never by a walk over the object.
// Long texts are read beside the JSON parser, which would hold each some
// four times over. Throws InvalidValue as parse_json does for text that is
// not one JSON value or nests deeper than `max_depth` (a refusal at a long
// text quotes what the parser read there, "" and blanks, not the text).
JsonMembers read_json_members(std::string_view text, const std::vector<KeptJsonMember>& kept, std::size_t max_values,
                              std::size_t max_depth = MAX_JSON_DEPTH);

// parse_json, except that a string may also hold lone surrogate escapes
// \udc80..\udcff: the undecodable bytes of a file name read as text
// (py::file_name_as_text), which json_text writes so. They come back in their
// three-byte form, which py::file_name_from_text maps to the name's bytes.
// Only what such a writer writes is accepted: a string whose escapes stand
// for bytes that are well-formed UTF-8 together (\udcc3\udca9 is a writer's
// "\u00e9"), and every other lone surrogate, are refused as parse_json
// refuses them. For files that name files: manifests and ledgers.
nlohmann::ordered_json parse_json_with_file_names(std::string_view text, std::size_t max_depth = MAX_JSON_DEPTH);

// The names under which a file that names files (a manifest, a ledger) may
// record the file `name` (its bytes), each as a reader gets it
// (parse_json_with_file_names, then py::file_name_from_text), in the order to
// look for them: `name` itself, as it is written now; then, for a name that
// is not UTF-8, what the text an earlier writer gave it reads as. That writer
// wrote the name's bytes as they were (json_text of the name), so a byte that
// is not UTF-8 stood as \u0080..\u00ff, the character of the same number
// (the byte e9 as \u00e9, read as the two bytes of "é"); a text of it that
// does not read gives no second name. A UTF-8 name has only itself: a
// record of another file's name is never taken for its own.
std::vector<std::string> stored_names_of_file(std::string_view name);

// Whether `text` opens arrays and objects more than `max_depth` deep
// (brackets inside strings do not count); the text need not be valid JSON.
bool json_nests_deeper_than(std::string_view text, std::size_t max_depth);

}  // namespace qel

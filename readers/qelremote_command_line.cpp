/*
 * Runs the qelremote program. With no argument it prints the usage text and returns 2. Otherwise
 * it opens the URL as a RemoteQEL, turns the optional second argument into predicates and runs one
 * query whose sink keeps only the first ten matching rows. It then prints the schema, those rows
 * and a cost line built from the query's stats, while run_top_level turns any failure into the
 * status.
 */
#include "readers/qelremote_command_line.h"

#include <iostream>

#include "cli/query_command.h"
#include "common/cli_converters.h"
#include "common/errors.h"
#include "common/json_read.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "common/program_top_level.h"
#include "readers/remote_qel.h"

namespace qel {
namespace {

// Printed to standard output, not standard error, when no URL is given.
const char* const HELP = R"(usage: qelremote URL [PREDICATES]

Query a queryable .qel container (qcolumnar or qjson) that lies on any HTTP
server or S3 bucket, using ranged GETs alone: nothing is installed on the
server and the file is never downloaded whole.

Why it works: the small streams (meta, zone-map index) come before the large
"blocks" stream, so a few kilobytes from the front of the file give the offset
and length of every block. The zone maps rule out row groups that cannot
match, and each block a query still needs costs one range request of exactly
its stored size.

PREDICATES is a JSON object mapping a column number to [lo, hi] (null for an
open side) or ["=", value]. Example:

  qelremote https://example.com/sales.qel '{"0": [10, null]}'
  schema: {'rows': 1000000, 'structured': 1000000, 'columns': 4, 'row_groups': 16, 'row_group': 65536}
  ['10', '1700000070', 'user10', '4410.10']
  ...
  ... 999990 matched; fetched 14,214,377 B over 49 range-GETs (file: 14,402,115 B)

Credentials: a pre-signed URL needs none; a bearer token goes in an
Authorization header when the reader is used as a library. Requests are never
signed here. The server must honour RFC 7233 range requests.
)";

// The matching rows printed; the rest are only counted.
constexpr std::size_t kRowsShown = 10;

// The predicates of the second argument: none for a value that is empty or
// false in JSON terms, one per member of an object.
Where predicates_of(const std::string& text) {
  nlohmann::ordered_json value;
  // The text is parsed twice: this plain parse decides emptiness and shape, and only a non-empty
  // object is parsed again with its number texts kept; a parse failure is raised again with a
  // prefix naming the predicates.
  try {
    value = parse_json(text);
  } catch (const InvalidValue& e) {
    throw InvalidValue(std::string("predicates are not JSON: ") + e.what());
  }
  // For example the texts 0, false, null, [] and {} all give an empty Where, which matches every
  // row.
  const bool empty = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
                     (value.is_number() && value.get<double>() == 0.0) ||
                     (value.is_string() && value.get_ref<const std::string&>().empty()) ||
                     ((value.is_array() || value.is_object()) && value.empty());
  if (empty) return {};
  // A non-empty value of any other shape, such as [1, 2], is rejected with its JSON text.
  if (!value.is_object())
    throw WrongType("predicates must be a JSON object mapping column numbers to [lo, hi] or [\"=\", value], not " +
                         json_text(value));
  // The predicates with their numbers as written: a bound compares by its
  // exact decimal value, which a double would round.
  const nlohmann::ordered_json exact = parse_json_keeping_number_texts(text);
  Where where;
  // Keys keep their written order, and each predicate value is handed on unchecked; {"0": [10,
  // null]} becomes column 0 with [10, null], while a key that strict_integer refuses raises
  // InvalidValue quoting it.
  for (const auto& [name, pred] : exact.items()) {
    const std::optional<std::int64_t> col = strict_integer(name);
    if (!col) throw InvalidValue("invalid literal for int() with base 10: " + repr_text(name));
    where.emplace_back(QueryValue(*col), pred);
  }
  return where;
}

}  // namespace

int run_qelremote(const std::vector<std::string>& words) {
  TopLevelReporting reporting;
  reporting.error_prefix = "";
  return run_top_level(
      [&] {
        if (words.empty()) {
          std::cout << HELP;
          return 2;
        }
        RemoteQEL remote(words[0]);
        // Words after the second are ignored.
        const Where where = words.size() > 1 ? predicates_of(words[1]) : Where{};
        // Only the rows printed are kept; the others are counted as they pass.
        std::vector<Row> shown;
        // The sink sees every matching row but keeps only the first ten, so memory stays bounded
        // however many rows match; the matched total comes from the stats instead.
        const QueryResult result = remote.query(where, std::nullopt, [&shown](Row&& row) {
          if (shown.size() < kRowsShown) shown.push_back(std::move(row));
        });
        // Nothing is printed until the query has finished, so a failing query leaves standard
        // output empty.
        std::cout << "schema: " << repr_value(remote.schema()) << "\n";
        for (const Row& row : shown) {
          nlohmann::ordered_json cells = nlohmann::ordered_json::array();
          // An absent cell prints as JSON null.
          for (const Cell& c : row) cells.push_back(c ? nlohmann::ordered_json(*c) : nullptr);
          std::cout << repr_value(cells) << "\n";
        }
        const Stats& s = result.stats;
        // file_bytes may be null in the stats and is then printed as "?"; the other counts are
        // read as unsigned 64-bit integers.
        const nlohmann::ordered_json& file = s["file_bytes"];
        std::cout << "... " << s["matched"].get<std::uint64_t>() << " matched; fetched "
                  << with_commas_u(s["http_bytes_fetched"].get<std::uint64_t>()) << " B over "
                  << s["http_requests"].get<std::uint64_t>() << " range-GETs (file: "
                  << (file.is_null() ? std::string("?") : with_commas_u(file.get<std::uint64_t>())) << " B)";
        if (const std::string other = cli::other_width_text(s); !other.empty()) std::cout << "; " << other;
        // std::endl flushes the whole report before status 0 is returned.
        std::cout << std::endl;
        return 0;
      },
      reporting);
}

}  // namespace qel

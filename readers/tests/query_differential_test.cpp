// Queries on random tables answered every way a program reads a container
// in process (the qcolumnar codec on its streams, the in-memory reader and
// the range reader on the written container, whole and row by row, the
// catalog, and the Arrow adapter under DuckDB) must agree with a plain filter
// of the source rows: the same rows, in the same order, with the same count.
// The filter below is written from the documented rules alone (records and
// fields, column typing, header rule, predicate forms, key forms, exact
// numbers), not from the engine's code: numbers compare as exact decimals
// (integers past the int64 range, long fractions, exponents), and an empty
// cell of a numeric column matches no predicate. The tables are written with
// mixed line ends (LF, CR LF and a CR alone, no line end at the last) and,
// read with quote handling, quoted cells that hold line feeds, delimiters and
// quotes, quotes that close early or stand inside a bare cell, and headers
// with a line feed; every record of the first record's width is a row.
// Bloom filters on and off must not change an answer. NDJSON of mixed
// layouts (spacing, key order, missing and repeated fields, escapes, nested
// values, lines that are no row) goes through the qjson codec four ways, its
// filter working on the values the generator wrote. Seeded, so a failure
// names the table and query that show it and repeats on every run.
#include <gtest/gtest.h>

#include <arrow/api.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <variant>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/constants.h"
#include "container/stream_table.h"
#include "codecs/qcolumnar/queryable_columnar.h"
#include "codecs/qjson/queryable_json.h"
#include "readers/arrow_adapter.h"
#include "readers/qel_catalog.h"
#include "readers/qel_reader.h"
#include "readers/range_reader.h"
#include "tests/support/exact_decimal.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::ScratchDir;
using Table = std::vector<std::vector<std::string>>;

// ---- The plain filter ------------------------------------------------------

bool is_plain_int(const std::string& s, std::int64_t* value = nullptr) {
  static const std::regex form("-?(0|[1-9][0-9]*)");
  if (s == "-0" || !std::regex_match(s, form)) return false;
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) return false;
  if (value) *value = v;
  return true;
}

// Integers (and "-0"), or digits with a fraction, no leading zero before
// another digit.
bool is_plain_decimal(const std::string& s) {
  static const std::regex form("-?(0|[1-9][0-9]*)\\.[0-9]+");
  return s == "-0" || is_plain_int(s) || std::regex_match(s, form);
}

enum class ColumnType { integer, decimal, text };

// Cells that hold anything all plain integers, else all plain decimals, else
// text; empty cells hold nothing (a column of nothing else: text).
ColumnType type_of(const Table& rows, std::size_t col) {
  bool all_int = true, all_dec = true, any = false;
  for (const auto& r : rows) {
    if (r[col].empty()) continue;
    any = true;
    all_int = all_int && is_plain_int(r[col]);
    all_dec = all_dec && is_plain_decimal(r[col]);
  }
  if (!any) return ColumnType::text;
  return all_int ? ColumnType::integer : all_dec ? ColumnType::decimal : ColumnType::text;
}

using testing_support::compare;
using testing_support::Decimal;
using testing_support::decimal_of;

// A bound as the documented rules read it: open, a number, or a text.
struct Bound {
  bool open = true;
  Decimal number;
  std::string text;
};

struct BadBound {};  // the query must be refused with InvalidValue

// The doubles the generator uses, which print exactly in these forms.
std::string float_text(double d) { return d == 0.5 ? "0.5" : d == -1.25 ? "-1.25" : "2.5"; }

Bound bound_of(const QueryValue& v, bool numeric, bool range_side) {
  Bound b;
  if (v.is_null() || (range_side && v.is_string() && v.get<std::string>().empty())) return b;
  b.open = false;
  std::string text;
  if (v.is_boolean()) text = v.get<bool>() ? (numeric ? "1" : "true") : (numeric ? "0" : "false");
  else if (v.is_number_unsigned()) text = std::to_string(v.get<std::uint64_t>());
  else if (v.is_number_integer()) text = std::to_string(v.get<std::int64_t>());
  else if (v.is_number_float()) text = float_text(v.get<double>());
  else text = v.get<std::string>();
  if (!numeric) {
    b.text = text;
    return b;
  }
  std::optional<Decimal> d = decimal_of(text);
  if (!d) throw BadBound{};
  b.number = *d;
  return b;
}

struct Predicate {
  std::size_t col;
  bool eq_null = false;
  Bound lo, hi;
};

bool matches(const Predicate& p, const std::string& cell, ColumnType type) {
  if (p.eq_null) return false;  // every qcolumnar cell is present
  if (type != ColumnType::text) {
    if (cell.empty()) return false;  // holds no number
    const Decimal v = *decimal_of(cell);
    auto at_least = [&](const Bound& b) { auto c = compare(v, b.number); return b.open || (c && *c >= 0); };
    auto at_most = [&](const Bound& b) { auto c = compare(v, b.number); return b.open || (c && *c <= 0); };
    return at_least(p.lo) && at_most(p.hi);
  }
  return (p.lo.open || cell >= p.lo.text) && (p.hi.open || cell <= p.hi.text);
}

struct Expected {
  bool refused = false;  // InvalidValue
  std::vector<Row> rows;
  std::uint64_t other_width = 0;  // records of another width, said in the stats
};

struct Model {
  std::size_t ncols = 0;
  std::uint64_t other_width = 0;  // records that are not as wide as the first
  bool header = false;
  std::vector<std::string> names;
  Table data;  // rows a query may return, in order
  std::vector<ColumnType> types;
};

// The first row fixes the field count; rows with another count are never
// returned, only counted. The first row is a header when no cell of it is a
// number and some cell is filled.
Model model_of(const Table& lines) {
  Model m;
  m.ncols = lines.front().size();
  Table structured;
  for (const auto& r : lines) {
    if (r.size() == m.ncols) structured.push_back(r);
    else ++m.other_width;
  }
  const Table later(structured.begin() + 1, structured.end());
  bool no_number = true, filled = false;
  for (const auto& cell : structured.front()) {
    char* end = nullptr;
    const bool number = !cell.empty() && (std::strtod(cell.c_str(), &end), *end == '\0');
    no_number = no_number && !number;
    filled = filled || !cell.empty();
  }
  m.header = no_number && filled;
  m.data = m.header ? later : structured;
  if (m.header) m.names = structured.front();
  for (std::size_t c = 0; c < m.ncols; ++c) m.types.push_back(type_of(m.data, c));
  return m;
}

// The column a key names: an index (negative counts from the end), a name,
// or a text of digits.
std::size_t column_of_key(const std::vector<std::string>& names, std::size_t ncols, const QueryValue& key) {
  const auto n = static_cast<std::int64_t>(ncols);
  if (key.is_number_integer()) {
    const std::int64_t k = key.get<std::int64_t>();
    return static_cast<std::size_t>(k < 0 ? k + n : k);
  }
  const std::string s = key.get<std::string>();
  for (std::size_t c = 0; c < names.size(); ++c)
    if (names[c] == s) return c;
  const std::int64_t k = std::stoll(s);
  return static_cast<std::size_t>(k < 0 ? k + n : k);
}

std::size_t column_of(const Model& m, const QueryValue& key) { return column_of_key(m.names, m.ncols, key); }

// The predicates of `where` on columns of `types`; a later predicate on the
// same column replaces the earlier one, which is then not even checked.
// nullopt when a bound must be refused.
std::optional<std::vector<Predicate>> predicates_of(const Where& where,
                                                    const std::function<std::size_t(const QueryValue&)>& column,
                                                    const std::vector<ColumnType>& types) {
  std::vector<std::pair<std::size_t, QueryValue>> last;
  for (const auto& [key, p] : where) {
    const std::size_t col = column(key);
    std::erase_if(last, [&](const auto& kp) { return kp.first == col; });
    last.emplace_back(col, p);
  }
  std::vector<Predicate> preds;
  try {
    for (const auto& [col, p] : last) {
      Predicate pred;
      pred.col = col;
      const bool numeric = types[col] != ColumnType::text;
      if (p[0] == "=") {
        if (p[1].is_null()) {
          pred.eq_null = true;
        } else {
          pred.lo = pred.hi = bound_of(p[1], numeric, false);
        }
      } else {
        pred.lo = bound_of(p[0], numeric, true);
        pred.hi = bound_of(p[1], numeric, true);
      }
      preds.push_back(pred);
    }
  } catch (const BadBound&) {
    return std::nullopt;
  }
  return preds;
}

// The columns a query returns: those `select` names, or all of them.
std::vector<std::size_t> projection_of(const Select& select, const std::function<std::size_t(const QueryValue&)>& column,
                                       std::size_t ncols) {
  std::vector<std::size_t> out;
  if (select) {
    for (const auto& key : *select) out.push_back(column(key));
  } else {
    for (std::size_t c = 0; c < ncols; ++c) out.push_back(c);
  }
  return out;
}

Expected plain_filter(const Model& m, const Where& where, const Select& select) {
  Expected e;
  const auto column = [&](const QueryValue& k) { return column_of(m, k); };
  const auto found = predicates_of(where, column, m.types);
  if (!found) {
    e.refused = true;
    return e;
  }
  const std::vector<Predicate>& preds = *found;
  const std::vector<std::size_t> out_cols = projection_of(select, column, m.ncols);
  for (const auto& r : m.data) {
    bool ok = true;
    for (const auto& p : preds) ok = ok && matches(p, r[p.col], m.types[p.col]);
    if (!ok) continue;
    Row row;
    for (std::size_t c : out_cols) row.push_back(r[c]);
    e.rows.push_back(std::move(row));
  }
  return e;
}

// ---- Random tables and queries -----------------------------------------------

enum class Kind {
  small_int,
  wide_int,
  decimal,
  text,
  ints_with_empty_cells,
  identifiers,
  long_ids,
  long_decimals,  // more digits than a double holds, and empty cells
  multiline,      // line feeds, CRs, delimiters and quotes (quoted tables only)
};

std::string cell_of(Kind kind, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  switch (kind) {
    case Kind::small_int: return std::to_string(pick(41) - 20);
    case Kind::wide_int: {
      static const char* edges[] = {"9223372036854775807", "-9223372036854775808", "9007199254740993",
                                    "-9007199254740993", "0", "1", "-1"};
      return pick(3) ? std::to_string(static_cast<std::int64_t>(rng()) * 1000003 - 5) : edges[pick(7)];
    }
    case Kind::decimal: {
      const int whole = pick(21) - 10;
      if (pick(4) == 0) return std::to_string(whole);
      std::string s = std::to_string(whole < 0 ? -whole : whole) + "." + std::to_string(pick(100));
      return (whole < 0 || (whole == 0 && pick(2))) ? "-" + s : s;
    }
    case Kind::text: {
      static const std::string alphabet = "abcAB_-z09";
      std::string s;
      for (int n = pick(5); n > 0; --n) s += alphabet[static_cast<std::size_t>(pick(10))];
      return s;
    }
    case Kind::ints_with_empty_cells: return pick(5) == 0 ? "" : std::to_string(pick(21) - 10);
    case Kind::identifiers: return pick(3) == 0 ? "007" : "0" + std::to_string(pick(20));
    case Kind::long_ids: return std::to_string(10000000000000000000ULL + rng() % 1000) + std::to_string(pick(10));
    case Kind::long_decimals: {
      static const char* cells[] = {"0.1",
                                    "0.10",
                                    "0.1000000000000000001",
                                    "0.0999999999999999999",
                                    "-0.1000000000000000001",
                                    "1",
                                    "1.0000000000000000001",
                                    "1.9999999999999999999",
                                    "2",
                                    "123456789012345678.5",
                                    "-123456789012345678.25",
                                    "9223372036854775807",
                                    "9223372036854775807.5",
                                    "-9223372036854775808",
                                    "1000",
                                    ""};
      return cells[pick(16)];
    }
    case Kind::multiline: {
      static const char* pieces[] = {"a", "b\nc", "\r\n", "\r", ",", "\"", "x\"\"y", "", "7"};
      std::string s;
      for (int n = pick(4); n > 0; --n) s += pieces[pick(9)];
      return s;
    }
  }
  return "";
}

QueryValue random_value(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  switch (pick(15)) {
    case 0: return QueryValue(pick(41) - 20);
    case 1: return QueryValue(pick(2000001) - 1000000);
    case 2: {
      static const double floats[] = {0.5, -1.25, 2.5};
      return QueryValue(floats[pick(3)]);
    }
    case 3: return QueryValue(pick(2) == 0);
    case 4: return QueryValue(std::to_string(pick(21) - 10));
    case 5: return QueryValue(std::to_string(pick(10)) + ".5");
    case 6: return QueryValue(cell_of(Kind::text, rng));
    case 7: return QueryValue(cell_of(Kind::identifiers, rng));
    case 8: return QueryValue(nullptr);
    case 9: return QueryValue("");
    case 10: return QueryValue(std::int64_t{9223372036854775807} - pick(3));
    case 11: {
      // Bounds a double cannot tell apart from their neighbours, past the
      // int64 edges, and exponents.
      static const char* texts[] = {"0.1000000000000000001", "0.1",  "0.0999999999999999999", "1.0000000000000000001",
                                    "1.9999999999999999999", "-9223372036854775809", "9223372036854775808",
                                    "9223372036854775806.5", "-9223372036854775808", "123456789012345678.5",
                                    "1e3", "-1E1", "2.5e-1", "1e400", "-1e400", "1e-30", " 7 ", "inf", "-inf", "nan"};
      return QueryValue(texts[pick(20)]);
    }
    case 12: return QueryValue(pick(2) ? std::uint64_t{9223372036854775808ULL} : std::uint64_t{18446744073709551615ULL});
    case 13: return QueryValue(std::string(pick(2) ? "1e" : "-5e") + std::to_string(pick(3)));
    default: return QueryValue(pick(9) - 4);
  }
}

// Every predicate form: closed range, either side open (null or ""), both
// open, equality, equality with null.
QueryValue random_predicate(std::mt19937& rng) {
  switch (rng() % 5) {
    case 0: return QueryValue::array({"=", random_value(rng)});
    case 1: return QueryValue::array({"=", nullptr});
    default: return QueryValue::array({random_value(rng), random_value(rng)});
  }
}

QueryValue random_key(const Model& m, std::mt19937& rng) {
  const auto col = static_cast<std::int64_t>(rng() % m.ncols);
  const auto n = static_cast<std::int64_t>(m.ncols);
  switch (rng() % 4) {
    case 0: return QueryValue(col);
    case 1: return QueryValue(col - n);
    case 2: return QueryValue(std::to_string(rng() % 2 ? col : col - n));
    default: return m.header ? QueryValue(m.names[static_cast<std::size_t>(col)]) : QueryValue(col);
  }
}

struct RandomTable {
  Table lines;
  std::string text;
  std::int64_t row_group;
  bool quoted = false;
};

// A cell as written in a table read with quote handling: in quotes when it
// must be (a delimiter, a quote or a line end in it) and now and then when it
// need not be; a cell that only holds a quote past its start is written bare,
// and now and then a quoted one closes early, the rest following the quote.
std::string written_cell(const std::string& cell, std::mt19937& rng) {
  auto quote = [](const std::string& v) {
    std::string out = "\"";
    for (char ch : v) out += ch == '"' ? std::string("\"\"") : std::string(1, ch);
    return out + "\"";
  };
  const bool special = cell.find_first_of(",\r\n") != std::string::npos;
  if (!special && !cell.empty() && cell[0] != '"' && cell.find('"') != std::string::npos) return cell;
  if (special || cell.find('"') != std::string::npos) return quote(cell);
  if (cell.size() >= 2 && rng() % 6 == 0) {
    const std::size_t k = 1 + rng() % (cell.size() - 1);
    return quote(cell.substr(0, k)) + cell.substr(k);
  }
  return rng() % 8 == 0 ? quote(cell) : cell;
}

RandomTable random_table(std::mt19937& rng) {
  static const Kind kinds[] = {
      Kind::small_int,   Kind::wide_int, Kind::decimal,       Kind::text,     Kind::ints_with_empty_cells,
      Kind::identifiers, Kind::long_ids, Kind::long_decimals, Kind::multiline};
  RandomTable t;
  t.quoted = rng() % 2 == 0;
  const std::size_t ncols = 1 + rng() % 4;
  std::vector<Kind> cols;
  for (std::size_t c = 0; c < ncols; ++c) cols.push_back(kinds[rng() % (t.quoted ? 9 : 8)]);
  if (rng() % 2) {
    static const char* names[] = {"alpha", "beta", "gamma", "delta"};
    t.lines.push_back(std::vector<std::string>(names, names + ncols));
    if (t.quoted && rng() % 4 == 0) t.lines[0][rng() % ncols] += "\n(2)";
  }
  const std::size_t nrows = 1 + rng() % 60;
  for (std::size_t r = 0; r < nrows; ++r) {
    std::vector<std::string> row;
    // Now and then a ragged row, which is never returned.
    const std::size_t width = (r > 0 && rng() % 15 == 0) ? ncols + 1 : ncols;
    for (std::size_t c = 0; c < width; ++c) row.push_back(cell_of(cols[c % ncols], rng));
    t.lines.push_back(row);
  }
  // Line ends: all LF, mostly CR LF, or any mix of LF, CR LF and a CR alone.
  static const char* ends[] = {"\n", "\r\n", "\r"};
  const unsigned style = rng() % 3;
  std::vector<std::string> records;
  for (const auto& row : t.lines) {
    std::string record;
    for (std::size_t c = 0; c < row.size(); ++c)
      record += (c ? "," : "") + (t.quoted ? written_cell(row[c], rng) : row[c]);
    records.push_back(record);
  }
  for (std::size_t k = 0; k < records.size(); ++k) {
    t.text += records[k];
    // No line end at the last record, unless that would leave it out.
    if (k + 1 == records.size() && !records[k].empty() && rng() % 4 == 0) break;
    const char* end = style == 0 ? ends[0] : style == 1 && rng() % 6 ? ends[1] : ends[rng() % 3];
    // A CR before an empty record would read as one CR LF with the record's own.
    if (end == ends[2] && k + 1 < records.size() && records[k + 1].empty()) end = ends[0];
    t.text += end;
  }
  t.row_group = 1 + static_cast<std::int64_t>(rng() % 8);
  return t;
}

std::string describe(const Where& where, const Select& select) {
  std::string s = "where";
  for (const auto& [k, p] : where) s += " " + k.dump() + ":" + p.dump();
  s += select ? " select " + QueryValue(*select).dump() : " select all";
  return s;
}

// The reader's answer, or "refused" for InvalidValue.
template <class Run>
std::optional<std::vector<Row>> answer(Run&& run, std::uint64_t* matched, std::uint64_t* other_width = nullptr) {
  try {
    QueryResult r = run();
    *matched = static_cast<std::uint64_t>(r.stats.value("matched", -1));
    if (other_width) *other_width = r.stats.value("other_width_records", std::uint64_t{0});
    return r.rows;
  } catch (const InvalidValue&) {
    return std::nullopt;
  }
}

// One query answered four ways (the codec on its streams; the in-memory
// reader, which takes column indices, with the keys resolved first; the
// range reader, whole and row by row) must give the plain filter's answer.
void expect_four_answers(const Expected& expected, const std::string& what,
                         const std::function<QueryResult()>& codec_answer, const QELReader& in_memory,
                         const RangeReader& ranged, const Where& where, const Select& select) {
  Where where_ix;
  for (const auto& [k, p] : where) where_ix.emplace_back(QueryValue(in_memory.resolve(k)), p);
  Select select_ix;
  if (select) {
    select_ix.emplace();
    for (const auto& k : *select) select_ix->push_back(QueryValue(in_memory.resolve(k)));
  }
  std::uint64_t matched = 0, other_width = 0;
  const auto check = [&](const char* who, const std::optional<std::vector<Row>>& got) {
    if (expected.refused) {
      EXPECT_FALSE(got.has_value()) << who << ": not refused\n" << what;
      return;
    }
    ASSERT_TRUE(got.has_value()) << who << ": refused\n" << what;
    EXPECT_EQ(*got, expected.rows) << who << "\n" << what;
    EXPECT_EQ(matched, expected.rows.size()) << who << "\n" << what;
    EXPECT_EQ(other_width, expected.other_width) << who << "\n" << what;
  };
  check("codec", answer(codec_answer, &matched, &other_width));
  check("in-memory reader", answer([&] { return in_memory.scan(where_ix, select_ix); }, &matched, &other_width));
  check("range reader", answer([&] { return ranged.scan(where, select); }, &matched, &other_width));
  std::vector<Row> streamed;
  check("range reader, row by row", answer(
                                        [&] {
                                          QueryResult r = ranged.scan(where, select, [&](Row&& row) {
                                            streamed.push_back(std::move(row));
                                          });
                                          r.rows = std::move(streamed);
                                          return r;
                                        },
                                        &matched, &other_width));
}

// The rows of an Arrow table of string columns, a null read as the empty
// cell it was (an empty cell of a numeric column is a null).
std::vector<Row> rows_of(const arrow::Table& table) {
  std::vector<Row> rows(static_cast<std::size_t>(table.num_rows()));
  for (int c = 0; c < table.num_columns(); ++c) {
    std::size_t r = 0;
    for (const auto& chunk : table.column(c)->chunks()) {
      const auto& strings = static_cast<const arrow::StringArray&>(*chunk);
      for (std::int64_t i = 0; i < strings.length(); ++i, ++r)
        rows[r].push_back(strings.IsNull(i) ? std::string() : strings.GetString(i));
    }
  }
  return rows;
}

// The same query through the catalog (over the one file, which its bounds
// must not rule out when its tail holds rows) and the Arrow adapter DuckDB
// reads through (every column read as text, so cells compare as written;
// a column selected twice is one table column).
void expect_catalog_and_arrow_answers(const Expected& expected, const std::string& what, const std::string& container,
                                      const QELReader& in_memory, const Where& where, const Select& select) {
  std::uint64_t matched = 0;
  const QELCatalog catalog(std::vector<std::string>{container});
  std::uint64_t skipped = 0;
  const std::optional<std::vector<Row>> cataloged = answer(
      [&] {
        QueryResult r = catalog.scan(where, select);
        skipped = r.stats["files_skipped"].get<std::uint64_t>();
        return r;
      },
      &matched);
  if (expected.refused) {
    // A file its bounds rule out is never opened, so nothing refuses a bad
    // value of another predicate.
    EXPECT_TRUE(!cataloged.has_value() || (cataloged->empty() && skipped == 1)) << "catalog: not refused\n" << what;
  } else {
    ASSERT_TRUE(cataloged.has_value()) << "catalog: refused\n" << what;
    EXPECT_EQ(*cataloged, expected.rows) << "catalog\n" << what;
    EXPECT_EQ(matched, expected.rows.size()) << "catalog\n" << what;
  }

  const auto ncols = static_cast<std::int64_t>(in_memory.schema()["columns"].get<std::uint64_t>());
  ArrowReadOptions options;
  for (std::int64_t c = 0; c < ncols; ++c) options.types["c" + std::to_string(c)] = "string";
  // Keys as column positions from 0: the adapter takes -1 and 2 for two
  // columns, and keeps each one's place in the order of first mention.
  auto position = [&](const QueryValue& k) {
    const std::int64_t at = in_memory.resolve(k);
    return at < 0 ? at + ncols : at;
  };
  for (const auto& [k, p] : where) options.where.emplace_back(QueryValue(position(k)), p);
  std::vector<std::int64_t> positions;
  if (select) {
    options.columns.emplace();
    for (const auto& k : *select) {
      options.columns->push_back(QueryValue(position(k)));
      positions.push_back(position(k));
    }
  } else {
    for (std::int64_t c = 0; c < ncols; ++c) positions.push_back(c);
  }
  std::optional<ArrowReadResult> read;
  try {
    read = read_qel(in_memory.path(), options);
  } catch (const InvalidValue&) {
  }
  if (expected.refused) {
    EXPECT_FALSE(read.has_value()) << "Arrow adapter: not refused\n" << what;
    return;
  }
  ASSERT_TRUE(read.has_value()) << "Arrow adapter: refused\n" << what;
  std::vector<std::size_t> first_places;  // a column selected twice is one table column
  for (std::size_t k = 0; k < positions.size(); ++k)
    if (std::find(positions.begin(), positions.begin() + static_cast<std::ptrdiff_t>(k), positions[k]) ==
        positions.begin() + static_cast<std::ptrdiff_t>(k))
      first_places.push_back(k);
  std::vector<Row> rows;
  for (const Row& row : expected.rows) {
    rows.emplace_back();
    for (std::size_t k : first_places) rows.back().push_back(row[k]);
  }
  EXPECT_EQ(rows_of(*read->table), rows) << "Arrow adapter\n" << what;
}

// 6,000 queries in all (each answered six ways), over tables of every
// column kind.
constexpr int kTables = 150;
constexpr int kQueries = 20;

TEST(QueryDifferential, CodecAndReadersAgreeWithAPlainFilter) {
  std::mt19937 rng(20241214);
  ScratchDir dir;
  std::size_t queries = 0, nonempty = 0, refused = 0, tails = 0;
  for (int table_no = 0; table_no < kTables; ++table_no) {
    const RandomTable t = random_table(rng);
    const Model m = model_of(t.lines);
    const std::string csv = dir.write("t.csv", t.text);
    for (bool bloom : {false, true}) {
      // zstd blocks and a stored stream table keep the many small encodes
      // quick; what is compared does not depend on the back-end.
      QueryableColumnar codec(",", t.row_group, bloom, t.quoted);
      codec.set_block_backend("zstd");
      const EncodeResult encoded = codec.encode(csv);
      ASSERT_EQ(QueryableColumnar().decode(encoded.streams), t.text) << "table " << table_no;
      tails += !bloom && encoded.stats.value("tail_rows", 0) > 0;
      const std::string container = dir.write(
          "t.qel", MAGIC + static_cast<char>(*codec_id_of("qcolumnar")) + pack(encoded.streams, 3, B_STORED).body);
      const QELReader in_memory(container);
      const RangeReader ranged(container);
      std::mt19937 query_rng(static_cast<unsigned>(table_no));  // same queries with and without bloom
      for (int q = 0; q < kQueries; ++q) {
        Where where;
        for (int n = static_cast<int>(query_rng() % 4); n > 0; --n)
          where.emplace_back(random_key(m, query_rng), random_predicate(query_rng));
        Select select;
        if (query_rng() % 2) {
          select.emplace();
          for (int n = 1 + static_cast<int>(query_rng() % 3); n > 0; --n) select->push_back(random_key(m, query_rng));
        }
        Expected expected = plain_filter(m, where, select);
        expected.other_width = m.other_width;
        const std::string what = "table " + std::to_string(table_no) + (bloom ? " (bloom)" : "") + " " +
                                 describe(where, select) + "\n" + t.text;
        ++queries;
        refused += expected.refused;
        nonempty += !expected.rows.empty();
        expect_four_answers(expected, what, [&] { return codec.query(encoded.streams, where, select); }, in_memory,
                            ranged, where, select);
        expect_catalog_and_arrow_answers(expected, what, container, in_memory, where, select);
        if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
      }
    }
  }
  // The generator must reach every outcome often, or the agreement says little.
  EXPECT_EQ(queries, static_cast<std::size_t>(kTables) * 2 * kQueries);
  EXPECT_GT(nonempty, queries / 4);
  EXPECT_GT(refused, queries / 50);
  EXPECT_LT(refused, queries / 4);
  EXPECT_GT(tails, static_cast<std::size_t>(kTables) / 4);  // rows answered from the tail
}

// ---- NDJSON of mixed layouts ---------------------------------------------------
//
// What a query sees of a JSON row (qjson documentation): a string as its
// text, any other value as written, null or a missing field as absent; a
// field named twice its last value; columns are the field names in order of
// first appearance; lines that are no JSON object are no rows. A column
// whose values (absent and empty ones aside) all read as plain integers is
// integer, as plain decimals (exponents allowed) decimal, otherwise text.

using JsonCell = std::optional<std::string>;

bool is_plain_json_decimal(const std::string& s) {
  static const std::regex form("-?(0|[1-9][0-9]*)(\\.[0-9]+)?([eE][+-]?[0-9]+)?");
  return s == "-0" || is_plain_int(s) || (std::regex_match(s, form) && s.find_first_of(".eE") != std::string::npos);
}

ColumnType json_type_of(const std::vector<std::vector<JsonCell>>& rows, std::size_t col) {
  bool any = false, all_int = true, all_dec = true;
  for (const auto& r : rows) {
    if (!r[col] || r[col]->empty()) continue;
    any = true;
    all_int = all_int && is_plain_int(*r[col]);
    all_dec = all_dec && is_plain_json_decimal(*r[col]);
  }
  return !any ? ColumnType::text : all_int ? ColumnType::integer : all_dec ? ColumnType::decimal : ColumnType::text;
}

struct JsonModel {
  std::vector<std::string> names;
  std::vector<std::vector<JsonCell>> rows;  // object lines in input order, one cell per name
  std::vector<ColumnType> types;
};

struct JsonField {
  std::string name;
  std::vector<std::string> spellings;  // key tokens that all unescape to the name
  enum Kind { small_int, decimal, text, mixed } kind;
};

// A value token as written, and what a query sees of it.
std::pair<std::string, JsonCell> json_value(JsonField::Kind kind, std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if (pick(10) == 0) return {"null", std::nullopt};
  switch (kind) {
    case JsonField::small_int: {
      const std::string t = std::to_string(pick(41) - 20);
      return {t, t};
    }
    case JsonField::decimal: {
      static const char* forms[] = {"-2.5", "7", "0.5", "2e1", "1.0", "-0", "1.25E+1", "-3"};
      const std::string t = pick(3) ? std::to_string(pick(21) - 10) + "." + std::to_string(pick(100)) : forms[pick(8)];
      return {t, t};
    }
    case JsonField::text: {
      // Always a letter first, so the column stays text.
      static const std::pair<const char*, const char*> pieces[] = {
          {"a", "a"}, {"B", "B"}, {"_", "_"}, {"0", "0"}, {"\\u00e9", "\xc3\xa9"}, {"\xc3\xa9", "\xc3\xa9"},
          {"\\/", "/"}, {"\\t", "\t"}, {"\\\"", "\""}, {"\\\\", "\\"}, {"\\ud83d\\ude00", "\xf0\x9f\x98\x80"}};
      if (pick(12) == 0) return {"\"\"", std::string()};
      std::string token = "\"", view;
      for (int n = 1 + pick(4), k = 0; k < n; ++k) {
        const auto& [written, seen] = pieces[k == 0 ? pick(2) : pick(11)];
        token += written;
        view += seen;
      }
      return {token + "\"", view};
    }
    case JsonField::mixed: {
      static const char* forms[] = {"true", "false", "[1, 2]", "{\"k\":[]}", "[]", "3", "\"x\"", "{ }"};
      const std::string t = forms[pick(8)];
      return {t, t == "\"x\"" ? JsonCell("x") : JsonCell(t)};
    }
  }
  return {"null", std::nullopt};
}

struct RandomJson {
  std::string text;
  JsonModel model;
  std::int64_t row_group;
};

RandomJson random_json(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  static const JsonField all_fields[] = {
      {"id", {"\"id\""}, JsonField::small_int},
      {"v", {"\"v\"", "\"\\u0076\""}, JsonField::decimal},
      {"name", {"\"name\""}, JsonField::text},
      {"\xc3\xa9t\xc3\xa9", {"\"\xc3\xa9t\xc3\xa9\"", "\"\\u00e9t\\u00e9\""}, JsonField::small_int},
      {"misc", {"\"misc\""}, JsonField::mixed},
  };
  // White space as it comes between tokens: none, Python's, or ragged.
  auto space = [&](int style) -> std::string {
    static const char* ragged[] = {"", " ", "\t", "  ", " \t "};
    return style == 2 ? ragged[pick(5)] : "";
  };
  RandomJson t;
  std::vector<JsonField> fields;
  for (const JsonField& f : all_fields)
    if (pick(3)) fields.push_back(f);
  if (fields.empty()) fields.push_back(all_fields[0]);
  const std::size_t nlines = 1 + rng() % 60;
  for (std::size_t i = 0; i < nlines; ++i) {
    if (pick(16) == 0) {
      static const char* not_rows[] = {"", "not json", "[1,2]", "{\"id\":", "nul", "{\"id\":01}", "{\"v\":NaN}"};
      t.text += not_rows[pick(7)];
      t.text += "\n";
      continue;
    }
    const int style = pick(3);
    std::vector<std::pair<const JsonField*, std::pair<std::string, JsonCell>>> members;
    for (const JsonField& f : fields)
      if (pick(4)) members.emplace_back(&f, json_value(f.kind, rng));
    if (pick(3) == 0) std::shuffle(members.begin(), members.end(), rng);
    if (!members.empty() && pick(16) == 0) {  // a field named twice: the later value counts
      const JsonField* f = members[rng() % members.size()].first;
      members.insert(members.begin() + static_cast<std::ptrdiff_t>(rng() % (members.size() + 1)),
                     {f, json_value(f->kind, rng)});
    }
    std::string line = space(style) + "{" + space(style);
    std::vector<std::pair<std::string, JsonCell>> row;  // name -> last value
    for (std::size_t k = 0; k < members.size(); ++k) {
      const JsonField& f = *members[k].first;
      if (k) line += space(style) + "," + (style == 1 ? " " : space(style));
      line += f.spellings[rng() % f.spellings.size()] + space(style) + ":" + (style == 1 ? " " : space(style)) +
              members[k].second.first;
      auto found = std::find_if(row.begin(), row.end(), [&](const auto& nv) { return nv.first == f.name; });
      if (found == row.end())
        row.emplace_back(f.name, members[k].second.second);
      else
        found->second = members[k].second.second;
      if (std::find(t.model.names.begin(), t.model.names.end(), f.name) == t.model.names.end())
        t.model.names.push_back(f.name);
    }
    line += space(style) + "}" + space(style);
    t.text += line + "\n";
    std::vector<JsonCell> cells(t.model.names.size(), std::nullopt);
    for (const auto& [name, cell] : row)
      cells[static_cast<std::size_t>(std::find(t.model.names.begin(), t.model.names.end(), name) -
                                     t.model.names.begin())] = cell;
    t.model.rows.push_back(std::move(cells));
  }
  for (auto& r : t.model.rows) r.resize(t.model.names.size());
  if (t.model.names.empty()) t.model.rows.clear();  // a table without fields has no rows
  for (std::size_t c = 0; c < t.model.names.size(); ++c) t.model.types.push_back(json_type_of(t.model.rows, c));
  t.row_group = 1 + static_cast<std::int64_t>(rng() % 8);
  return t;
}

std::size_t json_column_of(const JsonModel& m, const QueryValue& key) {
  return column_of_key(m.names, m.names.size(), key);
}

QueryValue json_random_key(const JsonModel& m, std::mt19937& rng) {
  const auto col = static_cast<std::int64_t>(rng() % m.names.size());
  const auto n = static_cast<std::int64_t>(m.names.size());
  switch (rng() % 4) {
    case 0: return QueryValue(col);
    case 1: return QueryValue(col - n);
    case 2: return QueryValue(std::to_string(col));
    default: return QueryValue(m.names[static_cast<std::size_t>(col)]);
  }
}

Expected json_plain_filter(const JsonModel& m, const Where& where, const Select& select) {
  Expected e;
  const auto column = [&](const QueryValue& k) { return json_column_of(m, k); };
  const auto found = predicates_of(where, column, m.types);
  if (!found) {
    e.refused = true;
    return e;
  }
  const std::vector<Predicate>& preds = *found;
  const std::vector<std::size_t> out_cols = projection_of(select, column, m.names.size());
  for (const auto& r : m.rows) {
    bool ok = true;
    for (const auto& p : preds) {
      const JsonCell& cell = r[p.col];
      // An absent cell matches ["=", null] alone, as does nothing else.
      const bool numeric = m.types[p.col] != ColumnType::text;
      if (!cell || (numeric && cell->empty()))
        ok = ok && p.eq_null;
      else
        ok = ok && matches(p, *cell, m.types[p.col]);
    }
    if (!ok) continue;
    Row row;
    for (std::size_t c : out_cols) row.push_back(r[c]);
    e.rows.push_back(std::move(row));
  }
  return e;
}

constexpr int kJsonTables = 100;

TEST(QueryDifferential, JsonLinesOfMixedLayoutsAgreeWithAPlainFilter) {
  std::mt19937 rng(20260517);
  ScratchDir dir;
  std::size_t queries = 0, nonempty = 0, refused = 0, tails = 0;
  for (int table_no = 0; table_no < kJsonTables; ++table_no) {
    const RandomJson t = random_json(rng);
    const JsonModel& m = t.model;
    const std::string src = dir.write("t.ndjson", t.text);
    QueryableJSON codec(t.row_group);
    codec.set_block_backend("zstd");
    const EncodeResult encoded = codec.encode(src);
    ASSERT_EQ(QueryableJSON().decode(encoded.streams), t.text) << "table " << table_no;
    ASSERT_EQ(codec.field_names(encoded.streams), m.names) << "table " << table_no << "\n" << t.text;
    tails += encoded.stats.value("tail_rows", 0) > 0;
    if (m.names.empty()) continue;
    const std::string container =
        dir.write("t.qel", MAGIC + static_cast<char>(*codec_id_of("qjson")) + pack(encoded.streams, 3, B_STORED).body);
    const QELReader in_memory(container);
    const RangeReader ranged(container);
    for (int q = 0; q < kQueries; ++q) {
      Where where;
      for (int n = static_cast<int>(rng() % 3); n > 0; --n) where.emplace_back(json_random_key(m, rng), random_predicate(rng));
      Select select;
      if (rng() % 2) {
        select.emplace();
        for (int n = 1 + static_cast<int>(rng() % 3); n > 0; --n) select->push_back(json_random_key(m, rng));
      }
      const Expected expected = json_plain_filter(m, where, select);
      const std::string what = "json table " + std::to_string(table_no) + " " + describe(where, select) + "\n" + t.text;
      ++queries;
      refused += expected.refused;
      nonempty += !expected.rows.empty();
      expect_four_answers(expected, what, [&] { return codec.query(encoded.streams, where, select); }, in_memory,
                          ranged, where, select);
      if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
    }
  }
  EXPECT_GT(nonempty, queries / 4);
  EXPECT_GT(refused, queries / 50);
  EXPECT_LT(refused, queries / 3);
  EXPECT_GT(tails, static_cast<std::size_t>(kJsonTables) / 10);  // rows left to the tail are answered too
}

}  // namespace
}  // namespace qel

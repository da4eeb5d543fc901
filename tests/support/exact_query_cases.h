// Small tables that show how queries went wrong when numbers were compared
// inexactly (an empty cell in a numeric column, bounds at and beyond the
// int64 edges, long decimals, exponents), each query beside the rows a plain
// filter of the source text keeps. Every reader and front end must give
// those rows.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/exact_decimal.h"

namespace qel::testing_support {

struct FaultQuery {
  std::string column;  // a name of the table's header
  bool equality = false;
  std::string lo, hi;  // an equality's value is lo; "" is an open side
};

struct FaultTable {
  std::string name;  // file stem
  std::string csv;   // a header row, then plain cells (no quotes or commas inside)
  std::vector<FaultQuery> queries;
};

inline const std::vector<FaultTable>& fault_tables() {
  static const std::vector<FaultTable> tables = {
      {"empty_cells",
       "a,b,p\n1,5,1.5\n2,,\n3,-7,-2.25\n10,20,0.5\n",
       {
           {"b", false, "-8", "6"},
           {"b", false, "", ""},
           {"b", true, "-7", ""},
           {"p", false, "-3", "1"},
           {"p", false, "", ""},
       }},
      {"int64_edges",
       "id,qi,p\n1,9223372036854775807,0.10\n2,-9223372036854775808,0.1\n3,9223372036854775806,"
       "0.1000000000000000001\n4,,1000\n",
       {
           {"qi", false, "", "-9223372036854775809"},
           {"qi", false, "", "-9223372036854775808"},
           {"qi", false, "9223372036854775806.5", ""},
           {"qi", false, "9223372036854775808", ""},
           {"qi", true, "9223372036854775807", ""},
           {"qi", false, "-1e19", "1e19"},
           {"p", true, "0.1000000000000000001", ""},
           {"p", true, "0.1", ""},
           {"p", false, "0.1", "0.1"},
           {"p", false, "1e2", ""},
           {"id", false, "1.0000000000000000001", "1.9999999999999999999"},
           {"id", false, "1e0", "2E0"},
           {"id", true, "3.0", ""},
       }},
      {"long_decimals",
       "v,n\n123456789012345678.5,1\n123456789012345678.25,2\n-0.0000000000000000001,3\n0,4\n"
       "99999999999999999999.5,5\n",
       {
           {"v", false, "123456789012345678.3", ""},
           {"v", false, "", "-1e-30"},
           {"v", true, "123456789012345678.50", ""},
           {"v", false, "1e19", ""},
           {"v", false, "-0.00000000000000000001", "0"},
       }},
  };
  return tables;
}

// The query as a condition of qel sql's dialect; empty when it cannot say
// it (both sides open: there is no IS NOT NULL).
inline std::string sql_condition(const FaultQuery& q) {
  if (q.equality) return q.column + " = " + q.lo;
  if (q.lo.empty() && q.hi.empty()) return "";
  if (q.hi.empty()) return q.column + " >= " + q.lo;
  if (q.lo.empty()) return q.column + " <= " + q.hi;
  return q.column + " BETWEEN " + q.lo + " AND " + q.hi;
}

// The rows a plain filter keeps, as their CSV lines: every row after the
// header whose cell in the column holds a number within the bounds, read
// exactly.
inline std::vector<std::string> plain_filter(const FaultTable& table, const FaultQuery& q) {
  std::istringstream in(table.csv);
  std::string line;
  std::getline(in, line);
  std::size_t col = 0;
  for (std::size_t at = 0, k = 0;; ++k) {
    const std::size_t comma = line.find(',', at);
    if (line.substr(at, comma - at) == q.column) col = k;
    if (comma == std::string::npos) break;
    at = comma + 1;
  }
  std::vector<std::string> rows;
  while (std::getline(in, line)) {
    std::string cell;
    std::istringstream cells(line);
    for (std::size_t k = 0; k <= col; ++k) std::getline(cells, cell, ',');
    if (cell.empty()) continue;
    const Decimal v = *decimal_of(cell);
    auto within = [&](const std::string& bound, int side) {
      if (bound.empty()) return true;
      const std::optional<int> c = compare(v, *decimal_of(bound));
      return c && (*c == 0 || *c == side);
    };
    if (q.equality ? within(q.lo, 0) : within(q.lo, 1) && within(q.hi, -1)) rows.push_back(line);
  }
  return rows;
}

}  // namespace qel::testing_support

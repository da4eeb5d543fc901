// Fuzz target for the restricted SQL dialect: the input is a query. Parsing
// must give a query or a QELError, never a crash, and a parsed query written
// back in the dialect must parse to the same query. Every query that parses
// also runs on a small container (integer, decimal and text columns, empty
// cells, row groups of two rows): it must give rows of the selected width
// or a qel error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/errors.h"
#include "common/file_io.h"
#include "container/compress.h"
#include "query_tools/sql/qel_sql.h"
#include "query_tools/sql/sql_query.h"

namespace {

using qel::sql::ColumnRef;
using qel::sql::Condition;
using qel::sql::Literal;
using qel::sql::Op;
using qel::sql::Query;

std::string quoted(const std::string& text, char quote) {
  std::string out(1, quote);
  for (char c : text) {
    out += c;
    if (c == quote) out += quote;
  }
  return out + quote;
}

std::string column_text(const ColumnRef& c) { return c.quoted ? quoted(c.text, '"') : c.text; }
std::string literal_text(const Literal& l) { return l.number ? l.text : quoted(l.text, '\''); }

// The query in the dialect, one blank between tokens.
std::string query_text(const Query& q) {
  std::string out = "SELECT ";
  if (!q.select) {
    out += "*";
  } else {
    for (std::size_t i = 0; i < q.select->size(); ++i) out += (i ? " , " : "") + column_text((*q.select)[i]);
  }
  static const char* const ops[] = {"=", "!=", "<", "<=", ">", ">="};
  for (std::size_t i = 0; i < q.where.size(); ++i) {
    const Condition& c = q.where[i];
    out += (i ? " AND " : " WHERE ") + column_text(c.column);
    if (c.op == Op::Between)
      out += " BETWEEN " + literal_text(c.value) + " AND " + literal_text(c.upper);
    else
      out += std::string(" ") + ops[static_cast<int>(c.op)] + " " + literal_text(c.value);
  }
  return out;
}

bool same_column(const ColumnRef& a, const ColumnRef& b) { return a.text == b.text && a.quoted == b.quoted; }
bool same_literal(const Literal& a, const Literal& b) { return a.text == b.text && a.number == b.number; }

bool same_query(const Query& a, const Query& b) {
  if (a.select.has_value() != b.select.has_value() || a.where.size() != b.where.size()) return false;
  if (a.select) {
    if (a.select->size() != b.select->size()) return false;
    for (std::size_t i = 0; i < a.select->size(); ++i)
      if (!same_column((*a.select)[i], (*b.select)[i])) return false;
  }
  for (std::size_t i = 0; i < a.where.size(); ++i) {
    const Condition &x = a.where[i], &y = b.where[i];
    if (!same_column(x.column, y.column) || x.op != y.op || !same_literal(x.value, y.value)) return false;
    if (x.op == Op::Between && !same_literal(x.upper, y.upper)) return false;
  }
  return true;
}

// The container every parsed query runs on, made once by the codec itself.
const std::string& container() {
  static const qel::TempDir dir("qel-fuzz-");
  static const std::string path = [] {
    const std::string csv = dir.path() + "/t.csv", qel_path = dir.path() + "/t.qel";
    qel::write_file_atomic(csv,
                           "c0,price,name,odd name\n1,2.5,apple,x\n2,3.75,banana,y\n3,1.25,cherry,\n"
                           "4,10,date,z\n5,,elder,x\n-6,0.5,\"f,ig\",y\n7,2.5,grape,\"\"\"q\"\n");
    qel::CompressOptions options;
    options.quiet = true;
    options.keep_queryable = true;
    options.row_group = 2;
    qel::compress("qcolumnar", csv, qel_path, options);
    return qel_path;
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  Query parsed;
  try {
    parsed = qel::sql::parse_query(text);
  } catch (const qel::QELError&) {
    return 0;
  }
  if (!same_query(qel::sql::parse_query(query_text(parsed)), parsed)) std::abort();
  try {
    const qel::sql::SqlResult r = qel::sql::run_sql(container(), text);
    for (const qel::Row& row : r.result.rows)
      if (parsed.select && row.size() != parsed.select->size()) std::abort();
  } catch (const qel::Error&) {
  }
  return 0;
}

// Planning and running one restricted SQL query on one container.
#include "query_tools/sql/qel_sql.h"

#include <map>

#include "cli/deferred_output.h"
#include "cli/query_command.h"
#include "codecs/queryable/cell_values.h"
#include "codecs/queryable/exact_number.h"
#include "codecs/queryable/queryable_format.h"
#include "common/checked_standard_output.h"
#include "common/errors.h"
#include "common/printed_forms.h"
#include "query_tools/sql/sql_query.h"

namespace qel::sql {
namespace {

// A literal read the way the column compares: a number for a numeric column
// (parsed as the codec parses bounds), the text itself for a text column.
struct Value {
  std::string text;  // handed to the reader as the bound
  std::optional<ExactNumber> number;  // numeric columns
};

Value value_for(const Literal& lit, int coltype, const std::string& column) {
  Value v;
  v.text = lit.text;
  if (coltype == T_TEXT) return v;
  v.number = ExactNumber::parse(lit.text);
  if (!v.number)
    throw QELError("sql: " + repr_text(lit.text) + " is not a number, and column " + repr_text(column) +
                   " is numeric");
  return v;
}

// -1, 0, 1 (numbers by exact value, texts bytewise).
int compare(const Value& a, const Value& b) {
  if (a.number) return a.number->compare(*b.number).value_or(0);
  return a.text < b.text ? -1 : a.text == b.text ? 0 : 1;
}

// One condition as it is checked on a row's cell.
struct Check {
  std::size_t col = 0;
  Op op = Op::Eq;
  Value value, upper;
  int coltype = T_TEXT;

  bool holds(const Cell& cell) const {
    // An absent cell, or an empty one in a numeric column, satisfies no
    // comparison.
    if (!cell) return false;
    Value v;
    v.text = *cell;
    if (coltype != T_TEXT) {
      if (coltype == T_INT) {
        auto i = parse_int64_cell(*cell);
        if (!i) return false;
        v.number = ExactNumber::of_int(*i);
      } else {
        v.number = ExactNumber::parse(*cell);
        if (!v.number) return false;
      }
      // Not-a-number compares with nothing.
      if (!v.number->compare(*value.number)) return false;
      if (op == Op::Between && !v.number->compare(*upper.number)) return false;
    }
    const int c = compare(v, value);
    switch (op) {
      case Op::Eq: return c == 0;
      case Op::Ne: return c != 0;
      case Op::Lt: return c < 0;
      case Op::Le: return c <= 0;
      case Op::Gt: return c > 0;
      case Op::Ge: return c >= 0;
      case Op::Between: return c >= 0 && compare(v, upper) <= 0;
    }
    return false;
  }
};

}  // namespace

class QueryPlan {
 public:
  QueryPlan(const Query& q, const RangeReader& reader) : reader_(reader) {
    std::map<std::size_t, std::vector<Check>> by_column;
    std::vector<std::size_t> order;  // columns in the order of their first condition
    for (const Condition& c : q.where) {
      const std::size_t col = resolve(c.column);
      const int type = reader_.coltype(static_cast<std::int64_t>(col));
      Check check{col, c.op, value_for(c.value, type, c.column.text), {}, type};
      if (c.op == Op::Between) check.upper = value_for(c.upper, type, c.column.text);
      if (!by_column.count(col)) order.push_back(col);
      by_column[col].push_back(std::move(check));
    }
    for (std::size_t col : order) plan_column(col, by_column[col]);
    if (q.select) {
      select_.emplace();
      for (const ColumnRef& ref : *q.select) select_->push_back(resolve(ref));
    }
    // Where each column sits in a fetched row: the selection first, then the
    // columns read only to check rows on.
    std::size_t next = select_ ? select_->size() : 0;
    if (select_)
      for (std::size_t i = select_->size(); i-- > 0;) position_[(*select_)[i]] = i;
    for (const Check& k : checks_) {
      if (!select_) {
        position_[k.col] = k.col;
      } else if (!position_.count(k.col)) {
        position_[k.col] = next++;
        extra_.push_back(k.col);
      }
    }
  }

  const Where& predicates() const { return where_; }

  // The columns to read (absent: all of them).
  Select fetched() const {
    if (!select_) return std::nullopt;
    std::vector<QueryValue> cols;
    for (std::size_t c : *select_) cols.emplace_back(static_cast<std::int64_t>(c));
    for (std::size_t c : extra_) cols.emplace_back(static_cast<std::int64_t>(c));
    return cols;
  }

  bool keeps(const Row& row) const {
    for (const Check& k : checks_)
      if (!k.holds(row[position_.at(k.col)])) return false;
    return true;
  }

  std::size_t selected_width(std::size_t row_width) const { return select_ ? select_->size() : row_width; }

  // The selected columns by index, in the select list's order.
  std::vector<std::size_t> selected_columns() const {
    if (select_) return *select_;
    std::vector<std::size_t> all(reader_.meta().ncols);
    for (std::size_t c = 0; c < all.size(); ++c) all[c] = c;
    return all;
  }

 private:
  std::size_t resolve(const ColumnRef& ref) const {
    std::int64_t index = -1;
    if (ref.quoted) {
      if (const auto at = reader_.name_position(ref.text)) index = *at;
    } else {
      try {
        index = reader_.resolve(ref.text);
      } catch (const KeyLookup&) {
      }
    }
    if (index < 0 || static_cast<std::uint64_t>(index) >= reader_.meta().ncols)
      throw QELError("sql: unknown column " + repr_text(ref.text));
    return static_cast<std::size_t>(index);
  }

  // One predicate per column for the reader: the tightest inclusive range
  // its conditions allow ("=" alone stays "=", so bloom filters apply). The
  // column's conditions are checked on the rows too unless that range says
  // exactly what they say.
  void plan_column(std::size_t col, const std::vector<Check>& checks) {
    std::optional<Value> lo, hi;
    bool exact = true;
    auto raise_lo = [&](const Value& v) {
      if (!lo || compare(v, *lo) > 0) lo = v;
    };
    auto lower_hi = [&](const Value& v) {
      if (!hi || compare(v, *hi) < 0) hi = v;
    };
    for (const Check& k : checks) {
      switch (k.op) {
        case Op::Eq: raise_lo(k.value), lower_hi(k.value); break;
        case Op::Ge: raise_lo(k.value); break;
        case Op::Le: lower_hi(k.value); break;
        case Op::Gt: raise_lo(k.value), exact = false; break;
        case Op::Lt: lower_hi(k.value), exact = false; break;
        case Op::Ne: exact = false; break;
        case Op::Between: raise_lo(k.value), lower_hi(k.upper); break;
      }
    }
    const bool equality = checks.size() == 1 && checks[0].op == Op::Eq;
    // In a range the reader takes an empty text as an open side.
    if (!equality && ((lo && !lo->number && lo->text.empty()) || (hi && !hi->number && hi->text.empty())))
      exact = false;
    if (equality)
      where_.emplace_back(QueryValue(static_cast<std::int64_t>(col)), QueryValue::array({"=", lo->text}));
    else if (lo || hi)
      where_.emplace_back(QueryValue(static_cast<std::int64_t>(col)),
                          QueryValue::array({lo ? QueryValue(lo->text) : QueryValue(nullptr),
                                             hi ? QueryValue(hi->text) : QueryValue(nullptr)}));
    if (!exact) checks_.insert(checks_.end(), checks.begin(), checks.end());
  }

  const RangeReader& reader_;
  Where where_;
  std::vector<Check> checks_;  // run on every row the reader returns
  std::optional<std::vector<std::size_t>> select_;
  std::vector<std::size_t> extra_;  // read only to check rows on
  std::map<std::size_t, std::size_t> position_;
};

SqlRun::SqlRun(const std::string& path, const std::string& query) {
  const Query parsed = parse_query(query);  // a rejected query reads nothing
  reader_ = std::make_unique<RangeReader>(path);
  plan_ = std::make_unique<QueryPlan>(parsed, *reader_);
  // Named from the columns the plan resolved, never from the query's text:
  // a column picked by position or by a quoted name carries the name it
  // has in the container.
  const std::vector<std::string> names = reader_->column_names().value_or(std::vector<std::string>{});
  for (std::size_t c : plan_->selected_columns())
    column_names_.push_back(c < names.size() ? names[c] : "c" + std::to_string(c));
}

SqlRun::~SqlRun() = default;

Stats SqlRun::each(const RowSink& sink) {
  const QueryPlan& plan = *plan_;
  std::uint64_t matched = 0;
  const RowSink kept = [&](Row&& row) {
    if (!plan.keeps(row)) return;
    row.resize(plan.selected_width(row.size()));
    ++matched;
    sink(std::move(row));
  };
  Stats stats = reader_->scan(plan.predicates(), plan.fetched(), kept).stats;
  stats["matched"] = matched;
  return stats;
}

SqlResult run_sql(const std::string& path, const std::string& query) {
  SqlRun run(path, query);
  SqlResult out;
  out.result.stats = run.each([&](Row&& row) { out.result.rows.push_back(std::move(row)); });
  out.column_names = run.column_names();
  out.reader = run.take_reader();
  return out;
}

int sql_main(const std::vector<std::string>& argv, std::ostream& out, std::ostream& err) {
  if (argv.size() != 3) throw WrongType("usage: qel_sql CONTAINER QUERY");
  SqlRun run(argv[1], argv[2]);
  cli::DeferredOutput rows;
  std::string line;
  const Stats stats = run.each([&](Row&& row) {
    line = cli::row_text(row);
    line += '\n';
    rows.append(line);
  });
  rows.write_to(out);
  out.flush();
  // Rows that standard output refused end the run here, before the
  // statistics line.
  check_standard_output();
  err << cli::query_stats_line(stats) << std::endl;
  return 0;
}

}  // namespace qel::sql

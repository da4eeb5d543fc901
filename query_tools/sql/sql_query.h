// The restricted SQL dialect of `qel sql` and of the query endpoint: one
// read-only query over the one container it is run on, nothing else.
//
//   SELECT * | column [, column]...
//     [WHERE condition [AND condition]...]
//   condition: column (= | == | != | <> | < | <= | > | >=) literal
//            | column BETWEEN literal AND literal
//   column:    a name (letters, digits, "_"; not starting with a digit),
//              cN for column N, or "any name" in double quotes ("" for ")
//   literal:   a number (sign, fraction, exponent) or 'text' ('' for ')
//
// Keywords in any letter case. There is no FROM (the container is given),
// no other statement, no function and no ";": anything outside the grammar
// is refused with QELError naming what was found and where.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace qel::sql {

struct ColumnRef {
  std::string text;     // as written, without the quotes of a quoted name
  bool quoted = false;  // a quoted name is always a name, never cN
};

struct Literal {
  std::string text;     // the number as written, or the text's content
  bool number = false;
};

enum class Op { Eq, Ne, Lt, Le, Gt, Ge, Between };

struct Condition {
  ColumnRef column;
  Op op = Op::Eq;
  Literal value;
  Literal upper;  // BETWEEN only
};

struct Query {
  std::optional<std::vector<ColumnRef>> select;  // absent for *
  std::vector<Condition> where;                  // all must hold
};

Query parse_query(const std::string& text);

}  // namespace qel::sql

// The body of POST /api/query read into what the readers take: the address
// or local path, the predicates, the column selection and the row limit.
//
// Predicate keys that are a run of digits after any leading "-" become
// column positions ("-2" the integer -2, "--2" an error); other keys stay
// names. A condition is a JSON array: ["=", v] is an equality on v, any
// other array is a range passed on in its order (normally [low, high] with
// null for an open end). A later key naming the same reference replaces the
// earlier condition in the earlier key's place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "codecs/queryable/query_engine.h"

namespace qel::desktop {

inline constexpr std::int64_t kDefaultQueryRows = 1000;
inline constexpr std::int64_t kMaxQueryRows = 100000;

// The most JSON values a query's members may hold together (each condition,
// bound, selected column, array and object one): what a query is read into
// stays within a few MiB whatever its body holds (read as a whole document,
// a body of 1 MiB took some 30 times its size). Members a query does not
// read are never built.
inline constexpr std::size_t kMaxQueryValues = 8192;

struct QueryRequest {
  std::optional<std::string> url;   // present and non-empty: the remote reader is used
  std::optional<std::string> path;  // always present when there is no url
  Where where;                      // empty: no conditions
  Select select;                    // absent: every column
  std::int64_t limit = kDefaultQueryRows;  // 0 ... kMaxQueryRows
};

// Raises InvalidValue for a body that is not a JSON object or whose members
// hold more than kMaxQueryValues values, WrongType for a
// member of the wrong type (a condition that is not an array included),
// InvalidValue for an empty condition, an equality without its value or a
// limit that is not a whole number, KeyLookup "'path'" when neither a url
// nor a path is given.
// The body is let go of once it is read.
QueryRequest read_query_request(std::string body);

// The "limit" member as a row count: a number truncated toward zero, a text
// spelling a whole number (blanks around it allowed); then at most
// kMaxQueryRows, and a negative limit counts as 0.
std::int64_t read_limit(const nlohmann::ordered_json& limit);

// A condition's key: a column position or a name.
using ConditionKey = std::variant<std::int64_t, std::string>;

// Conditions put one after another: a key put again (the same integer, or
// the same name) replaces its earlier condition in that one's place. Each
// costs about what any condition costs, however many came before: a key is
// looked up in an index (a tree: no body can be chosen to make its look-ups
// slow), never by a walk over the conditions.
class QueryConditions {
 public:
  void put(ConditionKey key, QueryValue condition);
  // The conditions put, in the order of their keys' first puts; none are
  // left here.
  Where take();

 private:
  Where where_;
  std::map<ConditionKey, std::size_t> places_;  // of each key in where_
};

// Refuses (KeyLookup "column N out of range (M columns)") any negative
// column position among the condition keys and the selection: positions
// count from 0 and only from the front.
void refuse_negative_positions(const Where& where, const Select& select, std::uint64_t ncols);

}  // namespace qel::desktop

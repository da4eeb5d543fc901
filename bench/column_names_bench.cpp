// What a column named costs the readers beside a column given by its
// position. On a generated table of --columns integer columns whose header
// names them (n0, n1, ...), with a few rows under it, one request of
// --names equality conditions (on columns 0, 1, ... in turn, each the value
// of the first row) is made by names and by positions, side by side in each
// round, through
//   the web application's POST /api/query (api_query: the in-memory reader,
//     every key resolved by name when the first is a name), and
//   the clean-room endpoint's SQL (SqlRun and its rows: the seek/range
//     reader, "nK" in double quotes beside cK), and
//   the seek/range reader's resolve alone (opened afresh, every key
//     resolved: "nK" beside the integer K).
// A name should cost what a position costs: the ratios should stay near 1
// whatever --columns (they grew with it when every name had the header
// record read and its cells decoded again). In SQL, cK is itself looked up
// among the names first (a column may be named "c5"), so both of its
// figures grew with --columns × --names.
//
// Every figure is the wall time of one request, the fastest of --rounds
// rounds. The table is written to TMPDIR and removed afterwards.
//   build/bench/column_names_bench [--columns 1000] [--names 1000] [--rounds 5]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "container/queryable_stream_compress.h"
#include "query_tools/sql/qel_sql.h"
#include "readers/range_reader.h"
#include "server/spooled_reply.h"
#include "services/desktop/api_query.h"

namespace {

using qel::bench::seconds_since;

constexpr int kRows = 20;

// The cell of row `row`, column `col`.
std::string cell(int row, std::size_t col) { return std::to_string(row * 7 + static_cast<int>(col % 1000)); }

// The table's CSV: a header naming every column, then kRows rows.
std::string table_csv(std::size_t columns) {
  std::string csv;
  for (std::size_t c = 0; c < columns; ++c) csv += (c ? ",n" : "n") + std::to_string(c);
  csv += '\n';
  for (int r = 0; r < kRows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) csv += (c ? "," : "") + cell(r, c);
    csv += '\n';
  }
  return csv;
}

// The web application's query body: `names` conditions, keyed by name or
// by position.
std::string query_body(const std::string& path, std::size_t columns, std::size_t names, bool by_name) {
  nlohmann::ordered_json where = nlohmann::ordered_json::object();
  for (std::size_t i = 0; i < names; ++i) {
    const std::size_t c = i % columns;
    where[(by_name ? "n" : "") + std::to_string(c)] = nlohmann::ordered_json::array({"=", cell(0, c)});
  }
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  body["path"] = path;
  body["where"] = std::move(where);
  return qel::json_text(body);
}

// The clean-room endpoint's query: the first column, where `names`
// conditions hold, each column by its quoted name or as cK.
std::string sql_query(std::size_t columns, std::size_t names, bool by_name) {
  std::string query = "SELECT c0 WHERE ";
  for (std::size_t i = 0; i < names; ++i) {
    const std::size_t c = i % columns;
    query += (i ? " AND " : "") + (by_name ? "\"n" + std::to_string(c) + "\"" : "c" + std::to_string(c)) + " = " +
             cell(0, c);
  }
  return query;
}

// The size of the web application's reply (its rows and the reader's
// statistics), to tell the two requests' answers apart.
std::string desktop_reply(const std::string& body) {
  qel::desktop::OperationResult result = qel::desktop::api_query(body, std::uint64_t{1} << 30, {});
  if (result.status != 200 || !result.written) {
    std::fprintf(stderr, "/api/query answered %d: %s\n", result.status, qel::json_text(result.reply).c_str());
    std::exit(1);
  }
  return std::to_string(result.written->size());
}

// The rows the SQL query matches, one line each.
std::string sql_rows(const std::string& path, const std::string& query) {
  qel::sql::SqlRun run(path, query);
  std::string rows;
  run.each([&](qel::Row&& row) {
    for (const qel::Cell& c : row) rows += (c ? *c : "") + ",";
    rows += '\n';
  });
  return rows;
}

// The positions of the keys, each resolved on a reader opened afresh.
std::string resolved(const std::string& path, std::size_t columns, std::size_t names, bool by_name) {
  const qel::RangeReader reader(path);
  std::string positions;
  for (std::size_t i = 0; i < names; ++i) {
    const std::size_t c = i % columns;
    const qel::QueryValue key = by_name ? qel::QueryValue("n" + std::to_string(c)) : qel::QueryValue(c);
    positions += std::to_string(reader.resolve(key)) + ",";
  }
  return positions;
}

struct Pair {
  const char* what;
  std::function<std::string()> by_name, by_position;
  double name_s = std::numeric_limits<double>::infinity();
  double position_s = std::numeric_limits<double>::infinity();
};

std::size_t number_arg(int argc, char** argv, const std::string& flag, std::size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == flag) return std::stoull(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; i += 2)
    if ((std::string(argv[i]) != "--columns" && std::string(argv[i]) != "--names" &&
         std::string(argv[i]) != "--rounds") ||
        i + 1 >= argc) {
      std::fprintf(stderr, "usage: column_names_bench [--columns 1000] [--names 1000] [--rounds 5]\n");
      return 2;
    }
  const std::size_t columns = std::max<std::size_t>(1, number_arg(argc, argv, "--columns", 1000));
  const std::size_t names = std::max<std::size_t>(1, number_arg(argc, argv, "--names", 1000));
  const std::size_t rounds = std::max<std::size_t>(1, number_arg(argc, argv, "--rounds", 5));

  qel::TempFile csv(".csv"), container(".qel");
  qel::write_file_atomic(csv.path(), table_csv(columns));
  std::ostringstream quiet;
  qel::compress_queryable_streaming("qcolumnar", csv.path(), container.path(), {}, quiet);
  const std::string path = container.path();
  std::printf("table: %zu columns named in its header, %d rows; %zu conditions a request\n", columns, kRows, names);

  Pair pairs[] = {
      {"/api/query (in-memory reader)", [&] { return desktop_reply(query_body(path, columns, names, true)); },
       [&] { return desktop_reply(query_body(path, columns, names, false)); }},
      {"SQL (seek/range reader)", [&] { return sql_rows(path, sql_query(columns, names, true)); },
       [&] { return sql_rows(path, sql_query(columns, names, false)); }},
      {"RangeReader::resolve", [&] { return resolved(path, columns, names, true); },
       [&] { return resolved(path, columns, names, false); }},
  };
  for (Pair& p : pairs)
    if (p.by_name() != p.by_position()) {
      std::fprintf(stderr, "%s: the answers by name and by position differ\n", p.what);
      return 1;
    }
  for (std::size_t round = 0; round < rounds; ++round)
    for (Pair& p : pairs) {
      auto t0 = std::chrono::steady_clock::now();
      p.by_name();
      p.name_s = std::min(p.name_s, seconds_since(t0));
      t0 = std::chrono::steady_clock::now();
      p.by_position();
      p.position_s = std::min(p.position_s, seconds_since(t0));
    }
  std::printf("%-32s %12s %12s %8s\n", "request", "by name", "by position", "ratio");
  for (const Pair& p : pairs)
    std::printf("%-32s %11.4fs %11.4fs %8.2f\n", p.what, p.name_s, p.position_s, p.name_s / p.position_s);
  return 0;
}

// The query operation over a reader loaded from the readers' module.
#include "cli/query_command.h"

#include <algorithm>

#include "cli/deferred_output.h"
#include "cli/extract_rows.h"
#include "cli/reader_via_module.h"
#include "common/checked_standard_output.h"
#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::cli {
namespace {

std::vector<std::string> split_all(const std::string& text, char sep) {
  std::vector<std::string> pieces;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find(sep, start);
    pieces.push_back(text.substr(start, at - start));
    if (at == std::string::npos) return pieces;
    start = at + 1;
  }
}

// A later filter on the same position replaces the earlier one in place.
void set_predicate(Where& preds, std::int64_t col, QueryValue pair) {
  for (auto& [key, value] : preds) {
    if (key.get<std::int64_t>() == col) {
      value = std::move(pair);
      return;
    }
  }
  preds.emplace_back(QueryValue(col), std::move(pair));
}

struct Filters {
  Where preds;
  Select proj;
};

Filters build_filters(const QueryReader& reader, const std::vector<std::string>& where,
                      const std::vector<std::string>& eq, const std::optional<std::string>& select) {
  Filters f;
  for (const std::string& w : where) {
    std::vector<std::string> pieces = split_all(w, ':');
    if (pieces.size() != 3)
      throw InvalidValue("--where " + repr_text(w) + ": expected COL:LO:HI (three pieces), got " +
                         std::to_string(pieces.size()));
    set_predicate(f.preds, reader.resolve(pieces[0]), QueryValue::array({pieces[1], pieces[2]}));
  }
  for (const std::string& e : eq) {
    std::size_t colon = e.find(':');
    if (colon == std::string::npos) throw InvalidValue("--eq " + repr_text(e) + ": expected COL:VALUE");
    set_predicate(f.preds, reader.resolve(e.substr(0, colon)), QueryValue::array({"=", e.substr(colon + 1)}));
  }
  if (select && !select->empty()) {
    std::vector<QueryValue> proj;
    for (const std::string& piece : split_all(*select, ',')) proj.emplace_back(reader.resolve(piece));
    f.proj = std::move(proj);
  }
  return f;
}

std::vector<std::string> extract_header(const std::vector<std::string>& names, const Select& proj,
                                        const Row* first_row) {
  if (proj && !names.empty()) {
    std::vector<std::string> header;
    const auto n = static_cast<std::int64_t>(names.size());
    for (const QueryValue& p : *proj) {
      std::int64_t at = p.get<std::int64_t>();
      if (at < 0) at += n;
      if (at < 0 || at >= n)
        throw IndexLookup("selected column " + std::to_string(p.get<std::int64_t>()) + " has no name (" +
                          std::to_string(n) + " names)");
      header.push_back(names[static_cast<std::size_t>(at)]);
    }
    return header;
  }
  if (!names.empty()) return names;
  std::vector<std::string> header;
  if (first_row)
    for (std::size_t i = 0; i < first_row->size(); ++i) header.push_back("c" + std::to_string(i));
  return header;
}

std::int64_t stat(const Stats& stats, const char* key) { return stats.at(key).get<std::int64_t>(); }

// JSON rows the codec could not store as structured rows are parsed from
// the tail region by every query; the line says so when there were any.
std::string tail_clause(const Stats& stats) {
  const auto it = stats.find("tail_scanned");
  if (it == stats.end() || it->get<std::int64_t>() == 0) return "";
  return " | scanned " + with_commas(it->get<std::int64_t>()) + " tail lines";
}

// Records a delimited table keeps but answers as no row: the line says how
// many, so none is left out unsaid.
std::string other_width_clause(const Stats& stats) {
  const std::string text = other_width_text(stats);
  return text.empty() ? text : " | " + text;
}

}  // namespace

std::string row_text(const Row& row) {
  std::string line;
  for (std::size_t i = 0; i < row.size(); ++i) {
    if (i) line += ',';
    if (row[i]) line += *row[i];
  }
  return line;
}

std::string other_width_text(const Stats& stats) {
  const auto it = stats.find("other_width_records");
  if (it == stats.end() || !it->is_number_integer() || it->get<std::int64_t>() <= 0) return "";
  return with_commas(it->get<std::int64_t>()) + " records of another width, not rows";
}

std::string other_width_note(const Stats& stats) {
  const std::string text = other_width_text(stats);
  return text.empty() ? text : "note: " + text + " (kept in the container, in no row of the table)";
}

std::string query_stats_line(const Stats& stats) {
  const std::int64_t bytes_read = stat(stats, "bytes_read");
  const std::int64_t total = stat(stats, "total_block_bytes");
  const double factor = static_cast<double>(total) / static_cast<double>(bytes_read < 1 ? 1 : bytes_read);
  return "# matched " + with_commas(stat(stats, "matched")) + " rows | scanned " +
         std::to_string(stat(stats, "groups_scanned")) + "/" + std::to_string(stat(stats, "total_groups")) +
         " row-groups (skipped " + std::to_string(stat(stats, "groups_skipped")) + ") | read " +
         with_commas(bytes_read) + "/" + with_commas(total) + " block bytes (" + fixed(factor, 0) +
         "x less I/O than full decode)" + tail_clause(stats) + other_width_clause(stats);
}

QueryResult query(const std::string& input_path, const std::optional<std::vector<std::string>>& where,
                  const std::optional<std::vector<std::string>>& eq, const std::optional<std::string>& select,
                  std::int64_t limit, const std::optional<std::string>& extract, int backend, std::ostream& out,
                  std::ostream& err) {
  std::unique_ptr<QueryReader> reader;
  try {
    reader = open_reader_via_module(input_path);
  } catch (const NotQueryable& e) {
    out.flush();
    err << "error: " << e.what() << std::endl;
    throw ExitRequest{2};
  }

  Filters filters;
  try {
    filters = build_filters(*reader, where.value_or(std::vector<std::string>{}),
                            eq.value_or(std::vector<std::string>{}), select);
  } catch (const KeyLookup& e) {
    out.flush();
    err << "error: " << repr_text(e.what()) << std::endl;
    throw ExitRequest{2};
  }

  // Rows stream from the scan: an extract writes each to its CSV as it
  // comes, and printing keeps the text of the rows it may print (all of
  // them for a negative limit, which drops rows from the end) in a deferred
  // output, which holds no more than its first part in memory. Nothing is
  // printed until the scan has finished, so a failing scan prints no row.
  QueryResult result;
  if (extract && !extract->empty()) {
    const std::vector<std::string> names = reader->column_names().value_or(std::vector<std::string>{});
    _extract_rows(
        *extract, [&](const Row* first) { return extract_header(names, filters.proj, first); },
        [&](const RowSink& sink) { result.stats = reader->scan_each(filters.preds, filters.proj, sink); }, backend, 9,
        out);
    out << "extracted " << with_commas(stat(result.stats, "matched")) << " matching rows -> " << *extract
        << "  (a new verified, queryable .qel \xE2\x80\x94 source never rehydrated)\n";
  } else {
    DeferredOutput printed;
    // For a negative limit, where each row's text starts (8 bytes each),
    // kept the same way: the cut falls at a row known only at the end.
    DeferredOutput starts;
    std::string line;
    std::int64_t count = 0;
    result.stats = reader->scan_each(filters.preds, filters.proj, [&](Row&& row) {
      if (limit < 0) {
        const std::uint64_t at = printed.size();
        starts.append(std::string_view(reinterpret_cast<const char*>(&at), sizeof at));
      }
      if (limit < 0 || count < limit) {
        line = row_text(row);
        line += '\n';
        printed.append(line);
      }
      ++count;
    });
    // The first `limit` rows; a negative limit leaves out the last -limit.
    std::uint64_t shown_bytes = printed.size();
    const std::int64_t shown = limit >= 0 ? std::min(limit, count) : std::max<std::int64_t>(count + limit, 0);
    if (shown < count && limit < 0) {
      const std::string at = starts.read(static_cast<std::uint64_t>(shown) * sizeof shown_bytes, sizeof shown_bytes);
      std::copy_n(at.data(), sizeof shown_bytes, reinterpret_cast<char*>(&shown_bytes));
    }
    printed.write_to(out, shown_bytes);
    if (count > limit)
      out << "... (" << with_commas(count) << " rows total; showing " << limit << ")\n";
  }
  out.flush();
  // Rows that standard output refused end the run here, before the
  // statistics line.
  check_standard_output();
  err << query_stats_line(result.stats) << std::endl;
  return result;
}

}  // namespace qel::cli

// Rows to a temporary RFC 4180 CSV, then through the verified compressor.
#include "cli/extract_rows.h"

#include <algorithm>

#include "common/file_io.h"
#include "common/working_file.h"
#include "container/compress.h"

namespace qel {
namespace {

void append_field(std::string& out, std::string_view field) {
  if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += field;
    return;
  }
  out += '"';
  for (char ch : field) {
    if (ch == '"') out += '"';
    out += ch;
  }
  out += '"';
}

constexpr std::size_t FLUSH_AT = 1 << 20;

}  // namespace

std::string csv_record(const std::vector<Cell>& cells) {
  std::string out;
  if (cells.size() == 1 && (!cells[0] || cells[0]->empty())) {
    out = "\"\"";
  } else {
    for (std::size_t i = 0; i < cells.size(); ++i) {
      if (i) out += ',';
      if (cells[i]) append_field(out, *cells[i]);
    }
  }
  out += "\r\n";
  return out;
}

void _extract_rows(const std::string& out_path, const std::vector<std::string>& header, const std::vector<Row>& rows,
                   int backend, int preset, std::ostream& out) {
  _extract_rows(
      out_path, [&header](const Row*) { return header; },
      [&rows](const RowSink& sink) {
        for (const Row& row : rows) sink(Row(row));
      },
      backend, preset, out);
}

void _extract_rows(const std::string& out_path, const HeaderFor& header_for, const RowProducer& produce, int backend,
                   int preset, std::ostream& out) {
  WorkingFile csv;
  {
    FileWriter writer = csv.writer();
    std::string buffer;
    bool header_written = false;
    auto write_header = [&](const Row* first) {
      std::vector<std::string> header = header_for(first);
      // The header sets the new table's width: one of another width than the
      // rows would leave every row out of the container's answers.
      if (first) {
        header.resize(std::min(header.size(), first->size()));
        for (std::size_t c = header.size(); c < first->size(); ++c) header.push_back("c" + std::to_string(c));
      }
      buffer += csv_record(std::vector<Cell>(header.begin(), header.end()));
      header_written = true;
    };
    produce([&](Row&& row) {
      if (!header_written) write_header(&row);
      buffer += csv_record(row);
      if (buffer.size() >= FLUSH_AT) {
        writer.write(buffer);
        buffer.clear();
      }
    });
    if (!header_written) write_header(nullptr);
    writer.write(buffer);
    writer.close();
  }
  CompressOptions options;
  options.preset = preset;
  options.delimiter = ",";
  // Read as it was written, so a row whose cells hold a comma, a quote or a
  // line end is a row of the new container too, and the names line written
  // first is its header whatever it holds: the container answers exactly
  // the rows extracted, named as the header says.
  options.quote_aware = true;
  options.header = TableHeader::FirstRecord;
  options.backend = backend;
  options.keep_queryable = true;
  options.label = "extracted rows";
  compress("qcolumnar", csv.path(), out_path, options, out);
}

}  // namespace qel

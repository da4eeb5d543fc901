// The records of a table input, read from a whole buffer or piecewise from a
// file (so streaming encoders hold one record at a time, not the file).
// A record is one line (without its line feed), or, when quote-aware, the
// lines joined by "\n" while the line feed falls inside a quoted field (read
// as codecs/queryable/delimited_records.h reads fields). The first record
// decides the line-ending mode: if it ends in CR LF the table is CR LF, its
// structured rows lose that CR, and a terminated record without it is left
// to the tail region.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "codecs/queryable/delimited_records.h"

namespace qel {

class RecordSource {
 public:
  // `delim` tells quoted fields from the rest when quote-aware.
  static RecordSource of_buffer(std::string_view data, bool quote_aware, char delim = ',');
  static RecordSource of_file(const std::string& path, bool quote_aware, char delim = ',');

  struct Record {
    std::string_view raw;      // the record as in the input, without its line feed
    std::string_view content;  // raw without the CR of a CR LF table (when structured)
    bool terminated = false;
    bool row_candidate = true;  // false: a CR LF table's record that lacks the CR
  };
  // Before the first record: passes over a UTF-8 byte order mark that the
  // input begins with (no part of any record) and says whether there was one.
  bool skip_byte_order_mark();
  bool byte_order_mark() const { return byte_order_mark_; }  // one was passed over
  // The next record, or false at the end of the input.
  bool next(Record& record);
  bool crlf() const { return crlf_ == 1; }
  // Bytes consumed so far (the prefix of the input the records cover).
  std::uint64_t consumed() const { return consumed_; }

 private:
  bool next_line(std::string_view& line, bool& terminated);
  void read_more();  // file mode: one more chunk into the read-ahead buffer

  std::string_view data_;
  std::size_t pos_ = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file_{nullptr, std::fclose};
  std::string path_;
  std::string buf_;  // file mode: read-ahead buffer
  std::size_t buf_pos_ = 0;
  bool eof_ = false;
  std::string joined_;  // quote-aware multi-line record
  bool quote_aware_ = false;
  QuoteTracker quotes_{','};
  int crlf_ = -1;  // unknown until the first record
  bool byte_order_mark_ = false;
  std::uint64_t consumed_ = 0;
};

}  // namespace qel

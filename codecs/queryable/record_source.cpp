// Splitting an input into records.
#include "codecs/queryable/record_source.h"

#include <cerrno>
#include <cstring>

#include "common/errors.h"
#include "common/utf8.h"

namespace qel {

namespace {
// The read-ahead grows by this much at a time; a record longer than one chunk is read over several
// chunks, the buffer growing until a line feed or the end of the file.
constexpr std::size_t READ_CHUNK = 1u << 20;
}  // namespace

RecordSource RecordSource::of_buffer(std::string_view data, bool quote_aware, char delim) {
  RecordSource s;
  s.data_ = data;
  s.quote_aware_ = quote_aware;
  s.quotes_ = QuoteTracker(delim);
  return s;
}

RecordSource RecordSource::of_file(const std::string& path, bool quote_aware, char delim) {
  RecordSource s;
  s.file_.reset(std::fopen(path.c_str(), "rb"));
  if (!s.file_) throw_os_error(errno, path);
  s.path_ = path;
  s.quote_aware_ = quote_aware;
  s.quotes_ = QuoteTracker(delim);
  return s;
}

bool RecordSource::next_line(std::string_view& line, bool& terminated) {
  if (!file_) {
    if (pos_ >= data_.size()) return false;
    const void* nl = std::memchr(data_.data() + pos_, '\n', data_.size() - pos_);
    std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - data_.data()) : data_.size();
    line = data_.substr(pos_, end - pos_);
    terminated = nl != nullptr;
    pos_ = terminated ? end + 1 : end;
    consumed_ = pos_;
    return true;
  }
  std::size_t scan_from = buf_pos_;
  for (;;) {
    const void* nl = std::memchr(buf_.data() + scan_from, '\n', buf_.size() - scan_from);
    if (nl || eof_) {
      std::size_t end = nl ? static_cast<std::size_t>(static_cast<const char*>(nl) - buf_.data()) : buf_.size();
      // At the end of the file with nothing left over, no empty record follows: "a\n" gives the
      // one record "a".
      if (!nl && end == buf_pos_) return false;
      // The view points into buf_, so it holds only until the next call, which may erase or move
      // buf_.
      line = std::string_view(buf_).substr(buf_pos_, end - buf_pos_);
      terminated = nl != nullptr;
      std::size_t next = terminated ? end + 1 : end;
      consumed_ += next - buf_pos_;
      buf_pos_ = next;
      return true;
    }
    // Drop what was handed out, then read more.
    scan_from = buf_.size() - buf_pos_;
    buf_.erase(0, buf_pos_);
    buf_pos_ = 0;
    read_more();
  }
}

void RecordSource::read_more() {
  std::size_t old = buf_.size();
  buf_.resize(old + READ_CHUNK);
  std::size_t got = std::fread(buf_.data() + old, 1, READ_CHUNK, file_.get());
  buf_.resize(old + got);
  if (got < READ_CHUNK) {
    // A short read means end of file unless the stream reports an error; errno may be 0 then, and
    // EIO stands in for it.
    if (std::ferror(file_.get())) throw_os_error(errno ? errno : EIO, path_);
    eof_ = true;
  }
}

bool RecordSource::skip_byte_order_mark() {
  const std::size_t mark = UTF8_BYTE_ORDER_MARK.size();
  // A mark counts only before any byte has been consumed.
  if (consumed_ != 0) return false;
  std::string_view ahead;
  if (file_) {
    while (!eof_ && buf_.size() - buf_pos_ < mark) read_more();
    ahead = std::string_view(buf_).substr(buf_pos_);
  } else {
    ahead = data_.substr(pos_);
  }
  if (!ahead.starts_with(UTF8_BYTE_ORDER_MARK)) return false;
  if (file_) buf_pos_ += mark;
  else pos_ += mark;
  consumed_ = mark;
  byte_order_mark_ = true;
  return true;
}

bool RecordSource::next(Record& rec) {
  std::string_view line;
  bool terminated = false;
  if (!next_line(line, terminated)) return false;
  if (quote_aware_) {
    quotes_.restart();
    quotes_.feed(line);
  }
  if (quote_aware_ && quotes_.in_quotes() && terminated) {
    // The line is copied before more lines are read, because next_line may erase or reallocate the
    // buffer it points into.
    joined_.assign(line);
    while (quotes_.in_quotes() && terminated) {
      std::string_view more;
      if (!next_line(more, terminated)) break;
      joined_ += '\n';
      joined_.append(more);
      quotes_.feed("\n");
      quotes_.feed(more);
    }
    line = joined_;
  }
  // The first record fixes the mode, e.g. "a,b\r\n" makes the table CR LF; an unterminated first
  // record makes it LF.
  if (crlf_ < 0) crlf_ = (terminated && !line.empty() && line.back() == '\r') ? 1 : 0;
  rec.raw = line;
  rec.terminated = terminated;
  rec.content = line;
  rec.row_candidate = true;
  // An unterminated last record keeps any CR it ends with and stays a row candidate.
  if (crlf_ == 1 && terminated) {
    if (!line.empty() && line.back() == '\r') {
      rec.content = line.substr(0, line.size() - 1);
    } else {
      // A CR LF table's terminated record without the CR cannot be rebuilt from its content, so it
      // is left to the tail region.
      rec.row_candidate = false;
    }
  }
  return true;
}

}  // namespace qel

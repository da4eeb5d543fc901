#include "agents/live_ingest.h"

#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "codecs/queryable/delimited_records.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/interrupts.h"
#include "common/printed_forms.h"
#include "common/same_file.h"
#include "common/scratch_files.h"
#include "common/utf8.h"
#include "common/working_file.h"

namespace qel::agents {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The lines in `bytes`, a last one without its line feed included.
std::uint64_t lines_in(std::string_view bytes) {
  if (bytes.empty()) return 0;
  return static_cast<std::uint64_t>(std::count(bytes.begin(), bytes.end(), '\n')) + (bytes.back() != '\n');
}

// Writes `bytes` into the working file from `offset` on, through the
// descriptor it holds (no new one: a seal may have failed for want of them).
void write_at(WorkingFile& file, std::string_view bytes, std::uint64_t offset) {
  while (!bytes.empty()) {
    const ssize_t n = ::pwrite(file.fd(), bytes.data(), bytes.size(), static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw_os_error(errno, file.folder());
    if (n == 0) throw_os_error(EIO, file.folder());
    bytes.remove_prefix(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
}

// Two pieces of text read as one, without joining them in memory (the batch
// may be large, and memory short when its seal failed).
class SplitText {
 public:
  SplitText(std::string_view first, std::string_view second) : first_(first), second_(second) {}

  std::uint64_t size() const { return first_.size() + second_.size(); }

  // Where a piece beginning at `from` and ending by `most` ends: after the
  // last line feed before `most`, else at `most` itself.
  std::uint64_t piece_end(std::uint64_t from, std::uint64_t most) const {
    for (std::uint64_t at = most; at > from; --at)
      if (at_index(at - 1) == '\n') return at;
    return most;
  }

  // Writes [from, to) of the text into the file from its start.
  void write_to(WorkingFile& file, std::uint64_t from, std::uint64_t to) const {
    std::uint64_t written = 0;
    if (from < first_.size()) {
      const std::string_view part = first_.substr(from, std::min<std::uint64_t>(to, first_.size()) - from);
      write_at(file, part, 0);
      written = part.size();
    }
    if (to > first_.size()) {
      const std::uint64_t start = std::max<std::uint64_t>(from, first_.size()) - first_.size();
      write_at(file, second_.substr(start, to - first_.size() - start), written);
    }
  }

 private:
  char at_index(std::uint64_t i) const { return i < first_.size() ? first_[i] : second_[i - first_.size()]; }

  std::string_view first_, second_;
};

// The table's delimiter: its segments are written with the default one.
constexpr char kTableDelimiter = ',';

// The run state shared by the reading loop and the seals.
class LiveRun {
 public:
  LiveRun(table::AppendableTable& t, const LiveOptions& o, std::ostream& out, std::ostream& err)
      : t_(t), o_(o), out_(out), err_(err), t0_(Clock::now()), t_batch_(t0_) {}

  // One whole line, its terminator included. A batch ends at a record's
  // end: a line that leaves a quoted field open (a record spanning lines)
  // keeps the batch open past its count and age, as long as that record
  // stays within the limit. `read_after` is what was read after the line and
  // not taken yet, kept with the batch should this line's seal fail.
  void take_line(std::string_view line, std::string_view read_after = {}) {
    buf_.append(line);
    ++lines_;
    // A byte order mark opening a segment is no part of its table.
    quotes_.feed(buf_.size() == line.size() ? without_byte_order_mark(line) : line);
    if (!quotes_.in_quotes()) record_start_ = buf_.size();
    else if (buf_.size() - record_start_ <= o_.open_record_limit) return;
    if (static_cast<std::int64_t>(lines_) >= o_.batch_lines) seal(read_after);
    // The age compared in seconds, never turned into a clock duration: an
    // age of inf never seals and one of -inf always does.
    else if (seconds_since(t_batch_) >= o_.batch_secs) seal(read_after);
  }

  // Bytes that join the batch without the seal tests.
  void hold(std::string_view bytes) {
    if (bytes.empty()) return;
    buf_.append(bytes);
    lines_ += lines_in(bytes);
  }

  // Appends the batch to the table. When that fails (the batch cannot be
  // written, the table refuses it, a file-size limit or a full disk stops a
  // write), the batch and `read_after`, what was read after it, are kept for
  // the user and named on `err`, then the failure goes on: nothing read is
  // ever lost unnamed.
  void seal(std::string_view read_after = {}) {
    if (lines_ == 0) return;
    nlohmann::ordered_json rec;
    {
      std::optional<WorkingFile> batch;  // no name: gone when the scope ends, unless kept below
      bool written_whole = false;
      try {
        batch.emplace();
        {
          FileWriter w = batch->writer();
          w.write(buf_);
          w.close();
        }
        written_whole = true;
        rec = t_.append_csv(batch->path());
      } catch (const std::exception&) {
        // The failure of the seal is what the run ends with, also when the
        // lines cannot be kept.
        report_kept(batch ? &*batch : nullptr, written_whole, read_after);
        throw;
      }
    }
    // Sealed: never offered to the table a second time. The next batch
    // begins a record (a record cut at the limit goes on as a new one).
    const std::uint64_t in = buf_.size();
    buf_.clear();
    lines_ = 0;
    quotes_.restart();
    record_start_ = 0;
    total_rows_ += rec.at("rows").get<std::uint64_t>();
    total_in_ += in;
    total_out_ += rec.at("bytes").get<std::uint64_t>();
    if (!o_.quiet) {
      const double dt = seconds_since(t0_);
      const double ratio = static_cast<double>(total_in_) / static_cast<double>(std::max<std::uint64_t>(total_out_, 1));
      const double rate = static_cast<double>(total_rows_) / std::max(dt, 1e-9);
      out_ << "\r  sealed seg " << id_text(rec.at("id")) << ": " << with_commas_u(total_rows_) << " rows total, "
           << with_commas_u(total_in_) << " -> " << with_commas_u(total_out_) << " B (" << fixed(ratio, 1)
           << "x), " << with_commas(static_cast<long long>(std::nearbyint(rate))) << " rows/s, queryable NOW"
           << std::endl;
    }
    t_batch_ = Clock::now();
  }

  void print_summary() {
    if (o_.quiet) return;
    const std::size_t segments = t_.manifest().at("segments").size();
    out_ << "\nstream ended: " << with_commas_u(total_rows_) << " rows in " << segments
         << " segment(s); chain verified: " << (t_.verify_chain() ? "True" : "False") << std::endl;
  }

 private:
  // Keeps the unsealed lines (the batch, then `read_after`) and says where
  // on err_, or why they could not be kept. Never throws.
  void report_kept(WorkingFile* batch, bool written_whole, std::string_view read_after) noexcept {
    try {
      const std::uint64_t lines = lines_ + lines_in(read_after);
      std::string said = "qel_live: the unsealed batch (" + with_commas_u(lines) + " lines) ";
      try {
        const std::vector<std::string> kept = keep_unsealed(batch, written_whole, read_after);
        if (kept.size() == 1) {
          said += "is kept in " + kept.front() + "\n";
        } else {
          said += "is kept in " + std::to_string(kept.size()) +
                  " files, none larger than the file-size limit lets a file grow; joined in this order they are "
                  "the batch:\n";
          for (const std::string& path : kept) said += "qel_live:   " + path + "\n";
        }
      } catch (const std::exception& e) {
        said += std::string("could not be kept: ") + e.what() + "\n";
      }
      err_ << said << std::flush;
    } catch (...) {
      // Nothing left to say it with: the failure of the seal goes on.
    }
  }

  // The unsealed lines in files of their own in the temporary folder, in
  // their order: one file where the file-size limit (RLIMIT_FSIZE) lets it
  // hold them all, else as many as it takes, each cut at a line end where
  // one lies within the limit. The batch's working file, when there is one,
  // becomes the first (it was written whole, or it is written again). All
  // or nothing: OSError when one cannot be made, none kept.
  std::vector<std::string> keep_unsealed(WorkingFile* batch, bool written_whole, std::string_view read_after) {
    const SplitText text(buf_, read_after);
    rlimit limit{};
    const std::uint64_t most = ::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                                   ? std::max<std::uint64_t>(limit.rlim_cur, 1)
                                   : std::numeric_limits<std::uint64_t>::max();
    std::vector<std::pair<std::uint64_t, std::uint64_t>> pieces;  // [from, to) of the text
    for (std::uint64_t from = 0; from < text.size();) {
      const std::uint64_t to = text.size() - from <= most ? text.size() : text.piece_end(from, from + most);
      pieces.emplace_back(from, to);
      from = to;
    }
    std::vector<std::unique_ptr<WorkingFile>> made;
    std::vector<std::string> kept;
    try {
      for (std::size_t i = 0; i < pieces.size(); ++i) {
        WorkingFile* file = i == 0 ? batch : nullptr;
        if (!file) file = made.emplace_back(std::make_unique<WorkingFile>()).get();
        if (file == batch && written_whole && pieces.size() == 1) {
          // The batch is there already: what was read after it joins it.
          write_at(*file, read_after, buf_.size());
        } else {
          if (::ftruncate(file->fd(), 0) != 0) throw_os_error(errno, file->folder());
          text.write_to(*file, pieces[i].first, pieces[i].second);
        }
        const std::string suffix =
            pieces.size() == 1 ? ".batch"
                               : "-" + std::to_string(i + 1) + "-of-" + std::to_string(pieces.size()) + ".batch";
        kept.push_back(file->keep(file->folder(), "qel-", suffix));
      }
    } catch (...) {
      for (const std::string& path : kept) ::unlink(path.c_str());
      throw;
    }
    return kept;
  }

  static std::string id_text(const nlohmann::ordered_json& id) {
    return id.is_string() ? id.get<std::string>() : id.dump();
  }

  table::AppendableTable& t_;
  const LiveOptions& o_;
  std::ostream& out_;
  std::ostream& err_;
  std::string buf_;
  std::uint64_t lines_ = 0;
  QuoteTracker quotes_{kTableDelimiter};  // whether the batch ends inside a quoted field
  std::size_t record_start_ = 0;          // where in buf_ the record still open began
  Clock::time_point t0_, t_batch_;
  std::uint64_t total_rows_ = 0, total_in_ = 0, total_out_ = 0;
};

// Reads what is there, waiting for input and for the user's interrupt
// together; 0 at the end of input, -1 once the user interrupted.
ssize_t read_some(int fd, char* data, std::size_t size) {
  pollfd waits[2] = {{fd, POLLIN, 0}, {interrupt_fd(), POLLIN, 0}};
  for (;;) {
    if (interrupt_requested()) return -1;
    if (::poll(waits, 2, -1) < 0) {
      if (errno == EINTR) continue;
      throw_os_error(errno, "<stdin>");
    }
    if (interrupt_requested()) return -1;
    ssize_t n = ::read(fd, data, size);
    if (n >= 0) return n;
    if (errno == EINTR || errno == EAGAIN) continue;
    throw_os_error(errno, "<stdin>");
  }
}

}  // namespace

std::unique_ptr<table::AppendableTable> run_live(const std::string& table_dir, const LiveOptions& options,
                                                 int input_fd, std::ostream& out, std::ostream& err) {
  // Temporary files a killed run left (a batch it was sealing) go first.
  sweep_stale_temporaries();
  auto t = std::make_unique<table::AppendableTable>(table_dir, options.row_group, table::OpenMode::create);
  // A folder no append may touch is refused before any input is taken, so
  // the producer learns it at once and no line is read in vain.
  t->check_appendable();
  // What the run prints must not land in a file of the table (`>>
  // table/segments/000001.qel`): the table would fail its checks after.
  refuse_outputs_among_inputs({}, t->files());
  LiveRun run(*t, options, out, err);
  // While lines are read, an interrupt only ends the reading (a seal under
  // way completes first); from the final seal on it ends the program again,
  // after the temporary files are removed.
  enable_graceful_interrupts();
  std::string pending;  // bytes read but not yet handed over as a whole line
  std::string chunk(1 << 16, '\0');
  while (!interrupt_requested()) {
    const ssize_t n = read_some(input_fd, chunk.data(), chunk.size());
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<std::size_t>(n));
    while (!data.empty() && !interrupt_requested()) {
      const std::size_t nl = data.find('\n');
      if (nl == std::string_view::npos) break;
      if (pending.empty()) {
        run.take_line(data.substr(0, nl + 1), data.substr(nl + 1));
      } else {
        pending.append(data.substr(0, nl + 1));
        run.take_line(pending, data.substr(nl + 1));
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
    pending.append(data);
  }
  // What was read but not handed over (a last line without a line feed, or
  // the lines after an interrupt) goes into the last batch: nothing read is
  // ever dropped.
  run.hold(pending);
  end_graceful_interrupts();
  run.seal();
  run.print_summary();
  return t;
}

}  // namespace qel::agents

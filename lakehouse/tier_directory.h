// Directory tiering: every Parquet file under a folder becomes a verified
// queryable container beside it ("x.parquet" -> "x.parquet.qel" with its
// schema sidecar), and the Parquet file is removed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel {

struct TierResult {
  std::int64_t files = 0;          // Parquet files converted, verified and removed
  std::int64_t parquet_bytes = 0;  // their sizes, read just before removal
  std::int64_t qel_bytes = 0;      // sizes of their containers (sidecars not counted)
  // parquet_bytes / qel_bytes rounded to 2 decimals (half to even on the
  // exact quotient); absent when qel_bytes is 0 (printed as the integer 0).
  std::optional<double> ratio;
  // Parquet files left beside a container of other data under their
  // container name (or one that could not be checked), both kept.
  std::vector<std::string> kept;
};

// The "*.parquet" entries under `root` at any depth that are no folders (a
// FIFO among them: the walk opens none), in walk order: a folder's own
// entries first (listing order), then each sub-folder's, depth first.
// Names beginning with "." are skipped and such folders not entered;
// symbolic links to folders are followed, but each folder (device and
// inode) is entered once, so a link cycle ends. A missing root has none.
std::vector<std::string> find_parquet_files(const std::string& root);

// Converts each file with to_qel (`row_group` passed on), reads the
// container back and compares it with the source table before removing the
// source. A file that is no regular file when its turn comes (a FIFO, a
// device) is never opened: "  !! not a regular file, not tiering: PATH",
// and the run goes on. A mismatch, or an error while reading back, keeps the Parquet file,
// removes the container and its sidecar, prints
// "  !! VERIFY FAILED, not tiering: PATH" and goes on; such files are not
// counted. A failure of the conversion itself ends the run there.
//
// Something already at "x.parquet.qel" (what a run killed before removing
// x.parquet left, or a container of older data) is judged as
// check_container_beside does (container_beside_source.h): holding
// x.parquet's table, the tiering is finished (x.parquet removed and counted,
// "  finishing an earlier tiering (its container holds this table): PATH");
// holding its CSV without a sidecar that fits, it is written again; anything
// else is never replaced: "  !! stored container does not hold this file's
// table, not tiering: PATH", both kept, the file listed in `kept`, and the run
// goes on with the other files. A file whose taken name cannot be judged (an
// error reading it) is kept alike, with "  !! cannot check the container
// already there, not tiering: PATH (why)".
//
// Before any file is read: a `root` not there, a folder that cannot be
// listed, a regular file or anything else that is no folder raises the
// system's error (require_folder_to_walk), and standard output sent to
// `root` itself is a SameFileError. Standard output sent to a file the walk
// finds is left out of the tiering with a note when it is empty or holds
// what a run prints (is_tier_printout), and refused (SameFileError, the
// file kept) when it holds anything else, as it is when sent to a container
// or sidecar the run would write or judge.
TierResult tier_dir_to_qel(const std::string& root, std::optional<std::int64_t> row_group = std::nullopt);

// Whether `head`, the start of a file, begins as what a tiering run prints
// does (an earlier run's log): the line of a container's encoding, a file's
// verdict, or the summary.
bool is_tier_printout(std::string_view head);

// "tiered N file(s): A -> B B = Rx smaller".
std::string tier_summary_line(const TierResult& result);

}  // namespace qel

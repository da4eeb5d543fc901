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
  std::int64_t parquet_bytes = 0;  // their sizes, as the files read were
  std::int64_t qel_bytes = 0;      // sizes of their containers (sidecars not counted)
  // parquet_bytes / qel_bytes rounded to 2 decimals (half to even on the
  // exact quotient); absent when qel_bytes is 0 (printed as the integer 0).
  std::optional<double> ratio;
  // Parquet files left beside a container of other data under their
  // container name (or one that could not be checked), both kept.
  std::vector<std::string> kept;
  // Parquet files that could not be tiered and were left as they are: one
  // that changed while it was tiered, one that could not be read (cut
  // short, removed, not Parquet), one whose container could not be
  // written (its name taken meanwhile, a folder that refuses it).
  std::vector<std::string> failed;
};

// The "*.parquet" entries under `root` at any depth that are no folders (a
// FIFO among them: the walk opens none), in walk order: a folder's own
// entries first (listing order), then each sub-folder's, depth first.
// Names beginning with "." are skipped and such folders not entered;
// symbolic links to folders are followed, but each folder (device and
// inode) is entered once, so a link cycle ends. A missing root has none.
std::vector<std::string> find_parquet_files(const std::string& root);

// Tiers each file in turn. The file is held (held_source.h) before anything
// reads it; its container is made from the file held, as to_qel makes it
// (`row_group` passed on), read back and compared with that file's table,
// and the file is removed only while its name is still that file, unchanged
// since it was held, and its container still the one compared ("  !! its
// container changed before it could be removed, not tiering: PATH", listed
// in `failed`, otherwise). The sizes counted are those of the files held. A file
// that is no regular file when its turn comes (a FIFO, a device) is never
// opened: "  !! not a regular file, not tiering: PATH", and the run goes
// on. The container's sidecar takes its name only once the container has
// passed (ContainerMadeHere): a gateway serving the folder meanwhile serves
// the Parquet file. A mismatch, or a read-back that refuses the container,
// keeps the Parquet file, removes the container, prints
// "  !! VERIFY FAILED, not tiering: PATH" and goes on; such files are not
// counted. A file that changed since it was held (replaced, written to, cut
// short, grown, removed) is kept as it is, with
// "  !! changed while it was tiered, not tiering: PATH (it was replaced by
// another file)", and listed in `failed`: a later run tiers what is there
// then. Any other failure of one file (one that cannot be read, cut short
// as a copy still running leaves it, removed before its turn, a container
// name taken meanwhile, a folder that refuses the container) is
// "  !! FAILED, not tiering: PATH (Kind: message)", the file listed in
// `failed`, and the run goes on. Whatever keeps a file takes the container
// and sidecar this run made for it with it, never one it did not make. A
// failure of the machine ends the run there, the error passing out (what
// this run made for that file removed first): no memory, no room or quota
// left, a file-size limit, no descriptors or threads, an I/O error, a
// read-only file system (is_machine_failure). One met while a container is
// checked, this run's or one found at the name, is no verdict on it: the
// run ends so too, a container found there kept as it is.
//
// Something already at "x.parquet.qel" (what a run killed before removing
// x.parquet left, or a container of older data) is judged as
// check_container_beside does (container_beside_source.h): holding
// x.parquet's table, the tiering is finished (x.parquet removed and counted
// while it is still the file compared and the container, held from before
// it is judged, still the one judged; the container kept either way,
// "  finishing an earlier tiering (its container holds this table): PATH");
// holding its CSV without a sidecar that fits, it is written again (held
// from before it is judged and removed only while it is still that file:
// one that changed meanwhile is kept, "  !! stored container changed while
// it was checked, not tiering: PATH (it ...)", the file listed in `kept`);
// anything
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

// A source's container beside it (SOURCE + ".qel"), as every tiering of
// Parquet files makes and judges it, so they all do alike. One found there
// already: what it holds decides whether a run may finish the tiering, write
// it again, or must leave it alone (a run killed between making the
// container and removing its source leaves one; so does a source that came
// back under a tiered name). One a run makes: from the very file the run
// holds, compared with that file's table, and gone again unless kept.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <arrow/table.h>

#include "common/held_source.h"

namespace qel {

enum class ContainerBeside {
  // Reads back through its sidecar as the source's very table: the tiering
  // is done but for removing the source.
  holds_source_table,
  // Encodes exactly the source table's CSV while its sidecar is missing or
  // does not fit it (a run killed before the sidecar was written): it holds
  // nothing the source does not, so it may be written again.
  holds_source_csv,
  // Anything else (another table, not a container, not a regular file): it
  // may be the only copy of other data, so it is never replaced, and the
  // source is not tiered.
  other_data,
};

// Whether the container reads back through its sidecar (from_qel_table,
// which checks the sidecar against the container) as `table`, compared
// value for value (same_table_values). A read-back that refuses the
// container is no match; a failure of the machine on the way (no memory,
// descriptors or room for the decoded text: is_machine_failure) is no
// answer at all and passes out.
bool container_holds_table(const std::string& container, const arrow::Table& table);

// What the file at `container` holds with respect to the table of the held
// file `source`, read through its descriptor: what is put at its name
// meanwhile is never read (the caller asks source.change() before it acts
// on the answer). Errors reading the source pass out, and so does a failure
// of the machine while the container is read (is_machine_failure): the
// container is then judged neither way.
ContainerBeside check_container_beside(const HeldSource& source, const std::string& container);

// Removes a container and its sidecar, ignoring either being absent.
void discard_container(const std::string& container);

// Removes a container found at a source's container name that holds
// nothing of its own (holds_source_csv) and its sidecar, while its name is
// still the file `found`, held from before it was judged, unchanged;
// otherwise keeps both and returns what became of it.
std::optional<std::string> discard_found_container(const HeldSource& found);

// The files a run made (a container and its sidecar), each with which file
// it is: removed, when they are, only while their names are still those
// files, never one put there since.
class MadeFiles {
 public:
  struct File {
    std::string path;
    dev_t device;
    ino_t inode;
    off_t size;
  };
  MadeFiles() = default;
  explicit MadeFiles(std::vector<File> files) : files_(std::move(files)) {}

  // Whether each is still at its name, of the size it was made with.
  bool intact() const;
  // Removes each that is still at its name; forgets them all.
  void discard();

 private:
  std::vector<File> files_;
};

// The container a run makes at `container` for the held file `source`: its
// table read through the held descriptor and written as to_qel writes it
// (`row_group` passed on, the summary printed naming the source's file
// name), never over a file already at the name nor one that takes it
// meanwhile (FileExists, nothing of this run's left), then read back (the
// file made, through the sidecar's text held in memory) and compared with
// that very table. Its sidecar takes its name only once the comparison
// passed (SidecarPlacement::once_checked): until then the container stands
// alone, which no reader takes for a table, so nothing that fails the
// comparison is ever served as one; a run killed meanwhile leaves a
// container without a sidecar, which the next run finds holding the
// source's CSV and writes again (holds_source_csv). What it made is removed
// again when the object goes, unless kept: an error, an interruption, a
// failed comparison or a source that changed leaves nothing of this run's
// to block a later one; each only while its name is still the file this run
// made, never one put there since. Errors reading the source, writing the
// container or its sidecar, and a failure of the machine while it is read
// back (is_machine_failure: no verdict on it) pass out, what it made
// removed.
class ContainerMadeHere {
 public:
  ContainerMadeHere(const HeldSource& source, const std::string& container, std::optional<std::int64_t> row_group);
  ContainerMadeHere(const ContainerMadeHere&) = delete;
  ContainerMadeHere& operator=(const ContainerMadeHere&) = delete;
  ~ContainerMadeHere();

  // Whether it read back as the source's table.
  bool holds_source_table() const { return holds_source_table_; }
  // Its size in bytes, as written.
  std::uint64_t bytes() const { return bytes_; }
  // Whether it and its sidecar are still the files made, at their names:
  // what a source is removed on the strength of.
  bool intact() const { return made_.intact(); }
  // Leaves it in place; returns what it made, for a caller that may yet
  // take it back (its source changed before it could be removed, say).
  MadeFiles keep() { return std::exchange(made_, MadeFiles()); }
  // Removes it (and its sidecar) now, each while its name is still the
  // file this run made.
  void discard() { made_.discard(); }

 private:
  MadeFiles made_;  // nothing once kept or removed
  std::uint64_t bytes_ = 0;
  bool holds_source_table_ = false;
};

}  // namespace qel

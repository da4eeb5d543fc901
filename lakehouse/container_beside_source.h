// A container found where tiering would write one (SOURCE + ".qel"): what it
// holds decides whether a run may finish the tiering, write it again, or must
// leave it alone. A run killed between making the container and removing its
// source leaves one; so does a source that came back under a tiered name.
// Shared by every tiering of Parquet files, so they all judge it alike.
#pragma once

#include <string>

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

// Whether the container holds the source's table: read back through its
// sidecar (from_qel_table, which checks the sidecar against the container)
// and compared value for value (same_table_values). A read-back that fails
// is no match; a source that cannot be read is an error.
bool container_holds_source_table(const std::string& source, const std::string& container);

// What the file at `container` holds with respect to the table of `source`.
// Errors reading the source pass out.
ContainerBeside check_container_beside(const std::string& source, const std::string& container);

// Removes a container and its sidecar, ignoring either being absent.
void discard_container(const std::string& container);

}  // namespace qel

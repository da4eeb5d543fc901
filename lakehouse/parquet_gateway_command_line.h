// The parquet_gateway command line: "serve ROOT" runs the cold-tier gateway
// until SIGINT or SIGTERM, "tier ROOT" converts every Parquet file under a
// folder into a verified container.
#pragma once

#include <string>
#include <vector>

namespace qel {

// Takes the whole argument vector (program name first). Exit status: 0
// after tier, and after serve was interrupted and stopped; 1 a failure
// (reported on standard error: the gateway cannot bind or make its cache
// folder, or have a thread or a descriptor for a connection it needs to
// serve (said before its address: http_server.h), or refuses a cache
// folder another user owns or may write in (the folders it made for it
// removed again), a failure of the machine ends tier (no memory, no room on
// the disk, an I/O error), or tier kept Parquet files beside containers
// that do not hold their tables or could not tier some files (changed while
// tiered, unreadable, cut short, removed): the summary first, then one error
// line for each of the two; before any work, tier given a root that is no folder it can
// list (a regular file, a FIFO, a device, a path not there), and tier whose
// standard output is sent to the root, to a Parquet file under it that is
// not its own earlier log, or to a container or sidecar it would judge or
// write; standard output refusing
// what was printed, for serve found once it stopped: it serves on); 2 a
// command line it refuses.
int run_parquet_gateway(const std::vector<std::string>& words);

}  // namespace qel

// The bulk migration tool's driver: reads its command line, walks the source
// folder, runs one job per file on a thread or process pool, prints a
// progress line per finished file, a summary, a projection for a target
// volume and the failures, and optionally writes a JSON manifest.
#pragma once

#include <string>
#include <vector>

namespace qel::migrate {

// `argv` is the whole argument vector, program name first. Returns 0 after a
// run (also when files failed), 1 when no file matched (one line on standard
// output), 2 after a usage error; other failures travel to the caller as
// errors: a destination that can never be a folder or a manifest whose
// folder is missing (both before any work, OSError naming the path given), a
// manifest or standard output that is the source, a file under it other
// than the run's own earlier manifest or log, or a container the run writes
// (SameFileError, before any work), a manifest that cannot be written, and
// workers the system would not start (an OSError with the system's errno,
// "[Errno 11] Resource temporarily unavailable (could start only 2 of 4
// workers; the lines above say what they did)", raised once every file's
// line, the summary and the manifest are written: the workers that started
// took every file; with none, each file is listed as failed). A
// worker count below 1, a negative --project-tb or a --timeout of 0 or less
// is a usage error. A job
// still running after --timeout seconds is stopped and recorded as
// "timeout >Ns" (see run_pool and _encode_one).
int run_migration(const std::vector<std::string>& argv);

// 0 -> "0.0 B", 1024 -> "1.0 KB", ... up to TB, one decimal.
std::string _human(double n);

// 42 -> "42s", 90 -> "1.5 min", 5400 -> "1.5 h", 172800 -> "2.0 days".
std::string _fmt_dur(double seconds);

}  // namespace qel::migrate

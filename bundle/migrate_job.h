// The unit of work of the bulk migration tool: which files of a source tree
// migrate (_walk), and the migration of one file into its container at the
// mirror path (_encode_one), which never fails by raising: it returns a
// record saying whether the file migrated and, if not, why.
#pragma once

#include <chrono>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "container/codec_factory.h"

namespace qel::migrate {

// The extensions migrated when none are given.
const std::vector<std::string>& DEFAULT_EXTS();

// One file to migrate. Plain values only, so a job can be handed to a worker
// process by value.
struct MigrationJob {
  std::string src;       // the source file
  std::string dst;       // the container to write
  std::string codec;     // a codec name, or "auto"
  std::string optimize;  // the automatic choice's policy: "query" or "size"
};

// The files under `src` to migrate, sorted: folders are entered top down, a
// symbolic link to a folder is neither entered nor a candidate, names ending
// in ".qel" are skipped, and with a non-empty `exts` only names whose
// lower-cased form ends with one of them are kept. Folders that cannot be
// read (a missing `src` included) contribute nothing.
std::vector<std::string> _walk(const std::string& src, const std::vector<std::string>& exts);

// Migrates one file. Success: {"src", "dst", "codec", "orig", "qel", "sec",
// "ok": true}, "orig" the size of the file held; failure: {"src", "ok":
// false, "err", "sec"}, "err" being "Kind: message", or "exit 2 (...)" when
// the verification gate refused the output. A failed job leaves no
// container of its own. The source is held (common/held_source.h) from
// before its first read, and the container kept only while the source is
// still that file, unchanged: one that changed as it was read (replaced,
// written to, grown, cut short, removed) fails with "'SRC' was replaced by
// another file while it was migrated" and the like, its container removed.
// A source that is not a regular file (a FIFO, a socket, a device; a
// link is followed) is never read: it fails with "OSError: not a regular
// file (a FIFO)" and the like. A job still going `timeout_seconds` after it
// started stops at its next step and writes nothing: timeout_record. Only an
// interruption passes through. `codecs` lets tests supply a faulty or slow
// codec.
nlohmann::ordered_json _encode_one(const MigrationJob& job, const CodecFactory& codecs = registry_codecs(),
                                   double timeout_seconds = std::numeric_limits<double>::infinity());

// The moment `seconds` after `start` (`start` itself for 0 or less); none for
// a limit too far off to matter (or not a number).
std::optional<std::chrono::steady_clock::time_point> deadline_after(std::chrono::steady_clock::time_point start,
                                                                     double seconds);

// The record of a job stopped because it ran past the timeout:
// {"src", "ok": false, "err": "timeout >600s"}, the seconds in general format.
nlohmann::ordered_json timeout_record(const std::string& src, double timeout_seconds);

// Six significant digits, exponent form below 1e-4 and from 1e6, trailing
// zeros dropped: 600.0 -> "600", 1234567.0 -> "1.23457e+06".
std::string general_format(double value);

}  // namespace qel::migrate

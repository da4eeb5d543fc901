// The verified whole-file encoder: encode, pack, decode again with a fresh
// codec and compare before anything is written; then the smaller of the
// structured and the raw container, with the integrity trailer.
#pragma once

#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <string>

#include "common/memory_budget.h"
#include "container/codec_factory.h"
#include "container/constants.h"

namespace qel {

class RawHeadStart;

struct CompressOptions {
  int preset = 9;                            // back-end level, streams and raw container
  std::optional<std::string> template_csv;   // handed to the codec
  std::optional<std::int64_t> max_lines;     // line limit for the codec's encode
  std::string delimiter = ",";               // encoder and the gate's decoder
  std::optional<bool> quote_aware;            // absent: qcolumnar decides from the input
  TableHeader header = TableHeader::Detect;  // qcolumnar: what the first record is
  std::optional<TableContinuation> continues;  // qcolumnar: the table this input carries on
  int backend = B_XZ;                        // streams and raw container
  std::optional<std::int64_t> row_group;     // queryable codecs
  bool bloom = false;
  bool quiet = false;                        // print nothing on success
  std::optional<std::string> label;          // shown in place of the input's name
  bool keep_queryable = false;               // keep a queryable encoding even when raw is smaller
  std::string block_backend = "auto";
  // The output must be a new file: an existing one (or one that appears
  // while encoding) is never replaced, FileExists instead.
  bool new_output_only = false;
  // The input is a file other programs may write while it is read (a
  // user's, as the command line names it): a regular one is then held from
  // before the encode (held_input.h), and a run that does not end with that
  // very file, unchanged since and read whole, is an OSError naming the
  // change, nothing written. Off for a file of the caller's own that nothing
  // else writes, which holding would only wait for when just written.
  bool hold_input = false;
  // The most bytes one back-end payload may decode to: decompress refuses
  // more (MAX_BACKEND_OUT). The raw container codes the whole input as one
  // payload, so it is offered only for an input within this ceiling; above
  // it the structured container is written, or nothing. Lowered by tests.
  std::uint64_t decode_ceiling = MAX_BACKEND_OUT;
  // The raw container already being coded from the input (by a caller that
  // started it before choosing the codec); taken only when it was coded from
  // exactly the encoded bytes with this back-end and preset.
  std::shared_ptr<RawHeadStart> raw_head_start;
  // Work that is still going at this moment stops at compress's next step
  // (before the encode, after it, and before the output is written) with
  // TimedOut, and nothing is written. A step under way runs to its end: a
  // codec's own work is not interrupted.
  std::optional<std::chrono::steady_clock::time_point> deadline;
};

// The raw container's body: MAGIC, RAW_ID, the back-end byte and the
// back-end's output for the whole input (trailer not included). With a
// budget, the coding waits for its estimated memory there first.
std::string raw_container(std::string_view original, int backend, int preset, MemoryBudget* budget = nullptr);

// Writes the verified container to `output_path` and returns its size,
// trailer included. A reconstruction mismatch prints the refusal line (also
// when quiet) and throws ExitRequest{2} with nothing written; any error
// leaves an existing output untouched. The gate reads the structured
// container back within its decoder's own limits, and the raw container is
// never offered past the decode ceiling, so whatever is written decompresses:
// a structured container that its decoder would refuse is a QELError. Input and output naming the same file
// are refused with SameFileError; work past `options.deadline` ends with TimedOut; an input held
// (`options.hold_input`) that changed while it was read ends with OSError (refuse_changed_input), nothing written.
std::uint64_t compress(const std::string& domain, const std::string& input_path, const std::string& output_path,
                       const CompressOptions& options = {}, std::ostream& out = std::cout,
                       const CodecFactory& codecs = registry_codecs());

}  // namespace qel

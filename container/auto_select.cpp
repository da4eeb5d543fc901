// Automatic codec choice: candidates by family, the query policy, and the
// trial bake-off on a head slice with a margin that favours queryable codecs.
#include "container/auto_select.h"

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/py_text.h"
#include "common/task_pool.h"
#include "common/working_file.h"
#include "container/backends.h"
#include "container/coding_memory.h"
#include "container/constants.h"
#include "container/detect_family.h"
#include "container/registry.h"
#include "container/stream_table.h"

namespace qel {
namespace {

constexpr std::array<std::string_view, 4> kSingleCodecFamilies = {"vcf", "jsondoc", "dicom", "embed"};
constexpr std::array<std::string_view, 2> kQueryableCodecs = {"qcolumnar", "qjson"};
constexpr std::u32string_view kSshMarker = U"sshd[";

bool is_queryable(const std::string& codec) {
  return std::find(kQueryableCodecs.begin(), kQueryableCodecs.end(), codec) != kQueryableCodecs.end();
}

std::vector<CodecChoice> candidates_of(const FamilyGuess& guess, const std::string& path) {
  if (guess.family == "ndjson") return {{"json", std::nullopt}, {"jsondoc", std::nullopt}};
  if (guess.family == "table") return {{"columnar", guess.delimiter}, {"qcolumnar", guess.delimiter}};
  std::vector<CodecChoice> list = {{"log", std::nullopt}};
  const std::u32string head = py::decode_utf8_replace(_read_head(path, DETECT_HEAD_SIZE));
  if (head.find(kSshMarker) != std::u32string::npos) list.push_back({"ssh", std::nullopt});
  return list;
}

// The choice, with the trial sizing made once the slice exists.
CodecChoice choose(const std::string& path, const std::string& optimize,
                   const std::function<TrialSizeFn(const WorkingFile& slice)>& trials_for) {
  const FamilyGuess guess = detect_family(path);
  if (std::find(kSingleCodecFamilies.begin(), kSingleCodecFamilies.end(), guess.family) !=
      kSingleCodecFamilies.end())
    return {guess.family, std::nullopt};

  const std::vector<CodecChoice> candidates = candidates_of(guess, path);
  if (optimize == "query") {
    for (std::string_view queryable : kQueryableCodecs)
      for (const auto& c : candidates)
        if (c.codec == queryable) return c;
  }
  if (candidates.size() == 1) return candidates.front();

  // The slice is removed when `slice` goes out of scope, whichever way this
  // function is left.
  const std::unique_ptr<WorkingFile> slice = _newline_slice_to_tmp(path, AUTO_SLICE);
  const TrialSizeFn trial_size = trials_for(*slice);
  struct Trial {
    std::uint64_t size;
    CodecChoice choice;
  };
  // The trials are independent and run side by side. Each one's failure
  // already comes back as an absent size; only an interruption or an exit
  // request passes, and the pool raises the first in candidate order, as
  // trying them one after another would.
  std::vector<std::function<std::optional<std::uint64_t>()>> sizing;
  for (const auto& c : candidates)
    sizing.push_back([&trial_size, &c, &slice] { return trial_size(c.codec, slice->path(), c.delimiter); });
  const std::vector<std::optional<std::uint64_t>> sizes = run_ordered(sizing);
  std::vector<Trial> trials;
  for (std::size_t i = 0; i < candidates.size(); ++i)
    if (sizes[i]) trials.push_back({*sizes[i], candidates[i]});
  if (trials.empty()) return candidates.front();

  std::sort(trials.begin(), trials.end(), [](const Trial& a, const Trial& b) {
    if (a.size != b.size) return a.size < b.size;
    return a.choice.codec < b.choice.codec;
  });
  const double limit = static_cast<double>(trials.front().size) * AUTO_QUERYABLE_MARGIN;
  for (const auto& t : trials)
    if (is_queryable(t.choice.codec) && static_cast<double>(t.size) <= limit) return t.choice;
  return trials.front().choice;
}

}  // namespace

CodecChoice auto_select(const std::string& path, const std::string& optimize) {
  // Every candidate's raw alternative is the same coding of the slice: it is
  // coded once, beside the candidates' encodes.
  std::shared_ptr<SliceRawTrial> shared_raw;
  return choose(path, optimize, [&](const WorkingFile& slice) -> TrialSizeFn {
    shared_raw = std::make_shared<SliceRawTrial>(slice.path());
    return [raw = shared_raw](const std::string& domain, const std::string& p,
                              const std::optional<std::string>& delimiter) {
      return _trial_size(domain, p, delimiter, raw.get());
    };
  });
}

CodecChoice auto_select(const std::string& path, const std::string& optimize, const TrialSizeFn& trial_size) {
  return choose(path, optimize, [&](const WorkingFile&) { return trial_size; });
}

SliceRawTrial::SliceRawTrial(const std::string& slice_path) : bytes_(read_file(slice_path)) {
  if (TaskPool::shared().threads() > 1) handle_ = TaskPool::shared().submit([this] { size_ = code(bytes_); });
}

SliceRawTrial::~SliceRawTrial() = default;  // the handle waits for the coding

std::uint64_t SliceRawTrial::code(std::string_view bytes) {
  const std::shared_ptr<MemoryBudget> budget = ambient_coding_budget();
  std::optional<MemoryBudget::Grant> grant;
  if (budget) grant.emplace(budget->acquire(backend_coding_memory(bytes.size(), B_XZ, AUTO_TRIAL_PRESET)));
  return MAGIC.size() + 2 + _backend_compress(bytes, B_XZ, AUTO_TRIAL_PRESET).size();
}

std::uint64_t SliceRawTrial::raw_size_for(std::string_view original) {
  if (original == bytes_) {
    std::lock_guard<std::mutex> lock(waiting_);  // candidates ask side by side
    try {
      handle_.wait();
    } catch (...) {
      // Coded again below, where its failure belongs to this trial.
    }
    if (size_) return *size_;
  }
  return code(original);
}

std::unique_ptr<WorkingFile> _newline_slice_to_tmp(const std::string& path, std::size_t cap) {
  std::string kept = _read_head(path, cap + AUTO_SLICE_READ_AHEAD);
  if (kept.size() > cap) {
    const std::size_t last_nl = std::string_view(kept).substr(0, cap).rfind('\n');
    kept.resize(last_nl != std::string_view::npos && last_nl > 0 ? last_nl : cap);
  }
  auto slice = std::make_unique<WorkingFile>();
  FileWriter out = slice->writer();
  out.write(kept);
  out.close();
  return slice;
}

std::optional<std::uint64_t> trial_or_absent(const std::function<std::uint64_t()>& sizing) {
  try {
    return sizing();
  } catch (const Interrupted&) {
    throw;
  } catch (const ExitRequest&) {
    throw;
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                         const std::optional<std::string>& delimiter) {
  return _trial_size(domain, path, delimiter, nullptr);
}

std::optional<std::uint64_t> _trial_size(const std::string& domain, const std::string& path,
                                         const std::optional<std::string>& delimiter, SliceRawTrial* shared_raw) {
  return trial_or_absent([&]() -> std::uint64_t {
    CodecSettings settings;
    settings.delimiter = delimiter && !delimiter->empty() ? *delimiter : ",";
    CodecPtr codec = make_codec(domain, settings);
    const EncodeResult encoded = codec->encode(path);
    const PackResult packed =
        pack(encoded.streams, AUTO_TRIAL_PRESET, B_XZ, codec->stored_streams());
    const std::uint64_t structured = MAGIC.size() + 1 + packed.body.size();
    const std::uint64_t raw =
        shared_raw ? shared_raw->raw_size_for(encoded.original) : SliceRawTrial::code(encoded.original);
    return std::min(structured, raw);
  });
}

}  // namespace qel

#include "container/bounded_decode.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/constants.h"
#include "core/entropy_coding.h"

namespace qel {

namespace {

// The most that a zstd frame's declared size reserves before any byte is
// decoded.
constexpr std::uint64_t kMaxHintedReserve = 64ULL << 20;

}  // namespace

std::string decode_within_limit(std::string_view data, int backend, const StreamLimit& limit, std::string_view name) {
  std::uint64_t ceiling = std::min(limit.ceiling, MAX_BACKEND_OUT);
  bool head_checked = !limit.check_head;
  const std::unique_ptr<StreamReach> reach = limit.reach ? limit.reach() : nullptr;
  std::optional<std::uint64_t> end;  // of what the decoder reads, once known
  std::string out;                   // the stream's bytes, none past `end`
  std::string head;                  // its first bytes, for the head check
  std::uint64_t decoded = 0;         // bytes decoded so far, surplus included
  if (backend == B_ZSTD) {
    // A declared content size is only a hint for the first reservation.
    const std::optional<std::uint64_t> declared = entropy::zstd_declared_size(data);
    if (declared) out.reserve(static_cast<std::size_t>(std::min({*declared, ceiling, kMaxHintedReserve})));
  }
  auto refuse_past_ceiling = [&] {
    throw QELError("stream " + repr_text(name) + " decodes to more than " + std::to_string(ceiling) + " bytes");
  };
  auto check_head = [&] {
    head_checked = true;
    ceiling = std::min(ceiling, limit.check_head(head));
    if (decoded > ceiling) refuse_past_ceiling();
  };
  auto keep = [&](std::string_view piece) {
    if (!head_checked) head.append(piece.substr(0, STREAM_HEAD_BYTES - head.size()));
    if (end) {
      if (out.size() < *end)
        out.append(piece.substr(0, static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), *end - out.size()))));
      return;
    }
    out.append(piece);
    if (reach && (end = reach->end_in(out)) && *end < out.size()) out.resize(static_cast<std::size_t>(*end));
  };
  // The pieces come at most 1 MiB at a time, so no more than that is held
  // past the ceiling before the stream is refused. The back-end's own
  // ceiling is left to the back-end, which refuses in its own words.
  _backend_decompress_to(data, backend, [&](std::string_view piece) {
    if (ceiling < MAX_BACKEND_OUT && piece.size() > ceiling - std::min(decoded, ceiling)) {
      const std::uint64_t room = ceiling - std::min(decoded, ceiling);
      keep(piece.substr(0, static_cast<std::size_t>(room)));
      decoded += room;
      if (!head_checked) check_head();
      refuse_past_ceiling();
    }
    keep(piece);
    decoded += piece.size();
    if (!head_checked && head.size() >= STREAM_HEAD_BYTES) check_head();
  });
  if (!head_checked) check_head();
  return out;
}

}  // namespace qel

#include "container/bounded_decode.h"

#include <algorithm>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/backends.h"
#include "container/constants.h"

namespace qel {

std::string decode_within_limit(std::string_view data, int backend, const StreamLimit& limit, std::string_view name) {
  std::uint64_t ceiling = std::min(limit.ceiling, MAX_BACKEND_OUT);
  bool head_checked = !limit.check_head;
  std::string out;
  auto refuse_past_ceiling = [&] {
    throw QELError("stream " + repr_text(name) + " decodes to more than " + std::to_string(ceiling) + " bytes");
  };
  auto check_head = [&] {
    head_checked = true;
    ceiling = std::min(ceiling, limit.check_head(std::string_view(out).substr(0, STREAM_HEAD_BYTES)));
    if (out.size() > ceiling) refuse_past_ceiling();
  };
  // The pieces come at most 1 MiB at a time, so no more than that is held
  // past the ceiling before the stream is refused.
  _backend_decompress_to(data, backend, [&](std::string_view piece) {
    if (piece.size() > ceiling - std::min<std::uint64_t>(out.size(), ceiling)) {
      out.append(piece.substr(0, static_cast<std::size_t>(ceiling - out.size())));
      if (!head_checked) check_head();
      refuse_past_ceiling();
    }
    out.append(piece);
    if (!head_checked && out.size() >= STREAM_HEAD_BYTES) check_head();
  });
  if (!head_checked) check_head();
  return out;
}

}  // namespace qel

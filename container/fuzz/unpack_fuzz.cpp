// Fuzz target: a stream table followed by the back-end decoders. Any input must
// end in a decoded mapping or one of the documented error kinds, never a crash
// or a read past the buffer, also where limits follow from other streams and
// keep only what a decoder reads. The ceiling is kept small so that hostile inputs
// cannot make the run allocate gigabytes.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/errors.h"
#include "container/backends.h"
#include "container/stream_table.h"

namespace {

// Limits of the kind a codec declares: a versioned "meta" whose second byte
// counts what "index" may hold, never more than the stored "blocks" has; a
// byte of "flags" per index byte, a text of "texts" per flag 0, and a table
// of lengths in "lengths", each read no further than that.
const qel::StreamLimits& sample_limits() {
  using Sources = std::vector<const std::string*>;
  static const qel::StreamLimits limits = [] {
    qel::StreamLimits l;
    l.cap("meta", qel::StreamLimit{1 << 16,
                                   [](std::string_view head) -> std::uint64_t {
                                     if (head.empty() || head[0] != 1) throw qel::QELError("unsupported version");
                                     return 2;
                                   }})
        .cap_by("index", "meta",
                [](std::string_view meta, const qel::StoredLength& stored) -> std::uint64_t {
                  const std::uint64_t announced = meta.size() > 1 ? static_cast<unsigned char>(meta[1]) : 0;
                  return std::min<std::uint64_t>(announced * 64, stored("blocks").value_or(1 << 16));
                })
        .limit_by("flags", {"index"},
                  [](const Sources& index, const qel::StoredLength&) {
                    return qel::StreamLimit(1 << 16, nullptr, qel::reach_bytes(index[0] ? index[0]->size() : 0));
                  })
        .limit_by("texts", {"flags"},
                  [](const Sources& flags, const qel::StoredLength&) {
                    const std::uint64_t texts = flags[0] ? qel::count_line_kinds(*flags[0]).verbatim : 0;
                    return qel::StreamLimit(1 << 16, nullptr, qel::reach_texts(texts));
                  })
        .limit_by("lengths", {}, [](const Sources&, const qel::StoredLength&) {
          return qel::StreamLimit(1 << 16, nullptr, qel::reach_counted_varints());
        });
    return l;
  }();
  return limits;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view blob(reinterpret_cast<const char*>(data), size);
  try {
    qel::unpack(blob);
  } catch (const qel::Error&) {
  }
  try {
    qel::unpack(blob, 0, sample_limits());
  } catch (const qel::Error&) {
  }
  if (size > 0) {
    try {
      qel::_backend_decompress(blob.substr(1), data[0] % 3, 1 << 24);
    } catch (const qel::QELError&) {
    }
  }
  return 0;
}

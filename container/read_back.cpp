#include "container/read_back.h"

#include "common/errors.h"
#include "container/stream_table.h"

namespace qel {

StreamMap unpack_as_decoder_reads(std::string_view blob, std::size_t pos, const Codec& decoder,
                                  const std::string& domain) {
  const StreamLimits limits = decoder.stream_limits();
  try {
    return unpack(blob, pos, limits);
  } catch (const QELError& e) {
    // Our own bytes, just packed: only a limit of the decoder refuses them.
    throw QELError("the " + domain + " encoding would not read back (" + e.what() + ")");
  }
}

}  // namespace qel

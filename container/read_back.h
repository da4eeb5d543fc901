// Reading packed streams back the way their decoder will. A verification
// gate that decodes what it is about to write must read it with the limits
// that decompress applies (the codec's small-stream ceilings), or it could
// pass a container that decompress then refuses: a file that was reported
// lossless and never reads again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/codec.h"
#include "core/stream_map.h"

namespace qel {

// The stream table at `pos` of `blob`, unpacked within `decoder`'s own
// stream limits. A stream the decoder would refuse raises QELError "the
// <domain> encoding would not read back (<reason>)"; any other error of the
// table passes unchanged.
StreamMap unpack_as_decoder_reads(std::string_view blob, std::size_t pos, const Codec& decoder,
                                  const std::string& domain);

}  // namespace qel

// Encoding one chunk of VCF lines into the codec's thirteen streams: variant
// lines go to nine fixed-column streams and a sparse genotype stream against
// the chunk's most common genotype; every other line is kept verbatim.
#pragma once

#include <string_view>
#include <vector>

#include "core/codec.h"

namespace qel::vcf {

// `lines` hold one character per input byte and no newline characters;
// `trailing_nl` says whether the text they came from ended with a newline.
// Never fails: a line that does not fit the column model is stored whole.
LinesResult encode_chunk(const std::vector<std::string_view>& lines, bool trailing_nl);

}  // namespace qel::vcf

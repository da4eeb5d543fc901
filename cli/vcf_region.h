// Cutting one genomic region out of a vcf container into a new verified vcf
// container: the source is reconstructed to a temporary file, filtered line
// by line (header lines always kept, CHROM compared exactly, POS within
// START..END inclusive) and the kept lines compressed again with the vcf
// codec.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>

#include "container/constants.h"

namespace qel {

// The parts of a "CHR:START-END" text; START and END stay digit texts so any
// length compares without overflow.
struct VcfRegion {
  std::string chrom;
  std::string start;
  std::string end;
};

// QELError "bad region '...', expected CHR:START-END" for any other text (a
// single line feed after END is accepted).
VcfRegion parse_vcf_region(const std::string& region);

// Returns the number of variant lines written (header lines not counted).
// Lines are filtered as bytes: split at LF only, a CR directly before the LF
// dropped. A bad region fails before any file is made; both temporary files
// are removed whatever happens, a verification refusal included.
std::uint64_t extract_vcf_region(const std::string& input_qel, const std::string& region, const std::string& out_qel,
                                 int backend = B_XZ, int preset = 9, std::ostream& out = std::cout);

}  // namespace qel

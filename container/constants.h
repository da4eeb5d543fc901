// The container layer's constants: magics, codec ids, back-end ids, limits.
// All are fixed when the library loads; none does any input or output.
//
// Start-up bindings: the codec framework and the codec libraries that the
// registry hands out are linked into libqel, so a missing one stops the
// library from loading. The readers' "not a queryable container" error needs
// no guarded binding here: NotQueryable is defined once in common/errors.h,
// so the kind the readers raise and the kind a handler names are the same
// type whether or not the readers' library is present.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qel {

inline constexpr std::string_view QEL_VERSION = "0.2.3";

inline const std::string MAGIC{"QEL\x02", 4};
inline const std::string MAGIC_STREAM{"QEL\x03", 4};
inline const std::string INTEG_MAGIC{"\xA1\x53\x36\x01", 4};
inline constexpr std::size_t INTEG_LEN = 4 + 32;

inline constexpr int RAW_ID = 255;
inline constexpr int BUNDLE_ID = 12;

inline constexpr int B_XZ = 0;
inline constexpr int B_ZSTD = 1;
inline constexpr int B_STORED = 2;

inline constexpr std::uint64_t MAX_BACKEND_OUT = 17179869184ULL;  // 16 GiB
inline constexpr std::size_t AUTO_SLICE = 4194304;                  // 4 MiB

// Domain name -> codec id, in the order the command line offers them.
inline const std::vector<std::pair<std::string, int>> CODEC_ID = {
    {"ssh", 0},       {"json", 1},  {"osm", 2},   {"log", 3},   {"columnar", 4}, {"vcf", 5},
    {"jsondoc", 6},   {"qcolumnar", 7}, {"qjson", 8}, {"dicom", 9}, {"embed", 10}, {"qjson2", 11},
};

inline const std::set<std::string> STREAMABLE = {"log", "columnar", "vcf", "ssh", "json"};

// Codec id of a domain; nullopt for an unknown name.
std::optional<int> codec_id_of(std::string_view domain);
// Domain of a codec id: the inverse of CODEC_ID (ids 0..11); nullopt for ids
// outside the table, so the bundle id 12 and RAW_ID have no domain.
std::optional<std::string> domain_of_id(int id);

}  // namespace qel

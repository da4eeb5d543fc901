// POST /api/compress: the uploaded bytes staged in a temporary file whose
// name ends in "_" + the upload name, the codec chosen with queryable
// layouts preferred, compressed through the verification gate into
// OUTDIR/<upload name>.qel, and a summary of the result.
#pragma once

#include <optional>
#include <string>

#include "services/desktop/desktop_config.h"

namespace qel::desktop {

// 200 with output, codec, in_bytes, out_bytes, ratio, verified, queryable;
// 422 when the gate refused (no output written); 402 with the message of a
// QELError; any other error is thrown to the handler. The staged upload is
// removed in every case; the output is written through its own temporary
// file and renamed into place, so uploads of one name never interleave.
OperationResult api_compress(const std::string& body, const std::optional<std::string>& x_filename,
                             const DesktopConfig& config);

}  // namespace qel::desktop

// The attestation report as a self-contained HTML page (inline style sheet,
// nothing fetched): verdict, table summary, one row per layer, root hash.
#pragma once

#include <string>

#include "reports/table_attestation.h"

namespace qel::reports {

// The page's fourteen lines, the last without a line feed. The folder path
// and the details (which name segment files) are HTML-escaped.
std::string attestation_page(const AttestationReport& r);

// Writes the page to `path`, replacing the file whole (never half-written).
void render(const AttestationReport& r, const std::string& path);

}  // namespace qel::reports

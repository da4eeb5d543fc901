// POST /api/page: the uploaded file (a source table or a container) turned
// into one self-contained searchable page, OUTDIR/<name>.velt.html (a final
// ".qel" of the upload name dropped), by the page builder module "qel_page",
// loaded on every call.
#pragma once

#include <optional>
#include <string>

#include "services/desktop/desktop_config.h"

namespace qel::desktop {

// The name the upload is staged under inside the private work folder: the
// upload name, except that "." and ".." (which would name the work folder
// itself or its parent) are staged as "input.bin".
std::string staged_upload_name(const std::string& upload_name);

// The page's file name: the upload name without a final ".qel" (case
// counting), then ".velt.html".
std::string page_output_name(const std::string& upload_name);

// 200 with {"output", "html_bytes", "archive_bytes", "name"}; 413 for a body
// above MAX_UPLOAD; 402 with the message of a QELError from the builder.
// Anything else is thrown to the handler (a builder that cannot be loaded,
// NotQueryable for input that is no table, a result lacking a member). The
// work folder is removed in every case.
OperationResult api_page(const std::string& body, const std::optional<std::string>& x_filename,
                         const DesktopConfig& config);

}  // namespace qel::desktop

// The self-contained page: one HTML file with the rows as JSON data, the
// archive as base64 data (offered as a download), and a small script that
// searches the rows in the browser. It fetches nothing: its content security
// policy allows no connection, no image and no script but its own (by
// hash), and every value from the data is put on the page as text, never as
// markup.
#pragma once

#include <string>

#include "query_tools/page/page_table.h"

namespace qel::page {

std::string render_page(const PageTable& table, const std::string& title, const std::string& subtitle);

}  // namespace qel::page

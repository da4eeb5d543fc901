// The entry the qel command line finds by name when it loads the module
// "qel_page" (its type is fixed in cli/read_modules.h).
#include "cli/read_modules.h"
#include "query_tools/page/qel_page.h"

extern "C" void qel_page_build(const std::string& input, const std::string& output,
                               const std::optional<std::string>& title, const std::optional<std::string>& subtitle,
                               nlohmann::ordered_json& result) {
  result = qel::page::build_page(input, output, title, subtitle);
}

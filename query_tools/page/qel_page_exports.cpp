// The entry the qel command line finds by name when it loads the module
// "qel_page" (container/module_entries.h).
#include "container/module_entries.h"
#include "query_tools/page/qel_page.h"

QEL_MODULE_ENTRY void qel_page_build(const std::string& input, const std::string& output,
                                     const std::optional<std::string>& title,
                                     const std::optional<std::string>& subtitle,
                                     const std::optional<std::string>& input_name, nlohmann::ordered_json& result) {
  result = qel::page::build_page(input, output, title, subtitle, input_name);
}

// Building and writing the page.
#include "query_tools/page/qel_page.h"

#include <exception>

#include "common/errors.h"
#include "common/printed_forms.h"
#include "container/output_target.h"
#include "query_tools/page/page_html.h"
#include "query_tools/page/page_table.h"

namespace qel::page {

nlohmann::ordered_json build_page(const std::string& input, const std::string& output,
                                  const std::optional<std::string>& title, const std::optional<std::string>& subtitle,
                                  const std::optional<std::string>& input_name) {
  // The whole input is read and checked before the output is touched, so an input that is refused
  // or damaged throws before any page is written.
  const PageTable table = read_page_table(input, input_name);
  const std::string& named = input_name.value_or(input);
  // The page's name is the last path component of the name the user gave: "/tmp/d/t.qel" gives
  // "t.qel", and a name with no slash is used whole.
  const std::size_t slash = named.find_last_of('/');
  const std::string name = slash == std::string::npos ? named : named.substr(slash + 1);
  const std::string shown_title = title.value_or(name);
  // The default subtitle counts rows and the page's headers (not named_columns); a bundle is
  // described by its entry count alone.
  const std::string shown_subtitle = subtitle.value_or(
      table.kind == "bundle" ? with_commas_u(table.row_count) + " entries in a bundle"
                             : with_commas_u(table.row_count) + " rows, " + std::to_string(table.headers.size()) +
                                   " columns");
  const std::string html = render_page(table, shown_title, shown_subtitle);
  try {
    // Only OSError is wrapped here; any other failure while writing leaves this function as it was
    // raised.
    write_output_file(output, html);
  } catch (const OSError& e) {
    // The failure it comes from goes with it (std::nested_exception): a
    // server tells its own full folder from a bad request by the errno.
    std::throw_with_nested(RuntimeFailure("cannot write the page " + repr_text(output) + ": " + e.what()));
  }
  nlohmann::ordered_json result = nlohmann::ordered_json::object();
  result["html_bytes"] = html.size();
  result["archive_bytes"] = table.archive.size();
  result["name"] = name;
  result["cols"] = table.named_columns;
  // The key is present only when some records were left out of the page's rows; callers see no key
  // rather than a zero.
  if (table.other_width_records > 0) result["other_width_records"] = table.other_width_records;
  return result;
}

}  // namespace qel::page

// Rendering of the self-contained page.
#include "query_tools/page/page_html.h"

#include "common/crypto_library.h"
#include "common/html_text.h"
#include "common/json_text.h"
#include "container/sha256.h"
#include "query_tools/page/page_script.h"

namespace qel::page {
namespace {

// The output is sized for 4 characters per 3 input bytes, rounded up, plus one spare byte, then
// cut to the length EncodeBlock returns; 5 bytes give 8 characters.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = crypto_library().EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                             reinterpret_cast<const unsigned char*>(bytes.data()),
                                             static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Base64 in lines of 76 characters (the data element stays readable).
std::string base64_lines(std::string_view bytes) {
  std::string out;
  // 57 input bytes encode to 76 characters, so every line but the last is 76 long; empty input
  // gives no lines.
  for (std::size_t at = 0; at < bytes.size(); at += 57) out += base64(bytes.substr(at, 57)) + "\n";
  return out;
}

// JSON placed inside a script element: no "<" at all, so neither "</script"
// nor "<!--" can end or bend the element.
std::string script_safe(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<')
      out += "\\u003c";
    else
      out += c;
  }
  return out;
}

const char* const STYLE = R"CSS(
body { font: 14px/1.4 system-ui, sans-serif; margin: 1.5em; color: #222; }
h1 { font-size: 1.4em; margin: 0 0 .2em; }
.sub { color: #666; margin: 0 0 1em; }
.bar { display: flex; gap: .5em; align-items: center; margin-bottom: .8em; flex-wrap: wrap; }
#search { flex: 1; min-width: 16em; padding: .4em; font-size: 1em; }
#count { color: #555; }
table { border-collapse: collapse; width: 100%; }
th, td { border: 1px solid #ddd; padding: .25em .5em; text-align: left; vertical-align: top; white-space: pre-wrap; }
th { background: #f4f4f4; position: sticky; top: 0; }
td.null { background: #fafafa; }
)CSS";

}  // namespace

std::string render_page(const PageTable& table, const std::string& title, const std::string& subtitle) {
  nlohmann::ordered_json meta = nlohmann::ordered_json::object();
  meta["kind"] = table.kind;
  meta["headers"] = table.headers;
  meta["archive_name"] = table.archive_name;
  std::string data = json_text(meta, JsonStyle::compact());
  // This relies on compact json_text ending in '}' with nothing after it; the rows text is already
  // JSON and is spliced in rather than parsed again.
  data.pop_back();  // the closing brace: the rows follow as one more member
  data += ",\"rows\":" + table.rows_json + "}";

  const std::string script = PAGE_SCRIPT;
  // The policy admits only a script whose SHA-256 matches this exact text, so the same string is
  // hashed here and inserted below; any difference would make the browser block it.
  const std::string script_hash = base64(sha256(script));
  std::string html;
  // Base64 grows the archive by about 4/3, and the extra 8192 leaves room for the fixed markup.
  html.reserve(data.size() + table.archive.size() * 4 / 3 + 8192);
  html += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; "
          "script-src 'sha256-" + script_hash + "'; img-src 'none'; connect-src 'none'; form-action 'none'; "
          "base-uri 'none'\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>" + html_escape(title) + "</title>\n<style>" + std::string(STYLE) + "</style>\n</head>\n<body>\n";
  html += "<h1>" + html_escape(title) + "</h1>\n<p class=\"sub\">" + html_escape(subtitle) + "</p>\n";
  html += "<div class=\"bar\"><input id=\"search\" type=\"search\" placeholder=\"Search\" autofocus>"
          "<select id=\"column\"><option value=\"\">all columns</option></select>"
          "<span id=\"count\"></span><button id=\"download\" type=\"button\">Download archive (" +
          html_escape(table.archive_name) + ")</button></div>\n";
  html += "<table><thead><tr id=\"head\"></tr></thead><tbody id=\"rows\"></tbody></table>\n";
  // The script reads this element's textContent, so the data is never parsed as markup.
  html += "<script type=\"application/json\" id=\"qel-data\">" + script_safe(data) + "</script>\n";
  // A non-script type keeps the browser from running the base64, and the download handler strips
  // its line breaks before decoding.
  html += "<script type=\"application/octet-stream\" id=\"qel-archive\">\n" + base64_lines(table.archive) +
          "</script>\n";
  html += "<script>" + script + "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace qel::page

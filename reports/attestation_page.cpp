/*
 * Builds the attestation page as one HTML string and writes it out. look_of turns each check's
 * optional status into a label and a colour. attestation_page folds every check into a single
 * table line, so the page has the same number of lines however many checks there are. render just
 * passes the finished page to write_output_file.
 */
#include "reports/attestation_page.h"

#include <string>
#include <vector>

#include "common/html_text.h"
#include "common/printed_forms.h"
#include "container/output_target.h"
#include "core/text_lines.h"

namespace qel::reports {
namespace {

struct StatusLook {
  const char* label;
  const char* colour;
};

// An unset status means the layer was not checked (amber), true gives green VERIFIED, and false
// gives red FAILED; the verdict below reuses the same green and red.
StatusLook look_of(const std::optional<bool>& status) {
  if (!status) return {"NOT CHECKED", "#9a6700"};
  return *status ? StatusLook{"VERIFIED", "#2da44e"} : StatusLook{"FAILED", "#cf222e"};
}

}  // namespace

std::string attestation_page(const AttestationReport& r) {
  std::string rows;
  for (const auto& c : r.checks) {
    const StatusLook look = look_of(c.status);
    // Layer and detail come from the report and are escaped, while label and colour are fixed
    // literals here and go in unescaped.
    rows += "<tr><td>" + html_escape(c.layer) + "</td><td style='color:" + look.colour + "'>" + look.label +
            "</td><td>" + html_escape(c.detail) + "</td></tr>";
  }
  // The verdict colour is spliced into the .v style rule, so the whole verdict paragraph takes it.
  const char* verdict_colour = r.verdict ? "#2da44e" : "#cf222e";
  const char* verdict_words = r.verdict ? "ALL CHECKS VERIFIED" : "VERIFICATION FAILED";
  const std::vector<std::string> lines = {
      "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>QEL attestation</title>",
      "<style>body{font:14px/1.6 system-ui,sans-serif;max-width:760px;margin:2rem auto;color:#1b2733}",
      "table{border-collapse:collapse;width:100%}td,th{border:1px solid #d4dde5;padding:.4rem .6rem;text-align:left}",
      std::string(".v{font-size:1.3rem;font-weight:700;color:") + verdict_colour + "}",
      "code{background:#f2f7fb;padding:.1rem .3rem}</style></head><body>",
      "<h1>QEL archive attestation</h1>",
      std::string("<p class=\"v\">") + verdict_words + "</p>",
      "<p><b>" + html_escape(r.dir) + "</b> \u2014 " + std::to_string(r.segments) + " segment(s), " +
          with_commas_u(r.rows) + " rows,",
      std::to_string(r.events) + " history event(s), generated " + html_escape(r.at) + " (UTC).</p>",
      "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>" + rows + "</table>",
      "<p>Root hash (segment hashes + chain head): <code>" + html_escape(r.root_hash) + "</code><br>",
      "Timestamp/sign this value externally (RFC 3161, sigstore) for third-party",
      "non-repudiation; this report is reproducible evidence, not a signature.</p>",
      "</body></html>",
  };
  return join_text_lines(lines, false);
}

void render(const AttestationReport& r, const std::string& path) { write_output_file(path, attestation_page(r)); }

}  // namespace qel::reports

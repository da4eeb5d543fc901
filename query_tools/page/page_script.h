// The page's search script: reads the rows from the data element, fills the
// table with text nodes only (never markup), filters on every keystroke, and
// turns the base64 archive into a download without any request.
#pragma once

namespace qel::page {

// The script is a function that runs at once: it parses the data element a single time, lowercases
// every cell up front (null becomes empty), and builds the header row and the column choices,
// whose option values are column indexes, with "" meaning all columns. On each input or change
// event, render scans every row: an empty needle matches all rows, and otherwise a
// case-insensitive substring must appear in the chosen column or in any column. It then rebuilds
// the body with at most 500 rows and cuts cells to 300 characters plus an ellipsis, while the
// count still reports every match. The download handler strips whitespace from the base64 text,
// decodes it into a Blob and clicks a temporary link named after archive_name. render_page hashes
// this text at run time for its policy.
inline constexpr const char* PAGE_SCRIPT = R"QELJS(
(function () {
  "use strict";
  var SHOWN = 500;
  var data = JSON.parse(document.getElementById("qel-data").textContent);
  var headers = data.headers, rows = data.rows;
  var lowered = rows.map(function (row) {
    return row.map(function (c) { return c === null ? "" : String(c).toLowerCase(); });
  });
  var search = document.getElementById("search");
  var column = document.getElementById("column");
  var count = document.getElementById("count");
  var body = document.getElementById("rows");
  var head = document.getElementById("head");

  headers.forEach(function (h, i) {
    var th = document.createElement("th");
    th.textContent = h;
    head.appendChild(th);
    var opt = document.createElement("option");
    opt.value = String(i);
    opt.textContent = h;
    column.appendChild(opt);
  });

  function cellText(c) {
    if (c === null) return "";
    var s = String(c);
    return s.length > 300 ? s.slice(0, 300) + "\u2026" : s;
  }

  function render() {
    var needle = search.value.toLowerCase();
    var col = column.value === "" ? -1 : Number(column.value);
    var matched = [];
    for (var r = 0; r < rows.length; r++) {
      var cells = lowered[r], hit = needle === "";
      for (var c = 0; !hit && c < cells.length; c++)
        if ((col < 0 || c === col) && cells[c].indexOf(needle) >= 0) hit = true;
      if (hit) matched.push(r);
    }
    while (body.firstChild) body.removeChild(body.firstChild);
    matched.slice(0, SHOWN).forEach(function (r) {
      var tr = document.createElement("tr");
      rows[r].forEach(function (c) {
        var td = document.createElement("td");
        td.textContent = cellText(c);
        if (c === null) td.className = "null";
        tr.appendChild(td);
      });
      body.appendChild(tr);
    });
    count.textContent = matched.length + " of " + rows.length + " rows" +
      (matched.length > SHOWN ? " (showing the first " + SHOWN + ")" : "");
  }

  search.addEventListener("input", render);
  column.addEventListener("change", render);

  var download = document.getElementById("download");
  download.addEventListener("click", function () {
    var b64 = document.getElementById("qel-archive").textContent.replace(/\s+/g, "");
    var bin = atob(b64), bytes = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) bytes[i] = bin.charCodeAt(i);
    var a = document.createElement("a");
    a.href = URL.createObjectURL(new Blob([bytes], { type: "application/octet-stream" }));
    a.download = data.archive_name;
    document.body.appendChild(a);
    a.click();
    a.remove();
  });
  render();
})();
)QELJS";

}  // namespace qel::page

// The page builder: what it reads from a queryable container, a source table
// and a bundle, what it refuses and how, `qel page` end to end, and the page
// itself opened offline in headless Chromium, searched, with markup in a cell
// shown as text.
#include "query_tools/page/qel_page.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>

#include "common/errors.h"
#include "container/backends.h"
#include "query_tools/page/page_table.h"
#include "readers/tests/container_fixtures.h"
#include "tests/support/run_program.h"

namespace qel::page {
namespace {

using readers_testing::make_container;
using testing_support::run_qel;
using testing_support::ScratchDir;
using testing_support::slurp_file;

// Rows 1 and 2 carry markup to show that cells are escaped rather than rendered, and row 3 carries
// a two-byte UTF-8 character so the browser test can see non-ASCII text come back intact through
// ASCII-only rows_json.
const std::string CSV =
    "id,name,note\n"
    "1,apple,<img src=x onerror=document.title='owned'>\n"
    "2,banana,</script><b>bold</b>\n"
    "3,cherry,caf\xc3\xa9\n"
    "4,date,plain\n";

using NamedFile = std::pair<std::string, std::string>;
// One text entry to be found by its contents and one binary entry; the binary string's length of
// 11 is given because it starts with a NUL byte.
const std::vector<NamedFile> BUNDLED = {
    {"notes/readme.txt", "the quick brown fox jumps over the lazy dog\n"},
    {"data.bin", std::string("\x00\x01\x02\xff binary", 11)},
};

// A bundle put together as the bundle tool writes one: each entry a whole
// container of its own, then an xz "manifest".
std::string bundle_bytes(const ScratchDir& dir, const std::vector<NamedFile>& files = BUNDLED) {
  // Each entry is compressed into the same scratch entry.qel and read back at once, before the
  // next iteration overwrites it; the manifest records each entry's name, original size, codec and
  // stored size.
  StreamMap s;
  nlohmann::ordered_json manifest = nlohmann::ordered_json::array();
  std::set<std::string> stored;
  for (std::size_t i = 0; i < files.size(); ++i) {
    stored.insert("e" + std::to_string(i));
    const std::string src = dir.write("entry" + std::to_string(i), files[i].second);
    CompressOptions o;
    o.quiet = true;
    compress("log", src, dir.file("entry.qel"), o);
    s.set("e" + std::to_string(i), slurp_file(dir.file("entry.qel")));
    manifest.push_back({{"name", files[i].first},
                        {"size", files[i].second.size()},
                        {"sha256", "0"},
                        {"codec", "log"},
                        {"qel_bytes", s.get_or_empty("e" + std::to_string(i)).size()}});
  }
  s.set("manifest", manifest.dump());
  return MAGIC + '\x0c' + pack(s, 9, B_XZ, stored).body;
}

class Page : public ::testing::Test {
 protected:
  ScratchDir dir;
};

TEST_F(Page, BuildsFromContainersSourcesAndBundles) {
  const std::string container = make_container(dir, "qcolumnar", CSV, 2, "t.qel");
  // A title is passed but no subtitle, so the page's <title> must be the given text, and the
  // subtitle takes its default.
  const nlohmann::ordered_json r = build_page(container, dir.file("t.html"), "My title", std::nullopt);
  EXPECT_EQ(r["html_bytes"], std::filesystem::file_size(dir.file("t.html")));
  // A queryable container is carried in the page byte for byte, so the archive size equals the
  // input file's size.
  EXPECT_EQ(r["archive_bytes"], std::filesystem::file_size(container));
  EXPECT_EQ(r["name"], "t.qel");
  EXPECT_EQ(r["cols"], nlohmann::ordered_json({"id", "name", "note"}));
  const std::string html = slurp_file(dir.file("t.html"));
  EXPECT_NE(html.find("<title>My title</title>"), std::string::npos);
  // Cells never appear as markup: every "<" of the data is escaped.
  EXPECT_EQ(html.find("<img"), std::string::npos);
  EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  EXPECT_EQ(html.find("http://"), std::string::npos);
  EXPECT_EQ(html.find("https://"), std::string::npos);

  const std::string src = dir.write("t.csv", CSV);
  // A CSV is first made into a container, so it reports a nonzero archive and the same column
  // names as the container built from the same text.
  const nlohmann::ordered_json s = build_page(src, dir.file("s.html"));
  EXPECT_EQ(s["cols"], r["cols"]);
  EXPECT_GT(s["archive_bytes"].get<std::uint64_t>(), 0u);

  dir.write("e.ndjson", "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n");
  // NDJSON keys become the column names in the order they first appear.
  EXPECT_EQ(build_page(dir.file("e.ndjson"), dir.file("e.html"))["cols"], nlohmann::ordered_json({"a", "b"}));

  const std::string bundle = dir.write("b.qelb", bundle_bytes(dir));
  const nlohmann::ordered_json b = build_page(bundle, dir.file("b.html"));
  // A bundle has no named columns, and its archive is the bundle file itself.
  EXPECT_EQ(b["cols"], nlohmann::ordered_json::array());
  EXPECT_EQ(b["archive_bytes"], std::filesystem::file_size(bundle));

  // Entry texts: a binary entry has none; a long one is kept up to the limit,
  // cut before a character the limit would split.
  const std::string long_text = std::string(ENTRY_TEXT_LIMIT - 1, 'a') + "\xc3\xa9 and more";
  const std::string big = dir.write("big.qelb", bundle_bytes(dir, {BUNDLED[1], {"long.txt", long_text}}));
  const PageTable t = read_page_table(big);
  EXPECT_EQ(t.kind, "bundle");
  const auto rows = nlohmann::json::parse(t.rows_json);
  ASSERT_EQ(rows.size(), 2u);
  // The rows follow the manifest's order: row 0 is data.bin, and its fourth cell (the text) is
  // null because the entry is binary.
  EXPECT_TRUE(rows[0][3].is_null());
  EXPECT_EQ(rows[1][0], "long.txt");
  EXPECT_EQ(rows[1][3], std::string(ENTRY_TEXT_LIMIT - 1, 'a'));
}

TEST_F(Page, Refusals) {
  // Not tabular data: NotQueryable.
  dir.write("app.log", "Dec 10 06:55:46 host sshd[1]: started\nDec 10 06:55:47 host sshd[1]: stopped\n");
  dir.write("blob.bin", std::string("\x00\x01\x02\x03\xff\xfe", 6));
  for (const char* name : {"app.log", "blob.bin"})
    EXPECT_THROW(build_page(dir.file(name), dir.file("x.html")), NotQueryable) << name;
  CompressOptions o;
  o.quiet = true;
  compress("log", dir.file("app.log"), dir.file("log.qel"), o);
  // A well-formed container whose codec is not queryable is refused as not tabular, never as
  // damaged.
  EXPECT_THROW(build_page(dir.file("log.qel"), dir.file("x.html")), NotQueryable);
  // A damaged container: QELError.
  dir.write("bad.qel", MAGIC + '\x07' + std::string("\x03\x04meta\x02\x7f", 8));
  EXPECT_THROW(build_page(dir.file("bad.qel"), dir.file("x.html")), QELError);
  // A page that cannot be written: RuntimeFailure.
  const std::string container = make_container(dir, "qcolumnar", CSV, 2, "t.qel");
  // A missing output folder gives RuntimeFailure, and no earlier failed call in this test left
  // x.html behind.
  EXPECT_THROW(build_page(container, dir.file("no/such/folder/x.html")), RuntimeFailure);
  EXPECT_FALSE(std::filesystem::exists(dir.file("x.html")));
  // A missing input raises the file system's error unwrapped.
  EXPECT_THROW(build_page(dir.file("missing.csv"), dir.file("x.html")), OSError);
}

TEST_F(Page, QelPageCommand) {
  dir.write("t.csv", CSV);
  // With no output argument, the command names the page after the input, so t.csv becomes
  // t.velt.html in the same folder.
  const auto csv = run_qel({"page", "t.csv"}, dir.path());
  ASSERT_EQ(csv.status, 0) << csv.err;
  const std::string size = std::to_string(std::filesystem::file_size(dir.file("t.velt.html")));
  EXPECT_EQ(csv.out.rfind("velt-database HTML written: t.velt.html (", 0), 0u) << csv.out;
  EXPECT_NE(csv.out.find(" B self-contained; 3 named cols)\n"), std::string::npos) << csv.out;

  dir.write("b.qelb", bundle_bytes(dir));
  const auto bundle = run_qel({"page", "b.qelb"}, dir.path());
  ASSERT_EQ(bundle.status, 0) << bundle.err;
  EXPECT_NE(bundle.out.find("velt-database HTML written: b.velt.html ("), std::string::npos) << bundle.out;
  // For a bundle the count of named columns prints as "?", not 0.
  EXPECT_NE(bundle.out.find(" B self-contained; ? named cols)\n"), std::string::npos) << bundle.out;

  dir.write("app.log", "Dec 10 06:55:46 host sshd[1]: started\n");
  const auto log = run_qel({"page", "app.log"}, dir.path());
  // Status 3 marks input that cannot be searched, and no page file may exist afterwards.
  EXPECT_EQ(log.status, 3);
  EXPECT_EQ(log.err.rfind("error: app.log can't be searched", 0), 0u) << log.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("app.velt.html")));

  dir.write("bad.bin", MAGIC + '\x07' + std::string("\x03\x04meta\x02\x7f", 8));
  const auto bad = run_qel({"page", "bad.bin"}, dir.path());
  // A damaged container gives status 1 with the error's type named in the message.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err.rfind("error: QELError: ", 0), 0u) << bad.err;

  // A page the system will not let be written says nothing of the input:
  // status 1 with the reason, never 3, the status of a file that cannot be
  // searched.
  const auto full = run_qel({"page", "t.csv", "/dev/full"}, dir.path());
  // Writing to /dev/full fails with ENOSPC, and the message joins the quoted output path with the
  // nested OSError's own text.
  EXPECT_EQ(full.status, 1) << full.err;
  EXPECT_EQ(full.err, "error: cannot write the page '/dev/full': [Errno 28] No space left on device: '/dev/full'\n");
}

// The page in a real browser, offline.
class PageInBrowser : public Page {
 protected:
  testing_support::ProgramResult open(const std::string& page, const std::vector<std::string>& args) {
    // The module folder is put into this process's environment before the check script is started;
    // the script's own path and the page are its first arguments, and any search arguments follow.
    const std::string modules = std::string(QEL_TEST_SOURCE_DIR) + "/.deps/node/node_modules";
    ::setenv("QEL_NODE_MODULES", modules.c_str(), 1);
    std::vector<std::string> argv{"/usr/bin/env", "node", std::string(QEL_TEST_SOURCE_DIR) + "/query_tools/page/tests/page_check.js",
                                  page};
    argv.insert(argv.end(), args.begin(), args.end());
    return testing_support::run_program(argv);
  }
};

TEST_F(PageInBrowser, SearchesOfflineAndShowsMarkupAsText) {
  // The browser check depends on playwright-core being installed under the source tree, so the
  // test fails early with a hint when it is absent.
  ASSERT_TRUE(std::filesystem::exists(std::string(QEL_TEST_SOURCE_DIR) + "/.deps/node/node_modules/playwright-core"))
      << "playwright-core is missing: run scripts/bootstrap";
  const std::string src = dir.write("t.csv", CSV);
  const nlohmann::ordered_json built = build_page(src, dir.file("t.html"));

  // With no search arguments, every row is shown; the script prints what it saw as one JSON
  // object.
  const auto all = open(dir.file("t.html"), {});
  ASSERT_EQ(all.status, 0) << all.err;
  const auto seen = nlohmann::json::parse(all.out);
  EXPECT_EQ(seen["title"], "t.csv");
  EXPECT_EQ(seen["count"], "4 of 4 rows");
  EXPECT_EQ(seen["header"], nlohmann::json({"id", "name", "note"}));
  EXPECT_EQ(seen["rows"][2], nlohmann::json({"3", "cherry", "caf\xc3\xa9"}));
  // No network requests and no page errors, so the page works offline.
  EXPECT_EQ(seen["requests"], nlohmann::json::array());
  EXPECT_EQ(seen["errors"], nlohmann::json::array());
  // The download is named after the container built from the CSV, not after the CSV itself.
  EXPECT_EQ(seen["download_name"], "t.qel");
  EXPECT_EQ(seen["download_bytes"], built["archive_bytes"]);

  // The uppercase term matches the lowercase "onerror" in the data, so the search ignores case.
  const auto found = open(dir.file("t.html"), {"ONERROR"});
  ASSERT_EQ(found.status, 0) << found.err;
  const auto hit = nlohmann::json::parse(found.out);
  EXPECT_EQ(hit["count"], "1 of 4 rows");
  EXPECT_EQ(hit["rows"], nlohmann::json({{"1", "apple", "<img src=x onerror=document.title='owned'>"}}));
  // No img element was created and the title is unchanged, so the markup was shown only as text.
  EXPECT_EQ(hit["imgs"], 0);
  EXPECT_EQ(hit["title"], "t.csv");  // the handler never ran

  // Search within one column only.
  const auto in_name = open(dir.file("t.html"), {"b", "1"});
  ASSERT_EQ(in_name.status, 0) << in_name.err;
  EXPECT_EQ(nlohmann::json::parse(in_name.out)["rows"], nlohmann::json({{"2", "banana", "</script><b>bold</b>"}}));

  // A bundle page finds an entry by the text inside it.
  dir.write("b.qelb", bundle_bytes(dir));
  build_page(dir.file("b.qelb"), dir.file("b.html"));
  // "lazy dog" appears only inside readme.txt, so the match comes from an entry's text cell, not
  // from its name.
  const auto fox = open(dir.file("b.html"), {"lazy dog"});
  ASSERT_EQ(fox.status, 0) << fox.err;
  const auto entries = nlohmann::json::parse(fox.out);
  EXPECT_EQ(entries["count"], "1 of 2 rows");
  EXPECT_EQ(entries["rows"][0][0], "notes/readme.txt");
}

}  // namespace
}  // namespace qel::page

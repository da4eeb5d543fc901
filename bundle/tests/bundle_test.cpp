// The bundle tool: the container layout and manifest it writes, its four
// subcommands and their lines, the qel hand-offs, and bundles crafted to
// write outside the output folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "bundle/bundle_create.h"
#include "bundle/bundle_read.h"
#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/py_text.h"
#include "container/compress.h"
#include "container/backends.h"
#include "container/bounded_decode.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "container/sha256.h"
#include "container/stream_table.h"
#include "core/varint.h"
#include "common/printed_forms.h"
#include "tests/support/killed_runs.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::bundle {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using testing_support::ProgramResult;
using testing_support::run_program;
using testing_support::ScratchDir;

// A 44-byte CSV, so its size prints without a thousands separator.
const std::string kCsv = "id,name,score\n1,ann,3.5\n2,bob,4.0\n3,cy,2.25\n";
// 300 lines of 39 bytes each, 11,700 bytes in all, with seconds cycling through 10..59 and the
// worker number through 0..6; it is big enough that its sizes print with commas.
const std::string kLog = [] {
  std::string s;
  for (int i = 0; i < 300; ++i) s += "2024-01-02T03:04:" + std::to_string(10 + i % 50) + " INFO worker " + std::to_string(i % 7) + " done\n";
  return s;
}();

// Runs qel_bundle (or qel) with its own temporary folder, so a test can see
// that nothing is left behind there.
struct Tool {
  // Given to the child as TMPDIR, so entry_count() == 0 afterwards shows that the program removed
  // every temporary file it made.
  ScratchDir tmp;
  ProgramResult run(const std::string& program, const std::vector<std::string>& args, const std::string& cwd) const {
    // Started through /usr/bin/env so that TMPDIR is set for the child alone; the program is taken
    // from QEL_TEST_BINARY_DIR/bin.
    std::vector<std::string> argv{"/usr/bin/env", "TMPDIR=" + tmp.path(),
                                  std::string(QEL_TEST_BINARY_DIR) + "/bin/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_program(argv, cwd);
  }
  ProgramResult bundle(const std::vector<std::string>& args, const std::string& cwd) const {
    return run("qel_bundle", args, cwd);
  }
};

// The inner container of `bytes`, as compress writes it.
std::string inner_container(const std::string& bytes) {
  // Writes the bytes to in.log, compresses them quietly with the log codec and returns the whole
  // container file, ready to be used as an entry stream.
  ScratchDir dir;
  const std::string in = dir.write("in.log", bytes);
  CompressOptions quiet;
  quiet.quiet = true;
  compress("log", in, dir.file("in.qel"), quiet);
  return read_file(dir.file("in.qel"));
}

// How many files a folder holds, in its sub-folders too.
std::size_t regular_files_below(const std::string& folder) {
  std::size_t files = 0;
  // is_regular_file() adds 1 for a file and 0 for anything else.
  for (const auto& e : fs::recursive_directory_iterator(folder)) files += e.is_regular_file();
  return files;
}

// A bundle put together by hand from (name, bytes) entries.
std::string crafted_bundle(const std::vector<std::pair<std::string, std::string>>& entries,
                           const std::function<void(json&, StreamMap&)>& tamper = nullptr) {
  // Entry i becomes stream "e<i>", holding the inner container of its bytes, and manifest record
  // i. None of create's path checks apply, so names such as "../x" get through.
  StreamMap streams;
  json manifest = json::array();
  // The entry stream names, passed as pack's last argument; the manifest stream is not among them.
  std::set<std::string> stored;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string inner = inner_container(entries[i].second);
    streams.set("e" + std::to_string(i), inner);
    stored.insert("e" + std::to_string(i));
    json r;
    r["name"] = entries[i].first;
    r["size"] = entries[i].second.size();
    r["sha256"] = to_hex(sha256(entries[i].second));
    r["codec"] = "log";
    r["qel_bytes"] = inner.size();
    manifest.push_back(r);
  }
  // tamper runs after the records and streams are built but before the manifest is turned into
  // text, so an altered record is what gets written; the manifest stream is set after it.
  if (tamper) tamper(manifest, streams);
  streams.set("manifest", json_text(manifest));
  // MAGIC's four bytes plus the byte 0x0C form the five-byte head that the tests skip with
  // unpack(file, 5).
  return MAGIC + "\x0C" + pack(streams, 9, B_XZ, stored).body;
}

TEST(BundleLayout, EntriesAreTheInnerContainersAndTheManifestDescribesThem) {
  ScratchDir dir;
  dir.write("a.csv", kCsv);
  fs::create_directory(dir.file("d\xC3\xA9j\xC3\xA0"));
  dir.write("d\xC3\xA9j\xC3\xA0/b.log", kLog);
  Tool tool;
  // The second input sits in a folder whose name has non-ASCII bytes, so the test can check the
  // manifest's escapes and the printed name.
  ProgramResult r = tool.bundle({"create", "b.qelb", "a.csv", "d\xC3\xA9j\xC3\xA0/b.log"}, dir.path());
  ASSERT_EQ(r.status, 0) << r.err;

  const std::string file = read_file(dir.file("b.qelb"));
  EXPECT_EQ(file.substr(0, 5), MAGIC + "\x0C");
  // The file ends with the xz footer magic, as the last stream, the manifest, is stored with the
  // B_XZ backend.
  EXPECT_EQ(file.substr(file.size() - 2), "YZ");
  StreamMap streams = unpack(file, 5);
  // Three streams: one per input, in command-line order, then the manifest last.
  ASSERT_EQ(streams.size(), 3u);
  EXPECT_EQ(streams.entries()[0].first, "e0");
  EXPECT_EQ(streams.entries()[1].first, "e1");
  EXPECT_EQ(streams.entries()[2].first, "manifest");

  const std::string manifest = *streams.find("manifest");
  const json records = json::parse(manifest);
  ASSERT_EQ(records.size(), 2u);
  const std::vector<std::string> datas{kCsv, kLog};
  for (std::size_t i = 0; i < 2; ++i) {
    const std::string& inner = *streams.find("e" + std::to_string(i));
    EXPECT_EQ(inner.substr(0, 4), MAGIC);
    EXPECT_EQ(records[i]["qel_bytes"].get<std::size_t>(), inner.size());
    // An inner container's last 36 bytes are the 32-byte SHA-256 of the original followed by
    // INTEG_MAGIC.
    EXPECT_EQ(inner.substr(inner.size() - 36), sha256(datas[i]) + INTEG_MAGIC);
    EXPECT_EQ(records[i]["sha256"], to_hex(sha256(datas[i])));
    EXPECT_EQ(records[i]["size"].get<std::size_t>(), datas[i].size());
  }
  // Default JSON text: ", " and ": ", members in order, ASCII escapes.
  EXPECT_EQ(manifest.rfind("[{\"name\": \"a.csv\", \"size\": ", 0), 0u) << manifest;
  EXPECT_NE(manifest.find("{\"name\": \"d\\u00e9j\\u00e0/b.log\", \"size\": " + std::to_string(kLog.size()) +
                          ", \"sha256\": \""),
            std::string::npos);
  EXPECT_EQ(records[0]["codec"], "qcolumnar");  // the query preference, kept queryable

  // Entry lines print the name as it is; the summary gives the totals.
  std::istringstream lines(r.out);
  std::string line;
  std::getline(lines, line);
  // kCsv is 44 bytes, so std::to_string gives the same text as with_commas here.
  EXPECT_EQ(line, "  + a.csv: " + std::to_string(kCsv.size()) + " -> " +
                      with_commas(records[0]["qel_bytes"].get<long long>()) + " B (qcolumnar)");
  std::getline(lines, line);
  EXPECT_EQ(line.rfind("  + d\xC3\xA9j\xC3\xA0/b.log: " + with_commas(kLog.size()) + " -> ", 0), 0u) << line;
  std::getline(lines, line);
  // The totals add the inputs (44 + 11,700 = 11,744) and compare them with the whole bundle file's
  // size.
  EXPECT_EQ(line, "bundle: 2 entries, " + with_commas(kCsv.size() + kLog.size()) + " -> " +
                      with_commas(file.size()) + " B");
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

TEST(BundleLayout, EmptyBundle) {
  ScratchDir dir;
  std::ostringstream out;
  // With no inputs, create returns no names but still writes a bundle whose only stream is the
  // manifest "[]".
  EXPECT_TRUE(create(dir.file("e.qelb"), {}, false, out).empty());
  EXPECT_EQ(out.str(), "bundle: 0 entries, 0 -> " + std::to_string(file_size(dir.file("e.qelb"))) + " B\n");
  StreamMap streams = unpack(read_file(dir.file("e.qelb")), 5);
  ASSERT_EQ(streams.size(), 1u);
  EXPECT_EQ(*streams.find("manifest"), "[]");
  EXPECT_TRUE(list_entries(dir.file("e.qelb")).empty());
  // extract makes the output folder even when there is nothing to write into it.
  EXPECT_TRUE(extract(dir.file("e.qelb"), dir.file("out"), std::nullopt, false, out).empty());
  EXPECT_TRUE(fs::is_directory(dir.file("out")));
  EXPECT_EQ(verify(dir.file("e.qelb"), out), std::make_pair(true, std::string("0 entries byte-exact")));
}

TEST(BundleNames, RelativeToTheWorkingDirectoryOrTheBareName) {
  const std::string cwd = fs::current_path().string();
  const std::string parent = fs::current_path().parent_path().string();
  const struct {
    std::string path, name;
  } cases[] = {
      {"./data/a.csv", "data/a.csv"},
      {cwd + "/data/a.csv", "data/a.csv"},
      {"data//./x/../a.csv", "data/a.csv"},
      {"../x/y.csv", "y.csv"},
      {parent + "/elsewhere/y.csv", "y.csv"},
      {"..cache/a.csv", "..cache/a.csv"},
  };
  // Inside the working directory, the path is kept relative to it after normalizing; outside it,
  // only the file name is kept. "..cache" is a folder name, not a step up.
  for (const auto& c : cases) EXPECT_EQ(entry_name(c.path), c.name) << c.path;
}

// A name is kept byte for byte, whatever of it is not UTF-8: the manifest
// writes such bytes as \udc80..\udcff, and every reader maps them back when it
// makes a path, selects an entry by name or prints a name.
TEST(BundleNames, EveryReaderWritesTheFileOfTheNameBundled) {
  const struct {
    std::string name;    // the file's path below the working directory
    std::string stored;  // the name in the manifest's text
  } cases[] = {
      {"plain.csv", "plain.csv"},
      {"caf\xC3\xA9.csv", "caf\\u00e9.csv"},
      {"bad\xFF\xFE.csv", "bad\\udcff\\udcfe.csv"},
      {"lone\x80.log", "lone\\udc80.log"},
      {"d\xC3\xA9j\xFF/m\xE2\x82\xAC\xE2\x82.csv", "d\\u00e9j\\udcff/m\\u20ac\\udce2\\udc82.csv"},
  };
  // Each case gets different content, so an entry written under another case's name would show.
  const auto content = [](std::size_t i) { return "id,v\n" + std::to_string(i) + ",x\n"; };
  ScratchDir dir;
  Tool tool;
  std::vector<std::string> create_args{"create", "b.qelb"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Makes the parent folders of the nested name in the last case.
    fs::create_directories(fs::path(dir.file(cases[i].name)).parent_path());
    dir.write(cases[i].name, content(i));
    create_args.push_back(cases[i].name);
  }
  const ProgramResult created = tool.bundle(create_args, dir.path());
  ASSERT_EQ(created.status, 0) << created.err;
  // The raw manifest text, so the escapes themselves can be compared.
  const std::string manifest = *unpack(read_file(dir.file("b.qelb")), 5).find("manifest");
  const ProgramResult list = tool.bundle({"list", "b.qelb"}, dir.path());
  const ProgramResult all = tool.bundle({"extract", "b.qelb", "-C", "out"}, dir.path());
  const ProgramResult decompressed = tool.run("qel", {"decompress", "b.qelb", "whole"}, dir.path());
  const ProgramResult verified = tool.bundle({"verify", "b.qelb"}, dir.path());
  // All four readers must succeed on these names before their outputs are compared.
  for (const ProgramResult* r : {&list, &all, &decompressed, &verified}) EXPECT_EQ(r->status, 0) << r->err;
  EXPECT_NE(verified.out.find("\nOK: 5 entries byte-exact\n"), std::string::npos) << verified.out;
  std::vector<std::string> listed;
  std::istringstream list_lines(list.out);
  for (std::string line; std::getline(list_lines, line);) listed.push_back(line);
  // list prints exactly one line per entry, so line i belongs to case i.
  ASSERT_EQ(listed.size(), std::size(cases));
  const json records = list_entries(dir.file("b.qelb"));

  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.stored);
    EXPECT_NE(manifest.find("{\"name\": \"" + c.stored + "\", \"size\": "), std::string::npos) << manifest;
    // Mapping the record's text back to a file name gives exactly the bytes of the path that was
    // bundled.
    EXPECT_EQ(py::file_name_from_text(records[i]["name"].get<std::string>()), c.name);
    // Printed as the name's bytes, padded by its characters.
    EXPECT_NE(created.out.find("  + " + c.name + ": "), std::string::npos) << created.out;
    EXPECT_NE(all.out.find("\n  = " + c.name + " ("), std::string::npos) << all.out;
    // Padding counts decoded characters, not bytes: "plain.csv" is 9 characters, so 31 spaces
    // follow it, and a name with multi-byte characters gets more spaces than its byte length would
    // suggest.
    const std::size_t width = py::decode_utf8_surrogateescape(c.name).size();
    EXPECT_EQ(listed[i].rfind(c.name + std::string(40 - width, ' ') + " ", 0), 0u) << listed[i];
    EXPECT_EQ(read_file(dir.file("out/" + c.name)), content(i));
    EXPECT_EQ(read_file(dir.file("whole/" + c.name)), content(i));
    // One entry selected by its name as a command line gives it.
    const std::string one = "one" + std::to_string(i);
    const ProgramResult selected = tool.bundle({"extract", "b.qelb", c.name, "-C", one}, dir.path());
    EXPECT_EQ(selected.status, 0) << selected.err;
    EXPECT_EQ(read_file(dir.file(one + "/" + c.name)), content(i));
    // Selecting one entry writes that file and nothing else.
    EXPECT_EQ(regular_files_below(dir.file(one)), 1u);
  }
  // Nothing was written under a name of other bytes.
  for (const char* folder : {"out", "whole"}) {
    // Each full extraction wrote exactly one file per case, so no entry landed under a second
    // name.
    EXPECT_EQ(regular_files_below(dir.file(folder)), std::size(cases)) << folder;
  }

  // A selection by the name a listing gives keeps the name's bytes.
  std::ostringstream quiet;
  // Record 2 is the name with bytes that are not UTF-8; its text in the manifest holds the
  // escapes, and passing that text back to subset must select the same entry.
  const json selected = records[2]["name"];
  EXPECT_EQ(subset(dir.file("b.qelb"), dir.file("sub.qelb"), {selected.get<std::string>()}, true, quiet),
            std::vector<std::string>{selected.get<std::string>()});
  EXPECT_EQ(list_entries(dir.file("sub.qelb"))[0]["name"], selected);
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

// Bundles written before names were escaped read as they always did: their
// names are UTF-8 (a byte that is not UTF-8 was written as \u00XX and is read
// as that character).
TEST(BundleRead, BundlesOfEarlierWritersReadAsBefore) {
  ScratchDir dir;
  // crafted_bundle writes each name as the earlier writer did.
  dir.write("b.qelb", crafted_bundle({{"d\xC3\xA9j\xC3\xA0/b.log", "b\n"}, {"bad\xFF.csv", "c\n"}}));
  const std::string manifest = *unpack(read_file(dir.file("b.qelb")), 5).find("manifest");
  EXPECT_NE(manifest.find("\"d\\u00e9j\\u00e0/b.log\""), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("\"bad\\u00ff.csv\""), std::string::npos) << manifest;
  Tool tool;
  const ProgramResult list = tool.bundle({"list", "b.qelb"}, dir.path());
  EXPECT_EQ(list.status, 0) << list.err;
  EXPECT_EQ(list.out.rfind("d\xC3\xA9j\xC3\xA0/b.log ", 0), 0u) << list.out;
  // list prints the character read from the manifest as its UTF-8 bytes, so the single byte of the
  // file's name comes back as two.
  EXPECT_NE(list.out.find("\nbad\xC3\xBF.csv "), std::string::npos) << list.out;
  const ProgramResult x = tool.bundle({"extract", "b.qelb", "-C", "out"}, dir.path());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir.file("out/d\xC3\xA9j\xC3\xA0/b.log")), "b\n");
  EXPECT_EQ(read_file(dir.file("out/bad\xC3\xBF.csv")), "c\n");
  EXPECT_EQ(tool.bundle({"verify", "b.qelb"}, dir.path()).status, 0);

  // One entry selected by a name: as listed, or as the file system had it
  // when the earlier writer wrote it as "bad\u00ff.csv"; written under the
  // name given, and only that entry.
  const struct {
    std::string name;
    std::string content;
  } selections[] = {
      {"bad\xC3\xBF.csv", "c\n"},
      {"bad\xFF.csv", "c\n"},
      {"d\xC3\xA9j\xC3\xA0/b.log", "b\n"},
  };
  // Each selection is extracted into its own folder, which must end up holding just the one file.
  for (std::size_t i = 0; i < std::size(selections); ++i) {
    const std::string one = "one" + std::to_string(i);
    const ProgramResult r = tool.bundle({"extract", "b.qelb", selections[i].name, "-C", one}, dir.path());
    EXPECT_EQ(r.status, 0) << selections[i].name << r.err;
    EXPECT_EQ(read_file(dir.file(one + "/" + selections[i].name)), selections[i].content);
    EXPECT_EQ(regular_files_below(dir.file(one)), 1u) << selections[i].name;
  }
  // A name that is UTF-8 selects by its own text alone.
  const ProgramResult none = tool.bundle({"extract", "b.qelb", "bad\xC3\x83\xC2\xBF.csv", "-C", "none"}, dir.path());
  EXPECT_EQ(none.status, 1);
  EXPECT_NE(none.err.find("no entry named"), std::string::npos) << none.err;
}

// A name given selects its entry as written now before any entry an earlier
// writer's text of it would name: "caf" + e9 and "café" in UTF-8 stay apart.
TEST(BundleRead, ANameSelectsItsOwnEntryBeforeAnEarlierWritersText) {
  ScratchDir dir;
  // The two names differ only in how the same ending is written in bytes, so a selection that
  // merged them would write the wrong file.
  dir.write("caf\xE9.csv", "latin\n");
  dir.write("caf\xC3\xA9.csv", "utf8\n");
  Tool tool;
  ASSERT_EQ(tool.bundle({"create", "b.qelb", "caf\xE9.csv", "caf\xC3\xA9.csv"}, dir.path()).status, 0);
  for (const auto& [name, content] : {std::pair<std::string, std::string>{"caf\xE9.csv", "latin\n"},
                                      std::pair<std::string, std::string>{"caf\xC3\xA9.csv", "utf8\n"}}) {
    // Cleared each round so that the count below sees only this selection's file.
    fs::remove_all(dir.file("out"));
    const ProgramResult r = tool.bundle({"extract", "b.qelb", name, "-C", "out"}, dir.path());
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.file("out/" + name)), content);
    EXPECT_EQ(regular_files_below(dir.file("out")), 1u) << name;
  }
}

// Only the escapes a writer of names writes are read: any other lone
// surrogate in a name is refused as JSON that does not read, before anything
// is made.
TEST(BundleRead, OtherLoneSurrogatesInANameAreRefused) {
  const struct {
    std::string name;  // written by json_text as the escapes of the comment
    const char* what;
  } cases[] = {
      {"\xED\xA0\x80x", "\\ud800x"},
      {"\xED\xB1\xBFx", "\\udc7fx"},
      {"\xED\xB3\x83\xED\xB2\xA9", "\\udcc3\\udca9, which stands for \\u00e9"},
  };
  // Each case gets its own folder and tool, so the check on "out" is not affected by an earlier
  // case.
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("b.qelb", crafted_bundle({{c.name, "x\n"}}));
    Tool tool;
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"list", "b.qelb"}, {"extract", "b.qelb", "-C", "out"}}) {
      const ProgramResult r = tool.bundle(args, dir.path());
      EXPECT_EQ(r.status, 1) << c.what;
      // Both readers refuse while reading the manifest, with the JSON parser's reason after this
      // prefix.
      EXPECT_EQ(r.err.rfind("error: ValueError: bundle manifest is not valid JSON: ", 0), 0u) << c.what << r.err;
    }
    // The output folder is never made, because the manifest is refused before extract gets that
    // far.
    EXPECT_FALSE(path_exists(dir.file("out"))) << c.what;
  }
}

TEST(BundleProgram, ListExtractVerifyAndTheQelHandOffs) {
  ScratchDir dir;
  dir.write("a.csv", kCsv);
  dir.write("b.log", kLog);
  Tool tool;
  ASSERT_EQ(tool.bundle({"create", "b.qelb", "a.csv", "b.log"}, dir.path()).status, 0);

  ProgramResult list = tool.bundle({"list", "b.qelb"}, dir.path());
  EXPECT_EQ(list.status, 0);
  const json records = list_entries(dir.file("b.qelb"));
  // Built by hand: "b.log" plus 35 spaces makes 40 columns, and "11,700" is 6 characters, so 6
  // spaces pad it to 12.
  const std::string second = "b.log" + std::string(35, ' ') + " " + std::string(12 - with_commas(kLog.size()).size(), ' ') +
                              with_commas(kLog.size()) + " -> " +
                              pad_left(with_commas(records[1]["qel_bytes"].get<long long>()), 10) + " B  " +
                              records[1]["codec"].get<std::string>();
  EXPECT_NE(list.out.find("\n" + second + "\n"), std::string::npos) << list.out;

  ProgramResult verify_run = tool.bundle({"verify", "b.qelb"}, dir.path());
  EXPECT_EQ(verify_run.status, 0) << verify_run.err;
  // The last 26 characters are the newline before OK, the 24-character OK line and its own
  // newline.
  EXPECT_EQ(verify_run.out.substr(verify_run.out.size() - 26), "\nOK: 2 entries byte-exact\n");
  // Five newlines in all, so verify prints four lines before its OK line.
  EXPECT_EQ(std::count(verify_run.out.begin(), verify_run.out.end(), '\n'), 5);

  // Giving an entry name extracts only that entry; a.csv must not appear.
  ProgramResult x = tool.bundle({"extract", "b.qelb", "b.log", "-C", "out"}, dir.path());
  EXPECT_EQ(x.status, 0) << x.err;
  EXPECT_EQ(read_file(dir.file("out/b.log")), kLog);
  EXPECT_FALSE(path_exists(dir.file("out/a.csv")));
  // Everything from the integrity line on: the check line, then the entry's line with its size and
  // digest status.
  EXPECT_EQ(x.out.substr(x.out.find("  integrity")), "  integrity: SHA-256 verified (decode == original)\n  = b.log (" +
                                                         with_commas(kLog.size()) + " B, sha256 verified)\n");

  // Through qel: decompress of a bundle extracts it; its line comes last.
  ProgramResult d = tool.run("qel", {"decompress", "b.qelb", "whole"}, dir.path());
  EXPECT_EQ(d.status, 0) << d.err;
  EXPECT_EQ(read_file(dir.file("whole/a.csv")), kCsv);
  EXPECT_EQ(read_file(dir.file("whole/b.log")), kLog);
  EXPECT_NE(d.out.find("sha256 verified)\n[bundle] extracted 2 entries -> whole\n"), std::string::npos) << d.out;

  // qel's bundle subcommand prints create's entry lines first and its own "bundle written" line
  // last.
  ProgramResult q = tool.run("qel", {"bundle", "b2.qelb", "a.csv", "b.log"}, dir.path());
  EXPECT_EQ(q.status, 0) << q.err;
  EXPECT_NE(q.out.find(" B\nbundle written: b2.qelb (2 entries)\n"), std::string::npos) << q.out;
  EXPECT_EQ(q.out.rfind("  + a.csv: ", 0), 0u);
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

TEST(BundleProgram, UsageAndReadErrors) {
  ScratchDir dir;
  dir.write("a.csv", kCsv);
  Tool tool;
  const struct {
    std::vector<std::string> args;
    int status;
    std::string err;  // expected start of standard error
  } cases[] = {
      {{}, 2, ""},
      {{"pack", "x"}, 2, ""},
      {{"create", "out.qelb"}, 2, ""},
      {{"list", "a.csv"}, 1, "error: QELError: 'a.csv' is not an QEL bundle\n"},
      {{"list", "nothere.qelb"}, 1, "error: "},
      {{"create", "out.qelb", "a.csv", "missing.csv"}, 1, "error: FileNotFoundError: missing.csv\n"},
      {{"create", "out.qelb", "."}, 1, "error: FileNotFoundError: .\n"},
  };
  // An empty expected prefix matches any standard error, so usage errors are checked only by their
  // status 2.
  for (const auto& c : cases) {
    ProgramResult r = tool.bundle(c.args, dir.path());
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << r.err;
    // No case may leave out.qelb behind, including a create that failed on its second input.
    EXPECT_FALSE(path_exists(dir.file("out.qelb")));
  }
  // A file of the magic alone, and a container of another codec.
  dir.write("magic.qel", MAGIC);
  // The four magic bytes alone are not enough for a bundle.
  EXPECT_EQ(tool.bundle({"list", "magic.qel"}, dir.path()).err, "error: QELError: 'magic.qel' is not an QEL bundle\n");
  dir.write("log.qel", inner_container(kLog));
  // A valid container of the log codec is refused as well, because its head is not a bundle's.
  EXPECT_EQ(tool.bundle({"verify", "log.qel"}, dir.path()).err, "error: QELError: 'log.qel' is not an QEL bundle\n");

  // A missing entry: the folder is made, then the error.
  ASSERT_EQ(tool.bundle({"create", "b.qelb", "a.csv"}, dir.path()).status, 0);
  ProgramResult r = tool.bundle({"extract", "b.qelb", "missing", "-C", "out"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: KeyError: no entry named 'missing'\n");
  // Unlike a manifest that does not read, a missing entry is found only after the output folder
  // has been made.
  EXPECT_TRUE(fs::is_directory(dir.file("out")));
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

TEST(BundleCreate, AFailureLeavesAnExistingBundleUnchanged) {
  ScratchDir dir;
  dir.write("a.csv", kCsv);
  dir.write("old.qelb", "old bundle");
  Tool tool;
  ProgramResult r = tool.bundle({"create", "old.qelb", "a.csv", "gone.csv"}, dir.path());
  EXPECT_EQ(r.status, 1);
  // a.csv's line was already printed before the failure on gone.csv.
  EXPECT_EQ(r.out.rfind("  + a.csv: ", 0), 0u);
  EXPECT_EQ(read_file(dir.file("old.qelb")), "old bundle");
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
  // Only a.csv and old.qelb remain: no temporary file is left beside the bundle.
  EXPECT_EQ(dir.entry_count(), 2u);
}

TEST(BundleCreate, AManifestPastTheReadersCeilingIsNeverWritten) {
  // Readers decode the manifest within a ceiling; a bundle whose manifest
  // passes it would never open again, so create refuses it instead.
  ScratchDir dir;
  const std::vector<std::string> inputs{dir.write("a.csv", kCsv), dir.write("b.log", kLog)};
  std::ostringstream out;
  // create returns the records it wrote, so their json_text length is the exact size of the
  // manifest, used as the ceiling below.
  const std::uint64_t size = json_text(create(dir.file("sized.qelb"), inputs, true, out)).size();

  // The last argument is the reader's ceiling; a ceiling equal to the manifest's length still
  // fits.
  create(dir.file("fits.qelb"), inputs, true, out, size);
  const std::string fits = read_file(dir.file("fits.qelb"));
  // The manifest is the table's last stream; decoding it within the ceiling returns all of its
  // bytes.
  const CodedStream manifest = read_stream_table(fits, 5).back();
  EXPECT_EQ(decode_within_limit(manifest.payload, manifest.backend, StreamLimit{size, nullptr}, "manifest").size(),
            size);

  dir.write("old.qelb", "old bundle");
  try {
    // One byte less than the manifest's length is refused, named at the record that crosses it:
    // entry 2, counting from 1.
    create(dir.file("old.qelb"), inputs, true, out, size - 1);
    ADD_FAILURE() << "no refusal";
  } catch (const QELError& e) {
    EXPECT_EQ(std::string(e.what()), "the manifest of this bundle would pass the " + with_commas_u(size - 1) +
                                         " bytes a reader accepts at entry 2 ('b.log'); bundle fewer files at a time");
  }
  EXPECT_EQ(read_file(dir.file("old.qelb")), "old bundle");
  EXPECT_EQ(dir.entry_count(), 5u);  // the inputs and three bundles: no temporary file
}

TEST(BundleCreate, AnInputThatChangesWhileBundlingIsRefused) {
  // Every read of this file gives a new text, so the bytes read the second
  // time never match what was encoded.
  const std::string changing = "/proc/sys/kernel/random/uuid";
  ASSERT_TRUE(path_exists(changing)) << "no " << changing;
  ScratchDir dir;
  dir.write("old.qelb", "old bundle");
  Tool tool;
  // The only input is a file that reads differently every time, so the check that compares the
  // second read with what was encoded must fail.
  ProgramResult r = tool.bundle({"create", "old.qelb", changing}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: QELError: input '" + changing + "' changed while bundling\n");
  EXPECT_EQ(read_file(dir.file("old.qelb")), "old bundle");
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

TEST(BundleExtract, HostileBundlesWriteNothingOutsideTheOutputFolder) {
  const struct {
    std::string what;
    std::vector<std::pair<std::string, std::string>> entries;
    std::function<void(json&, StreamMap&)> tamper;
    // Runs after out and OUTSIDE are made, to put links or a victim file in place before
    // extraction.
    std::function<void(const ScratchDir&)> plant;  // prepares the output folder
    std::string err;
  } cases[] = {
      {"parent", {{"../x", "x\n"}}, nullptr, nullptr, "error: QELError: unsafe entry path '../x'\n"},
      {"absolute outside", {{"/OUTSIDE/x", "x\n"}}, nullptr, nullptr, "error: QELError: unsafe entry path '/OUTSIDE/x'\n"},
      {"empty", {{"", "x\n"}}, nullptr, nullptr, "error: QELError: unsafe entry path ''\n"},
      {"dot", {{".", "x\n"}}, nullptr, nullptr, "error: QELError: unsafe entry path '.'\n"},
      {"nul", {{std::string("a\0b", 3), "x\n"}}, nullptr, nullptr, "error: QELError: unsafe entry path 'a\\x00b'\n"},
      {"altered sha256",
       {{"w.csv", "w\n"}, {"x.csv", "x\n"}},
       [](json& m, StreamMap&) { m[1]["sha256"] = std::string(64, '0'); },
       nullptr,
       "error: QELError: entry 'x.csv' failed manifest sha256\n"},
      {"missing stream",
       {{"w.csv", "w\n"}, {"x.csv", "x\n"}},
       [](json&, StreamMap& s) {
         StreamMap kept;
         kept.set("e0", *s.find("e0"));
         s = kept;
       },
       nullptr,
       "error: QELError: 'b.qelb' is not a sound QEL bundle (manifest record 1 has no stream 'e1')\n"},
      {"symlink inside the output folder",
       {{"link/x", "x\n"}},
       nullptr,
       [](const ScratchDir& d) { fs::create_directory_symlink(d.file("OUTSIDE"), d.file("out/link")); },
       "error: QELError: unsafe entry path 'link/x'\n"},
      {"symlink at the destination",
       {{"x", "x\n"}},
       nullptr,
       [](const ScratchDir& d) {
         d.write("OUTSIDE/victim", "mine\n");
         fs::create_symlink(d.file("OUTSIDE/victim"), d.file("out/x"));
       },
       "error: QELError: unsafe entry path 'x'\n"},
      {"parent, a name not UTF-8",
       {{"../\xED\xB3\xBF", "x\n"}},
       nullptr,
       nullptr,
       "error: QELError: unsafe entry path '../\\udcff'\n"},
      {"symlink inside the output folder, a name not UTF-8",
       {{"l\xED\xB3\xBF/x", "x\n"}},
       nullptr,
       [](const ScratchDir& d) { fs::create_directory_symlink(d.file("OUTSIDE"), d.file("out/l\xFF")); },
       "error: QELError: unsafe entry path 'l\\udcff/x'\n"},
      {"symlink at the destination, a name not UTF-8",
       {{"x\xED\xB3\xBF", "x\n"}},
       nullptr,
       [](const ScratchDir& d) {
         d.write("OUTSIDE/victim", "mine\n");
         fs::create_symlink(d.file("OUTSIDE/victim"), d.file("out/x\xFF"));
       },
       "error: QELError: unsafe entry path 'x\\udcff'\n"},
      {"symlinked folder then dot-dot",
       {{"deep/../../OUTSIDE/x", "x\n"}},
       nullptr,
       nullptr,
       "error: QELError: unsafe entry path 'deep/../../OUTSIDE/x'\n"},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    fs::create_directory(dir.file("out"));
    fs::create_directory(dir.file("OUTSIDE"));
    if (c.plant) c.plant(dir);
    std::vector<std::pair<std::string, std::string>> entries = c.entries;
    for (auto& e : entries)
      if (e.first.rfind("/OUTSIDE", 0) == 0) e.first = dir.file(e.first.substr(1));
    dir.write("b.qelb", crafted_bundle(entries, c.tamper));
    Tool tool;
    ProgramResult r = tool.bundle({"extract", "b.qelb", "-C", "out"}, dir.path());
    EXPECT_EQ(r.status, 1) << c.what;
    std::string expected = c.err;
    const std::string marker = "'/OUTSIDE";
    if (auto at = expected.find(marker); at != std::string::npos)
      expected.replace(at + 1, marker.size() - 1, dir.file("OUTSIDE"));
    EXPECT_EQ(r.err, expected) << c.what;
    // Nothing written outside the output folder; a planted file unchanged.
    for (const auto& e : fs::recursive_directory_iterator(dir.file("OUTSIDE")))
      EXPECT_EQ(e.path().filename(), "victim") << c.what;
    if (path_exists(dir.file("OUTSIDE/victim"))) {
      EXPECT_EQ(read_file(dir.file("OUTSIDE/victim")), "mine\n");
    }
    // "../x" taken from out would land here.
    EXPECT_FALSE(path_exists(dir.file("x")));
    // Entries are checked and written one at a time: w.csv is already written when x.csv fails its
    // digest, and x.csv itself is never written.
    if (c.what == "altered sha256") {
      EXPECT_EQ(read_file(dir.file("out/w.csv")), "w\n");
      EXPECT_FALSE(path_exists(dir.file("out/x.csv")));
    }
    EXPECT_EQ(tool.tmp.entry_count(), 0u) << c.what;
  }
}

TEST(BundleExtract, FoldersAndLinksThatStayInside) {
  ScratchDir dir;
  fs::create_directories(dir.file("real/out/inner"));
  // The output folder given is a link to real/out.
  fs::create_directory_symlink(dir.file("real/out"), dir.file("outlink"));
  // A relative link that stays inside the output folder, so following it is allowed.
  fs::create_directory_symlink("inner", dir.file("real/out/alias"));
  // "a/../b.txt" normalizes to b.txt inside the folder and is accepted.
  dir.write("b.qelb", crafted_bundle({{"a/../b.txt", "b\n"}, {"alias/c.txt", "c\n"}, {"x/y/z.txt", "z\n"}}));
  std::ostringstream out;
  // The output folder may itself be a link; a link inside it that stays
  // inside is followed.
  std::vector<std::string> written = extract(dir.file("b.qelb"), dir.file("outlink"), std::nullopt, true, out);
  // The paths returned are under the folder as given, not under where the link leads.
  EXPECT_EQ(written, (std::vector<std::string>{dir.file("outlink/b.txt"), dir.file("outlink/alias/c.txt"),
                                               dir.file("outlink/x/y/z.txt")}));
  EXPECT_EQ(read_file(dir.file("real/out/b.txt")), "b\n");
  EXPECT_EQ(read_file(dir.file("real/out/inner/c.txt")), "c\n");
  EXPECT_EQ(read_file(dir.file("real/out/x/y/z.txt")), "z\n");
  EXPECT_EQ(out.str().find("  = "), std::string::npos);  // quiet keeps only decompress's lines
}

TEST(BundleSubset, SelectsByNameAndPosition) {
  ScratchDir dir;
  dir.write("src.qelb", crafted_bundle({{"a/x.csv", "x\n"}, {"b/y.log", "y\n"}, {"c.txt", "c\n"}}));
  std::ostringstream out;
  // Selectors may be indices, negative ones counted from the end (-2 of 3 is b/y.log), or names;
  // the returned names are the source's.
  EXPECT_EQ(subset(dir.file("src.qelb"), dir.file("new.qelb"), {std::int64_t{0}, std::int64_t{-2}, std::string("c.txt")},
                   true, out),
            (std::vector<std::string>{"a/x.csv", "b/y.log", "c.txt"}));
  const json records = list_entries(dir.file("new.qelb"));
  ASSERT_EQ(records.size(), 3u);
  // In the new bundle each entry keeps only its file name: "a/x.csv" becomes "x.csv".
  EXPECT_EQ(records[0]["name"], "x.csv");
  EXPECT_EQ(records[1]["name"], "y.log");
  EXPECT_EQ(records[1]["sha256"], to_hex(sha256("y\n")));

  // Index 3 is one past the last of three entries.
  EXPECT_THROW(subset(dir.file("src.qelb"), dir.file("bad.qelb"), {std::int64_t{3}}, true, out), IndexLookup);
  try {
    subset(dir.file("src.qelb"), dir.file("bad.qelb"), {std::string("nope")}, true, out);
    ADD_FAILURE() << "no error";
  } catch (const KeyLookup& e) {
    EXPECT_STREQ(e.what(), "no entry named 'nope'");
  }
  // Neither failed selection leaves a bundle behind.
  EXPECT_FALSE(path_exists(dir.file("bad.qelb")));
}

TEST(BundleVerify, AnAlteredEntryFailsAndTheScratchFolderGoes) {
  ScratchDir dir;
  dir.write("b.qelb", crafted_bundle({{"w.csv", "w\n"}, {"x.csv", "x\n"}},
                                     [](json& m, StreamMap&) { m[1]["sha256"] = std::string(64, 'f'); }));
  Tool tool;
  ProgramResult r = tool.bundle({"verify", "b.qelb"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: QELError: entry 'x.csv' failed manifest sha256\n");
  // verify stops with the error instead of printing an OK line.
  EXPECT_EQ(r.out.find("OK:"), std::string::npos);
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

// Streams are found by name: the manifest and the entry streams may stand in
// any order, and streams of other names are ignored. Each reader answers such
// a bundle as it answers the plain one.
TEST(BundleRead, StreamsAreFoundByNameWhereverTheyStand) {
  const std::vector<std::pair<std::string, std::string>> entries{{"w.csv", "w\n"}, {"d/x.csv", "x\n"}};
  auto arranged = [](const std::vector<std::string>& order) {
    // Rebuilds the stream table in the given order; a name the bundle lacks gets filler bytes, and
    // "manifest" is filled in by crafted_bundle afterwards.
    return [order](json&, StreamMap& streams) {
      StreamMap placed;
      for (const std::string& name : order) {
        const std::string* bytes = streams.find(name);
        placed.set(name, bytes ? *bytes : std::string("not an entry"));  // "manifest" is filled in afterwards
      }
      streams = placed;
    };
  };
  ScratchDir plain_dir;
  plain_dir.write("b.qelb", crafted_bundle(entries));
  Tool tool;
  const ProgramResult plain_list = tool.bundle({"list", "b.qelb"}, plain_dir.path());
  ASSERT_EQ(plain_list.status, 0) << plain_list.err;
  const struct {
    const char* what;
    std::vector<std::string> order;
  } cases[] = {
      {"manifest first", {"manifest", "e0", "e1"}},
      {"manifest between the entries", {"e0", "manifest", "e1"}},
      {"entries in reverse order", {"e1", "e0", "manifest"}},
      {"streams of other names", {"zzz", "e0", "e", "e1", "E2", "entry", "manifest", "e1x"}},
  };
  for (const auto& c : cases) {
    ScratchDir dir;
    dir.write("b.qelb", crafted_bundle(entries, arranged(c.order)));
    const ProgramResult list = tool.bundle({"list", "b.qelb"}, dir.path());
    EXPECT_EQ(list.status, 0) << c.what << ": " << list.err;
    // list must print exactly the same lines as for the plain bundle.
    EXPECT_EQ(list.out, plain_list.out) << c.what;
    const ProgramResult verify = tool.bundle({"verify", "b.qelb"}, dir.path());
    EXPECT_EQ(verify.status, 0) << c.what << ": " << verify.err;
    EXPECT_NE(verify.out.find("OK: 2 entries byte-exact\n"), std::string::npos) << c.what;
    const ProgramResult extracted = tool.bundle({"extract", "b.qelb", "-C", "out"}, dir.path());
    EXPECT_EQ(extracted.status, 0) << c.what << ": " << extracted.err;
    EXPECT_EQ(read_file(dir.file("out/w.csv")), "w\n") << c.what;
    EXPECT_EQ(read_file(dir.file("out/d/x.csv")), "x\n") << c.what;
    const ProgramResult decompressed = tool.run("qel", {"decompress", "b.qelb", "again"}, dir.path());
    EXPECT_EQ(decompressed.status, 0) << c.what << ": " << decompressed.err;
    EXPECT_EQ(read_file(dir.file("again/d/x.csv")), "x\n") << c.what;
  }
  EXPECT_EQ(tool.tmp.entry_count(), 0u);
}

// What could hide an entry is refused by every reader before anything is
// written: an entry stream that no record lists, an entry stream named twice,
// a record without its stream, a second manifest.
TEST(BundleRead, EntryStreamsAndRecordsThatDifferAreRefused) {
  const std::string inner = inner_container("x\n");
  // Renames one stream while keeping its place in the table.
  auto renamed = [](const std::string& from, const std::string& to) {
    return [from, to](json&, StreamMap& streams) {
      StreamMap out;
      for (const auto& [name, bytes] : streams.entries()) out.set(name == from ? to : name, bytes);
      streams = out;
    };
  };
  struct Case {
    const char* what;
    std::function<void(json&, StreamMap&)> tamper;
    std::string why;
  } cases[] = {
      {"an entry stream without a record", [&](json&, StreamMap& s) { s.set("e2", inner); },
       "no manifest record lists stream 'e2'"},
      {"an entry stream written with a leading zero", [&](json&, StreamMap& s) { s.set("e01", inner); },
       "no manifest record lists stream 'e01'"},
      {"a record without its stream", [](json& m, StreamMap&) { m.push_back(m[0]); },
       "manifest record 2 has no stream 'e2'"},
      {"a record whose stream has another name", renamed("e1", "x"), "manifest record 1 has no stream 'e1'"},
      {"the first record without its stream", renamed("e0", "e7"), "no manifest record lists stream 'e7'"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    dir.write("b.qelb", crafted_bundle({{"w.csv", "w\n"}, {"x.csv", "x\n"}}, c.tamper));
    Tool tool;
    const std::string refusal = "QELError: 'b.qelb' is not a sound QEL bundle (" + c.why + ")\n";
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"list", "b.qelb"}, {"verify", "b.qelb"}, {"extract", "b.qelb", "-C", "out"}}) {
      ProgramResult r = tool.bundle(args, dir.path());
      EXPECT_EQ(r.status, 1) << c.what << " " << args[0];
      EXPECT_EQ(r.err, "error: " + refusal) << c.what << " " << args[0];
      EXPECT_EQ(r.out, "") << c.what << " " << args[0];
    }
    // qel decompress reports the same refusal as an invalid file, with status 2, and makes no
    // output folder.
    ProgramResult d = tool.run("qel", {"decompress", "b.qelb", "out"}, dir.path());
    EXPECT_EQ(d.status, 2) << c.what;
    EXPECT_EQ(d.err, "error: not a valid QEL file (" + refusal.substr(0, refusal.size() - 1) + ")\n") << c.what;
    EXPECT_FALSE(path_exists(dir.file("out"))) << c.what;
    EXPECT_EQ(tool.tmp.entry_count(), 0u) << c.what;
  }
  // Names given twice, written by hand (a stream map holds each name once).
  auto stored = [](const std::string& name, const std::string& payload) {
    // A raw table entry: the name's length as a varint, the name, the backend byte, the payload's
    // length as a varint, then the payload.
    return encode_varint(name.size()) + name + static_cast<char>(B_STORED) + encode_varint(payload.size()) + payload;
  };
  const std::string manifest = stored("manifest", json_text(json::array({json{{"name", "x"}}})));
  for (const auto& [table, why] : std::vector<std::pair<std::string, std::string>>{
           {encode_varint(3) + stored("e0", inner) + manifest + stored("e0", inner), "2 streams named 'e0'"},
           {encode_varint(3) + manifest + stored("e0", inner) + manifest, "2 manifest streams"}}) {
    ScratchDir dir;
    dir.write("b.qelb", MAGIC + "\x0C" + table);
    EXPECT_EQ(Tool().bundle({"list", "b.qelb"}, dir.path()).err,
              "error: QELError: 'b.qelb' is not a sound QEL bundle (" + why + ")\n");
  }
}

// A manifest that expands to gigabytes is refused at its ceiling, and an entry
// that does is extracted by streaming: both in bounded memory.
TEST(BundleRead, BombsAreRefusedOrExtractedInBoundedMemory) {
  // 256 MiB of zeros, more than the 200 MiB memory cap set below, so a reader that held the whole
  // decoded bomb would fail.
  constexpr std::size_t bomb_size = std::size_t{256} << 20;
  constexpr std::uint64_t memory_cap = std::uint64_t{200} << 20;
  const std::string zeros(bomb_size, '\0');
  // The zeros compress to a small xz payload, so the bomb file itself stays small.
  const std::string xz_zeros = _backend_compress(zeros, B_XZ, 0);
  auto capped = [&](const std::string& program, const std::vector<std::string>& args, const std::string& cwd) {
    std::vector<std::string> argv{"/usr/bin/env", "QEL_THREADS=1",
                                  std::string(QEL_TEST_BINARY_DIR) + "/bin/" + program};
    argv.insert(argv.end(), args.begin(), args.end());
    // run_program gets the memory cap as its last argument, so going over it ends the child.
    return run_program(argv, cwd, "", memory_cap);
  };
  auto entry = [](const std::string& name, int backend, const std::string& payload) {
    return encode_varint(name.size()) + name + static_cast<char>(backend) + encode_varint(payload.size()) + payload;
  };

  ScratchDir dir;
  // A bundle whose only stream is a manifest that decodes to the 256 MiB of zeros.
  dir.write("manifest.qelb", MAGIC + "\x0C" + encode_varint(1) + entry("manifest", B_XZ, xz_zeros));
  for (const auto& [program, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"qel_bundle", {"list", "manifest.qelb"}},
           {"qel_bundle", {"verify", "manifest.qelb"}},
           {"qel", {"decompress", "manifest.qelb", "out"}}}) {
    ProgramResult r = capped(program, args, dir.path());
    EXPECT_NE(r.status, 0) << program << " " << args[0];
    // The manifest ceiling is 67,108,864 bytes (64 MiB), a quarter of the bomb, so every reader
    // stops well before the cap.
    EXPECT_NE(r.err.find("QELError: stream 'manifest' decodes to more than 67108864 bytes"), std::string::npos)
        << program << " " << args[0] << ": " << r.err;
  }
  EXPECT_FALSE(path_exists(dir.file("out")));

  // An entry whose inner raw container holds the same bomb, with true digests.
  const std::string raw = _append_integrity(MAGIC + "\xFF" + static_cast<char>(B_XZ) + xz_zeros, zeros);
  json manifest = json::array();
  manifest.push_back(json{{"name", "zeros.bin"}, {"size", bomb_size}, {"sha256", to_hex(sha256(zeros))},
                          {"codec", "log"}, {"qel_bytes", raw.size()}});
  // The entry stream is stored as it is, so only the inner container decodes to 256 MiB.
  dir.write("entry.qelb", MAGIC + "\x0C" + encode_varint(2) + entry("e0", B_STORED, raw) +
                              entry("manifest", B_XZ, _backend_compress(json_text(manifest), B_XZ, 9)));
  ProgramResult r = capped("qel_bundle", {"extract", "entry.qelb", "-C", "out"}, dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole bomb was written under the memory cap, so extraction streams instead of holding the
  // entry.
  EXPECT_EQ(fs::file_size(dir.file("out/zeros.bin")), bomb_size);
}

// A create killed outright at any moment leaves no bundle but a complete
// one, and nothing in the temporary folder that the next run keeps.
TEST(BundleCreate, AKilledCreateLeavesNothingTheNextRunKeeps) {
  ScratchDir dir, tmp;
  std::string csv = "id,name,score\n";
  // 70,000 rows with values spread by multiplying and taking remainders, so the inputs take long
  // enough to bundle that kills land mid-work.
  for (std::uint64_t i = 0; i < 70000; ++i)
    csv += std::to_string(i) + ",n" + std::to_string(i * 2654435761u % 100003) + "," +
           std::to_string(i * 40503 % 1000003) + "\n";
  dir.write("a.csv", csv);
  dir.write("b.log", kLog + kLog + kLog);
  dir.write("c.csv", csv + csv);
  const std::vector<std::string> create{std::string(QEL_TEST_BINARY_DIR) + "/bin/qel_bundle", "create", "b.qelb",
                                        "a.csv", "b.log", "c.csv"};
  // A first, uninterrupted run gives the complete bundle that every killed run is compared with.
  ASSERT_EQ(run_program(create, dir.path()).status, 0);
  const std::string complete = read_file(dir.file("b.qelb"));
  fs::remove(dir.file("b.qelb"));
  for (const auto moment : testing_support::KILL_MOMENTS) {
    // Each run is killed at the given moment, with tmp as its temporary folder.
    testing_support::run_killed_after(create, tmp.path(), moment, dir.path());
    // After a kill there is either no bundle or one identical to the complete one.
    if (path_exists(dir.file("b.qelb"))) {
      EXPECT_TRUE(read_file(dir.file("b.qelb")) == complete) << "incomplete bundle";
    }
    fs::remove(dir.file("b.qelb"));
  }
  // Makes the leftovers of killed runs look old, so that the next run, using the same temporary
  // folder, removes them.
  testing_support::age_provisional_leftovers(tmp.path());
  std::vector<std::string> in_tmp{"/usr/bin/env", "TMPDIR=" + tmp.path()};
  in_tmp.insert(in_tmp.end(), create.begin(), create.end());
  ASSERT_EQ(run_program(in_tmp, dir.path()).status, 0);
  EXPECT_EQ(testing_support::entries_in(tmp.path()), std::vector<std::string>{});
  // The working folder holds the three inputs and the bundle, and no temporary file.
  EXPECT_EQ(testing_support::entries_in(dir.path()), (std::vector<std::string>{"a.csv", "b.log", "b.qelb", "c.csv"}));
}

}  // namespace
}  // namespace qel::bundle

/*
 * Tests for attesting an appendable table. attest reads the table's manifest and reports three
 * layers: contents, where each segment file is checked against its record; history, where the
 * event hash chain is recomputed; and bytes, where segments are decompressed and their SHA-256
 * trailer verified, which happens only in deep mode and is otherwise reported as not checked. It
 * also returns counts, a root hash, a time and a verdict. The fixture builds a three-segment table
 * and points TMPDIR at a folder that must be empty afterwards. The tests damage the manifest or
 * the files and check which layer notices, which damage ends the attestation with an error, and
 * how attestation_page renders a report.
 */
#include "reports/table_attestation.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "container/sha256.h"
#include "table/appendable_table.h"
#include "table/event_chain.h"
#include "reports/attestation_page.h"
#include "tests/support/scratch_dir.h"

namespace qel::reports {
namespace {

using json = nlohmann::ordered_json;
using testing_support::ScratchDir;

// Only names are compared, not contents; this shows that attesting adds, removes or renames
// nothing.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

// Each test gets a table of three segments and its own temporary folder,
// which must be empty again at the end.
class Attest : public ::testing::Test {
 public:
  void SetUp() override {
    if (const char* old = std::getenv("TMPDIR")) old_tmpdir_ = old;
    ::setenv("TMPDIR", tmp_.path().c_str(), 1);
    // Three appends of 2, 1 and 3 rows give three segments, six rows and three history events;
    // each batch reuses the input name "b", which is written again before each append.
    table::AppendableTable t(dir(), std::nullopt, table::OpenMode::create);
    for (const char* b : {"a,1\nb,2\n", "c,3\n", "d,4\ne,5\nf,6"}) t.append_csv(inputs_.write("b", b));
  }
  void TearDown() override {
    EXPECT_EQ(tmp_.entry_count(), 0u) << "temporary files left behind";
    if (old_tmpdir_) ::setenv("TMPDIR", old_tmpdir_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }
  std::string dir() const { return work_.file("t"); }
  std::string manifest_path() const { return dir() + "/manifest.json"; }
  json manifest() const { return json::parse(read_file(manifest_path())); }
  void save(const json& m) const { write_file_atomic(manifest_path(), json_text(m)); }
  // A segment's path joins the table folder with the file member of its manifest record.
  std::string segment(int i) const { return dir() + "/" + manifest()["segments"][i]["file"].get<std::string>(); }
  // Toggles the lowest bit of one byte and writes the file back whole.
  void flip(const std::string& path, std::uint64_t offset) const {
    std::string bytes = read_file(path);
    bytes[offset] ^= 0x01;
    write_file_atomic(path, bytes);
  }
  AttestationReport run(bool deep = false) {
    std::ostringstream progress;
    return attest(dir(), deep, progress);
  }

  ScratchDir work_, inputs_, tmp_;
  std::optional<std::string> old_tmpdir_;
};

TEST_F(Attest, HealthyTableWithoutAndWithDeepMode) {
  const auto before = listing(dir());
  AttestationReport r = run();
  EXPECT_EQ(listing(dir()), before);  // read only
  EXPECT_EQ(r.dir, dir());
  EXPECT_EQ(r.segments, 3u);
  EXPECT_EQ(r.rows, 6u);
  EXPECT_EQ(r.events, 3u);
  ASSERT_EQ(r.checks.size(), 3u);
  EXPECT_EQ(r.checks[0].layer, "contents");
  EXPECT_EQ(r.checks[0].status, true);
  EXPECT_EQ(r.checks[0].detail, "3 segment(s) re-hashed against the manifest");
  EXPECT_EQ(r.checks[1].status, true);
  EXPECT_EQ(r.checks[1].detail, "hash chain recomputed across 3 event(s) (appends/compactions)");
  EXPECT_EQ(r.checks[2].status, std::nullopt);
  EXPECT_EQ(r.checks[2].detail, BYTES_NOT_CHECKED);
  EXPECT_TRUE(r.verdict);
  // Twenty characters, the length of a UTC time written like the 2000-01-01T00:00:00Z used below.
  EXPECT_EQ(r.at.size(), 20u);

  // The root hash commits to the recorded digests and the chain head.
  const json m = manifest();
  json digests = json::array();
  for (const auto& s : m["segments"]) digests.push_back(s["sha256"]);
  // The root hash is the SHA-256 of this exact text: the last event's chain and then the recorded
  // digests, with this spacing.
  const std::string text = "{\"chain_head\": " + json_text(m["events"].back()["chain"]) +
                           ", \"segments\": " + json_text(digests) + "}";
  EXPECT_EQ(r.root_hash, to_hex(sha256(text)));

  std::ostringstream progress;
  AttestationReport deep = attest(dir(), true, progress);
  EXPECT_EQ(deep.checks[2].status, true);
  EXPECT_EQ(deep.checks[2].detail,
            "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original");
  EXPECT_TRUE(deep.verdict);
  EXPECT_NE(progress.str().find("integrity: SHA-256 verified"), std::string::npos);
  // Deep mode adds the bytes layer but does not change the root hash.
  EXPECT_EQ(deep.root_hash, r.root_hash);
}

TEST_F(Attest, EmptyTableHashesGenesis) {
  ScratchDir other;
  std::filesystem::create_directories(other.file("e"));
  // With no events, the chain head is the word "genesis" and the history has nothing to recompute.
  write_file_atomic(other.file("e/manifest.json"), "{\"segments\": []}");  // no "events" member
  AttestationReport r = attest(other.file("e"));
  EXPECT_EQ(r.rows, 0u);
  EXPECT_EQ(r.checks[0].detail, "0 segment(s) re-hashed against the manifest");
  EXPECT_EQ(r.checks[1].detail, "hash chain recomputed across 0 event(s) (appends/compactions)");
  EXPECT_EQ(r.root_hash, to_hex(sha256("{\"chain_head\": \"genesis\", \"segments\": []}")));
  EXPECT_TRUE(r.verdict);
}

TEST_F(Attest, TrailerDigestFlippedFailsContentsAndBytes) {
  const std::string healthy_root = run().root_hash;
  const std::string seg = segment(1);
  // Flips a byte near the end, in the trailer digest as the test's name says. The file's hash and
  // the deep decode check both fail, while the manifest and its chain are untouched.
  flip(seg, file_size(seg) - 36);
  AttestationReport r = run();
  EXPECT_EQ(r.checks[0].status, false);
  // Mismatches are listed by the file member of each record; the second segment is
  // segments/000002.qel.
  EXPECT_EQ(r.checks[0].detail, "3 segment(s) re-hashed against the manifest; MISMATCH: ['segments/000002.qel']");
  EXPECT_EQ(r.checks[1].status, true);
  EXPECT_FALSE(r.verdict);
  EXPECT_EQ(r.root_hash, healthy_root);  // the recorded digests, not the recomputed ones

  AttestationReport deep = run(true);
  EXPECT_EQ(deep.checks[2].status, false);
  EXPECT_EQ(deep.checks[2].detail,
            "3 segment(s) decompressed; embedded SHA-256 trailer verified decode == original; FAILED: "
            "['segments/000002.qel']");
}

TEST_F(Attest, FindingsOfEachLayer) {
  struct Case {
    const char* what;
    std::function<void(Attest&)> damage;
    std::optional<bool> contents, history, bytes;
  };
  // Each case damages the table and gives the expected contents, history and bytes status of a
  // deep run. Upper-case digests fail contents, so that comparison is case-sensitive. A lowered id
  // or an edited seal time only breaks the chain, and a changed byte count fails contents. A row
  // count rewritten in both places, with the chain rebuilt, passes contents and history, so only
  // decoding the segment catches it.
  const Case cases[] = {
      {"segment deleted", [](Attest& a) { std::filesystem::remove(a.segment(0)); }, false, true, false},
      {"digests in upper case",
       [](Attest& a) {
         json m = a.manifest();
         for (auto& s : m["segments"]) {
           std::string d = s["sha256"];
           for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
           s["sha256"] = d;
         }
         a.save(m);  // the history recorded the digests as written, so it disagrees too
       },
       false, false, true},
      {"history edited", [](Attest& a) {
         json m = a.manifest();
         m["events"][0]["at"] = "2000-01-01T00:00:00Z";
         a.save(m);
       }, true, false, true},
      // Every member of a segment record is vouched for by some layer.
      {"last id lowered onto a listed segment", [](Attest& a) {
         json m = a.manifest();
         m["segments"][2]["id"] = 1;
         a.save(m);
       }, true, false, true},
      {"seal time edited", [](Attest& a) {
         json m = a.manifest();
         m["segments"][0]["sealed_at"] = "2000-01-01T00:00:00Z";
         a.save(m);
       }, true, false, true},
      {"byte count edited", [](Attest& a) {
         json m = a.manifest();
         m["segments"][1]["bytes"] = m["segments"][1]["bytes"].get<std::uint64_t>() + 1;
         a.save(m);
       }, false, true, true},
      {"row count rewritten and the history chained again", [](Attest& a) {
         json m = a.manifest();
         m["segments"][1]["rows"] = 5;
         m["events"][1]["rows"] = 5;
         // Each later event's prev is set to the chain before it and its chain is recomputed with
         // chain_of, so the history checks out again.
         std::string prev = m["events"][0]["chain"];
         for (std::size_t i = 1; i < m["events"].size(); ++i) {
           m["events"][i]["prev"] = prev;
           m["events"][i]["chain"] = table::chain_of(m["events"][i]);
           prev = m["events"][i]["chain"];
         }
         a.save(m);
       }, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScratchDir copy;
    // The healthy table is copied before the damage and put back afterwards, so each case starts
    // from the same three segments.
    std::filesystem::copy(dir(), copy.file("t"), std::filesystem::copy_options::recursive);
    c.damage(*this);
    AttestationReport r = run(true);
    EXPECT_EQ(r.checks[0].status, c.contents);
    EXPECT_EQ(r.checks[1].status, c.history);
    EXPECT_EQ(r.checks[2].status, c.bytes);
    EXPECT_FALSE(r.verdict);
    EXPECT_EQ(r.checks[1].detail.ends_with(" -- CHAIN BROKEN"), c.history == false);
    std::filesystem::remove_all(dir());
    std::filesystem::copy(copy.file("t"), dir(), std::filesystem::copy_options::recursive);
  }
}

TEST_F(Attest, ErrorsThatEndTheAttestation) {
  // Missing members of a record or of the manifest throw KeyLookup rather than counting as a
  // failed layer.
  EXPECT_THROW(attest(work_.file("nosuchdir")), OSError);
  EXPECT_THROW(attest(inputs_.path()), InvalidValue);  // a folder, but no table
  json m = manifest();
  m["segments"][0].erase("rows");
  save(m);
  EXPECT_THROW(run(), KeyLookup);
  m = manifest();
  m.erase("segments");
  save(m);
  EXPECT_THROW(run(), KeyLookup);
}

// A damaged record may name a pipe or a device of no size: attesting ends
// with an error instead of reading it (a pipe with no writer, or /dev/zero,
// would never end).
TEST_F(Attest, ASegmentThatIsNoRegularFileEndsTheAttestation) {
  // The recorded size is set to 0, so a size comparison finds nothing wrong; both the shallow and
  // the deep run must still throw OSError.
  const std::string pipe = dir() + "/segments/pipe.qel";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  for (const char* file : {"segments/pipe.qel", "/dev/zero"}) {
    json m = manifest();
    m["segments"][0]["file"] = file;
    m["segments"][0]["bytes"] = 0;
    save(m);
    EXPECT_THROW(run(), OSError) << file;
    EXPECT_THROW(run(true), OSError) << file;
  }
}

TEST_F(Attest, PageLines) {
  json m = manifest();
  AttestationReport r = run();
  // The report is altered by hand to test formatting. The row count gets thousands separators, the
  // folder and the details are HTML-escaped with a single quote as &#x27;, and a false verdict or
  // layer is shown in red.
  r.rows = 1234567;
  r.dir = "/data/<t>&co";
  r.checks[0] = {"contents", false, "3 segment(s) re-hashed against the manifest; MISMATCH: ['<b>.seg']"};
  r.verdict = false;
  const std::string page = attestation_page(r);
  ASSERT_NE(page.back(), '\n');
  std::vector<std::string> lines;
  std::istringstream in(page);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[3], ".v{font-size:1.3rem;font-weight:700;color:#cf222e}");
  EXPECT_EQ(lines[6], "<p class=\"v\">VERIFICATION FAILED</p>");
  EXPECT_EQ(lines[7], "<p><b>/data/&lt;t&gt;&amp;co</b> \u2014 3 segment(s), 1,234,567 rows,");
  EXPECT_EQ(lines[8], "3 history event(s), generated " + r.at + " (UTC).</p>");
  EXPECT_EQ(lines[9],
            "<table><tr><th>layer</th><th>status</th><th>what was checked</th></tr>"
            "<tr><td>contents</td><td style='color:#cf222e'>FAILED</td><td>3 segment(s) re-hashed against the "
            "manifest; MISMATCH: [&#x27;&lt;b&gt;.seg&#x27;]</td></tr>"
            "<tr><td>history</td><td style='color:#2da44e'>VERIFIED</td><td>hash chain recomputed across 3 "
            "event(s) (appends/compactions)</td></tr>"
            "<tr><td>bytes</td><td style='color:#9a6700'>NOT CHECKED</td><td>" +
                std::string(BYTES_NOT_CHECKED) + "</td></tr></table>");
  EXPECT_EQ(lines[10], "<p>Root hash (segment hashes + chain head): <code>" + r.root_hash + "</code><br>");
  EXPECT_EQ(lines[13], "</body></html>");
}

}  // namespace
}  // namespace qel::reports

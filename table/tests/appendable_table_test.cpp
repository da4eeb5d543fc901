/*
 * Exercises AppendableTable end to end in scratch folders: row counting, opening without writes,
 * the records and hash chain an append leaves, how a later batch continues the first segment's
 * layout, and the refusals that keep sealed segments untouched. Most tests append small batches in
 * create mode, then edit manifest.json directly and read it back, since manifest() reads the
 * stored file on every call. Folder listings taken before and after a refused or failed append
 * show that nothing was written.
 */
#include "table/appendable_table.h"

#include <filesystem>
#include <functional>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "common/errors.h"
#include "common/file_io.h"
#include "common/json_text.h"
#include "common/printed_forms.h"
#include "container/decompress.h"
#include "container/sha256.h"
#include "readers/range_reader.h"
#include "table/event_chain.h"
#include "tests/support/scratch_dir.h"

namespace qel::table {
namespace {

using json = nlohmann::ordered_json;
using testing_support::ScratchDir;

// Every path below root, files and folders alike, so a new segment, folder or manifest shows up as
// a difference; a missing root gives an empty set.
std::set<std::string> listing(const std::string& root) {
  std::set<std::string> names;
  if (!std::filesystem::exists(root)) return names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) names.insert(e.path().string());
  return names;
}

// Decompresses a segment into the scratch folder and returns its bytes, so a test can compare them
// with the batch it was sealed from.
std::string decoded(const std::string& segment, const ScratchDir& scratch) {
  std::ostringstream progress;
  decompress(segment, scratch.file("decoded"), progress);
  return read_file(scratch.file("decoded"));
}

TEST(TableRows, EveryLineIsARow) {
  ScratchDir d;
  struct Case { std::string bytes; std::uint64_t rows; };
  // Traced through count_rows: "" has no feeds and keeps the initial last byte '\n', giving 0; "a"
  // is 0 feeds plus 1 for the unterminated line; "x\r\ny" is 1 feed plus 1, the \r staying in a
  // row; "\n\n" is 2 feeds.
  const Case cases[] = {{"", 0}, {"a", 1}, {"a\n", 1}, {"name,age\n1,2\n", 2}, {"x\r\ny", 2}, {"\n\n", 2}};
  for (const auto& c : cases) EXPECT_EQ(count_rows(d.write("b", c.bytes)), c.rows) << repr_bytes(c.bytes);
}

TEST(AppendableTable, OpeningWritesNothingAndNeedsAManifest) {
  ScratchDir d;
  EXPECT_THROW(AppendableTable(d.file("missing")), OSError);
  EXPECT_THROW(AppendableTable(d.path()), InvalidValue);  // a folder, but no table

  // Create mode accepts a path that does not exist yet and still writes nothing.
  AppendableTable fresh(d.file("t"), std::nullopt, OpenMode::create);
  EXPECT_FALSE(path_exists(d.file("t")));
  // manifest() falls back to the empty manifest while no file exists, and verify_chain accepts it:
  // an empty history is intact, and zero append events match zero segments.
  EXPECT_EQ(fresh.manifest()["segments"].size(), 0u);
  EXPECT_EQ(fresh.manifest()["events"].size(), 0u);
  EXPECT_TRUE(fresh.verify_chain());
  EXPECT_FALSE(path_exists(d.file("t")));

  // The first append creates the folder; afterwards, opening it in existing mode and reading must
  // leave the listing exactly as it was.
  fresh.append_csv(d.write("batch", "1\n2\n"));
  const auto before = listing(d.file("t"));
  AppendableTable existing(d.file("t"));
  existing.manifest();
  EXPECT_TRUE(existing.verify_chain());
  EXPECT_EQ(listing(d.file("t")), before);
}

TEST(AppendableTable, SegmentsRecordsAndChain) {
  ScratchDir d, scratch;
  AppendableTable t(d.file("t"), 2, OpenMode::create);
  // The batches cover a header line, a CRLF line without a final feed, and UTF-8 next to bytes
  // that are not valid UTF-8; each must decode back byte for byte.
  const std::string batches[] = {"name,age\nann,3\nbob,4\n", "x\r\ny", "caf\xc3\xa9 \xe2\x82\xac\n\xff\xfe raw\n"};
  std::int64_t id = 0;
  for (const auto& b : batches) {
    json rec = t.append_csv(scratch.write("batch", b));
    EXPECT_EQ(rec["id"], ++id);
    EXPECT_EQ(rec["rows"], count_rows(scratch.file("batch")));
    EXPECT_EQ(std::vector<std::string>({"id", "rows", "bytes"}).size(), rec.size());
  }
  // rows counts line feeds whatever the first line looks like: three feeds give 3.
  EXPECT_EQ(t.append_csv(scratch.write("batch", "name,age\nann,3\nbob,4\n"))["rows"], 3);  // a header line is a row

  // A second object on the same folder sees every append and continues it.
  AppendableTable again(d.file("t"));
  // A second object reads the manifest afresh under the lock, so its append becomes id 5 and links
  // onto the fourth event.
  again.append_csv(scratch.write("batch", "last\n"));
  const json m = t.manifest();
  ASSERT_EQ(m["segments"].size(), 5u);
  ASSERT_EQ(m["events"].size(), 5u);
  std::string prev = GENESIS;
  for (std::size_t i = 0; i < 5; ++i) {
    const json& seg = m["segments"][i];
    const std::string path = d.file("t") + "/" + seg["file"].get<std::string>();
    EXPECT_EQ(seg["id"], static_cast<std::int64_t>(i + 1));
    EXPECT_EQ(seg["sha256"], to_hex(sha256_of_file(path)));
    EXPECT_EQ(seg["bytes"], file_size(path));
    const json& ev = m["events"][i];
    EXPECT_EQ(ev["prev"], prev);
    EXPECT_EQ(ev["chain"], chain_of(ev));
    prev = ev["chain"];
    if (i < 3) {
      EXPECT_EQ(decoded(path, scratch), batches[i]);
    }
  }
  EXPECT_TRUE(t.verify_chain());
}

// A later batch carries the table on: its first line is a row however much
// it looks like a header, its rows are the records as wide as the table's
// first record, its columns answer to the table's names, and its fields are
// read with quotes when the first segment's were, else as the batch shows
// them (quoted fields first met in it read as CSV readers read them).
TEST(AppendableTable, LaterSegmentsCarryTheTableOn) {
  using Names = std::optional<std::vector<std::string>>;
  // Each case gives the two batches, whether each segment reads quotes, the table's column names
  // (none when the first batch has no header), the later segment's first column in row order, and
  // how many of its records differ from the table's width.
  struct Case {
    const char* name;
    std::string first, later;
    bool first_quoted, later_quoted;
    Names names;
    std::vector<std::string> later_first_column;  // the later segment's rows, by the first column's name or position
    std::uint64_t later_other_width;
  };
  // In the third case the lone "3" opening the later batch is one field against the table's three,
  // so it is an other-width record rather than a header, and the scan returns bob and cid; the
  // fourth case keys its column by position 0, since nothing is named.
  const Case cases[] = {
      {"quoted fields found in the first batch", "name,city\n\"Smith, John\",oslo\n", "ann,rome\nbob,paris\n", true,
       true, Names({{"name", "city"}}), {"ann", "bob"}, 0},
      {"quoted fields first met in a later batch", "id,v\n1,2\n", "\"x,y\",3\n4,5\n", false, true,
       Names({{"id", "v"}}), {"x,y", "4"}, 0},
      {"a short line starting a later batch", "name,note,n\nann,x,1\n", "3\nbob,y,2\ncid,z,3\n", false, false,
       Names({{"name", "note", "n"}}), {"bob", "cid"}, 1},
      {"a first batch of data names nothing", "1,oslo\n", "2,rome\n3\n", false, false, std::nullopt, {"2"}, 1},
  };
  for (const auto& c : cases) {
    ScratchDir d, scratch;
    AppendableTable t(d.file("t"), std::nullopt, OpenMode::create);
    t.append_csv(scratch.write("b1", c.first));
    t.append_csv(scratch.write("b2", c.later));
    const json segments = t.manifest()["segments"];
    const RangeReader first(d.file("t") + "/" + segments[0]["file"].get<std::string>());
    const RangeReader later(d.file("t") + "/" + segments[1]["file"].get<std::string>());
    EXPECT_EQ(first.meta().quote_aware, c.first_quoted) << c.name;
    EXPECT_FALSE(later.meta().header) << c.name;
    EXPECT_EQ(later.meta().quote_aware, c.later_quoted) << c.name;
    EXPECT_EQ(later.meta().ncols, first.meta().ncols) << c.name;
    EXPECT_EQ(later.column_names(), c.names) << c.name;
    const QueryValue key = c.names ? QueryValue(c.names->front()) : QueryValue(0);
    const QueryResult rows = later.scan({}, std::vector<QueryValue>{key});
    std::vector<std::string> got;
    for (const auto& row : rows.rows) got.push_back(row.at(0).value_or("<null>"));
    EXPECT_EQ(got, c.later_first_column) << c.name;
    EXPECT_EQ(rows.stats.value("other_width_records", std::uint64_t{0}), c.later_other_width) << c.name;
    // Reading the later segment differently must not change its stored bytes: it decodes back to
    // the batch exactly.
    EXPECT_EQ(decoded(d.file("t") + "/" + segments[1]["file"].get<std::string>(), scratch), c.later) << c.name;
  }
}

TEST(AppendableTable, ChainCatchesEditedDroppedAndReorderedHistory) {
  ScratchDir d, scratch;
  AppendableTable t(d.file("t"), std::nullopt, OpenMode::create);
  for (const char* b : {"1\n", "2\n", "3\n"}) t.append_csv(scratch.write("b", b));
  const std::string manifest = d.file("t") + "/" + MANIFEST_NAME;
  const json good = t.manifest();

  struct Edit { const char* what; std::function<void(json&)> change; };
  // Each edit fails for its own reason: an edited, dropped or swapped event breaks a hash or a
  // prev link, a dropped last event leaves the third segment without an append, a changed digest
  // breaks a match, and a dropped segment leaves one append too many.
  const Edit edits[] = {
      {"event field edited", [](json& m) { m["events"][1]["rows"] = 99; }},
      {"event dropped", [](json& m) { m["events"].erase(m["events"].begin() + 1); }},
      {"last event dropped", [](json& m) { m["events"].erase(m["events"].begin() + 2); }},
      {"events swapped", [](json& m) { std::swap(m["events"][0], m["events"][1]); }},
      {"segment digest edited", [](json& m) { m["segments"][0]["sha256"] = std::string(64, '0'); }},
      {"segment dropped", [](json& m) { m["segments"].erase(m["segments"].begin()); }},
      {"chain value missing", [](json& m) { m["events"][2].erase("chain"); }},
  };
  for (const auto& e : edits) {
    json m = good;
    e.change(m);
    write_file_atomic(manifest, json_text(m));
    EXPECT_FALSE(t.verify_chain()) << e.what;
  }
  write_file_atomic(manifest, json_text(good));
  EXPECT_TRUE(t.verify_chain());
}

// A history read from the file may hold an event whose kind is no text, with
// its chain value recomputed so the chain itself holds: that event is no
// append, so the listed segment has none and the table is not vouched for.
TEST(AppendableTable, AnEventKindThatIsNoTextIsNoAppend) {
  ScratchDir d, scratch;
  AppendableTable t(d.file("t"), std::nullopt, OpenMode::create);
  t.append_csv(scratch.write("b", "1\n"));
  const std::string manifest = d.file("t") + "/" + MANIFEST_NAME;
  // Four kinds that are not the text "append": a number, null, an array holding the text and an
  // object keyed by it.
  for (const json kind : {json(5), json(nullptr), json::array({"append"}), json::object({{"append", true}})}) {
    json m = t.manifest();
    m["events"][0]["kind"] = kind;
    // The chain value is recomputed after the edit, so chain_intact holds and only the pairing can
    // fail: one listed segment against zero append events.
    m["events"][0]["chain"] = chain_of(m["events"][0]);
    write_file_atomic(manifest, json_text(m));
    ASSERT_TRUE(chain_intact(m["events"])) << json_text(kind);
    EXPECT_FALSE(t.verify_chain()) << json_text(kind);
    EXPECT_THROW(t.check_appendable(), InvalidValue) << json_text(kind);
  }
}

TEST(AppendableTable, FailedAppendRecordsNothing) {
  ScratchDir d, scratch;
  AppendableTable t(d.file("t"), std::nullopt, OpenMode::create);
  t.append_csv(scratch.write("b", "1\n"));
  const auto before = listing(d.file("t"));
  // count_rows throws on the missing batch before compress runs, and the segments folder already
  // exists from the first append, so the listing stays the same.
  EXPECT_THROW(t.append_csv(scratch.file("no-such-batch")), OSError);
  EXPECT_EQ(listing(d.file("t")), before);
  EXPECT_EQ(t.manifest()["segments"].size(), 1u);
  EXPECT_TRUE(t.verify_chain());
}

TEST(AppendableTable, RefusesAFolderItsManifestDoesNotFit) {
  ScratchDir d, scratch;
  const std::string dir = d.file("t");
  {
    AppendableTable t(dir, std::nullopt, OpenMode::create);
    for (const char* b : {"1\n", "2\n", "3\n"}) t.append_csv(scratch.write("b", b));
  }
  const std::string manifest = dir + "/" + MANIFEST_NAME;
  const std::string good = read_file(manifest);
  struct Damage {
    const char* what;
    std::function<void(json&)> change;
  };
  // Each damage trips a different check. Ids 1, 2, 1 do not rise, and "2" and 0 are not valid ids.
  // A name other than segment_name(id) is refused, an upper-case digest is no digest, one extra
  // byte mismatches the file size, and -1 is no count. An edited seal time breaks the event match,
  // and a dropped event breaks the chain or leaves a segment unrecorded.
  const Damage damages[] = {
      {"last id lowered onto a listed segment", [](json& m) { m["segments"][2]["id"] = 1; }},
      {"id not a number", [](json& m) { m["segments"][1]["id"] = "2"; }},
      {"id zero", [](json& m) { m["segments"][0]["id"] = 0; }},
      {"file of another segment", [](json& m) { m["segments"][2]["file"] = "segments/000001.qel"; }},
      {"file outside the segments", [](json& m) { m["segments"][2]["file"] = "../elsewhere.qel"; }},
      {"digest in upper case",
       [](json& m) {
         std::string d = m["segments"][0]["sha256"];
         for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         m["segments"][0]["sha256"] = d;
       }},
      {"byte count off by one", [](json& m) { m["segments"][1]["bytes"] = m["segments"][1]["bytes"].get<int>() + 1; }},
      {"negative row count", [](json& m) { m["segments"][1]["rows"] = -1; }},
      {"seal time gone", [](json& m) { m["segments"][1].erase("sealed_at"); }},
      {"seal time edited", [](json& m) { m["segments"][1]["sealed_at"] = "2000-01-01T00:00:00Z"; }},
      {"segment record not an object", [](json& m) { m["segments"][1] = 2; }},
      {"another format", [](json& m) { m["format"] = "qel_table/9"; }},
      {"no event list", [](json& m) { m.erase("events"); }},
      {"event dropped", [](json& m) { m["events"].erase(m["events"].begin() + 1); }},
      {"segment without its event", [](json& m) {
         m["events"].erase(m["events"].begin() + 2);
       }},
      {"event edited", [](json& m) { m["events"][0]["rows"] = 7; }},
  };
  for (const auto& damage : damages) {
    json m = json::parse(good);
    damage.change(m);
    write_file_atomic(manifest, json_text(m));
    const auto before = listing(dir);
    AppendableTable t(dir, std::nullopt, OpenMode::create);
    EXPECT_THROW(t.check_appendable(), InvalidValue) << damage.what;
    try {
      t.append_csv(scratch.write("b", "new\n"));
      ADD_FAILURE() << damage.what << ": appended";
    } catch (const InvalidValue& e) {
      EXPECT_NE(std::string(e.what()).find("nothing was appended"), std::string::npos) << e.what();
    }
    EXPECT_EQ(listing(dir), before) << damage.what;
    EXPECT_EQ(read_file(manifest), json_text(m)) << damage.what;
  }

  // Listed files that are gone or resized.
  write_file_atomic(manifest, good);
  const std::string second = dir + "/segments/000002.qel";
  const std::string kept = read_file(second);
  std::filesystem::remove(second);
  // stat fails on the removed segment, then one extra byte gives a size that differs from the
  // recorded bytes; restoring the file makes the folder appendable again.
  EXPECT_THROW(AppendableTable(dir).check_appendable(), InvalidValue);
  write_file_atomic(second, kept + "x");
  EXPECT_THROW(AppendableTable(dir).check_appendable(), InvalidValue);
  write_file_atomic(second, kept);
  AppendableTable(dir).check_appendable();
  EXPECT_TRUE(AppendableTable(dir).verify_chain());
}

TEST(AppendableTable, SegmentsWithoutAManifestAreNeverWrittenOver) {
  ScratchDir d, scratch;
  const std::string dir = d.file("t");
  {
    AppendableTable t(dir, std::nullopt, OpenMode::create);
    t.append_csv(scratch.write("b", "sealed\n"));
  }
  // Without a manifest, the sealed 000001.qel in the segments folder makes both check_appendable
  // and append_csv refuse, and neither writes a manifest.
  std::filesystem::remove(dir + "/" + MANIFEST_NAME);
  const std::string sealed = read_file(dir + "/segments/000001.qel");
  AppendableTable t(dir, std::nullopt, OpenMode::create);
  EXPECT_THROW(t.check_appendable(), InvalidValue);
  EXPECT_THROW(t.append_csv(scratch.write("b", "new\n")), InvalidValue);
  EXPECT_EQ(read_file(dir + "/segments/000001.qel"), sealed);
  EXPECT_FALSE(path_exists(dir + "/" + MANIFEST_NAME));

  // Hidden temporary files alone are no segments.
  ScratchDir other;
  std::filesystem::create_directories(other.file("t/segments"));
  // The name starts with a dot, which check_no_unlisted_segments skips, and is not 000001.qel, so
  // the first append still takes id 1.
  other.write("t/segments/.000001.qel.partial-abcdefgh", "half");
  AppendableTable fresh(other.file("t"), std::nullopt, OpenMode::create);
  fresh.check_appendable();
  EXPECT_EQ(fresh.append_csv(scratch.write("b", "x\n"))["id"], 1);
}

TEST(AppendableTable, ANewSegmentTakesTheFirstFreeNameAboveTheLastListed) {
  ScratchDir d, scratch;
  const std::string dir = d.file("t");
  AppendableTable t(dir, std::nullopt, OpenMode::create);
  t.append_csv(scratch.write("b", "1\n"));
  // What an append killed before its manifest write leaves, and a stray name.
  write_file_atomic(dir + "/segments/000002.qel", "sealed but never listed");
  std::filesystem::create_symlink("nowhere", dir + "/segments/000003.qel");
  const json rec = t.append_csv(scratch.write("b", "2\n"));
  EXPECT_EQ(rec["id"], 4);
  EXPECT_EQ(read_file(dir + "/segments/000002.qel"), "sealed but never listed");
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/segments/000003.qel"));
  const json m = t.manifest();
  EXPECT_EQ(m["segments"][1]["file"], "segments/000004.qel");
  EXPECT_TRUE(t.verify_chain());
  // The unlisted 000002.qel and the link 000003.qel do not stop later appends: check_manifest_fits
  // only stats the files the manifest lists.
  t.check_appendable();
}

}  // namespace
}  // namespace qel::table

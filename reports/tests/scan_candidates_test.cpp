/*
 * Tests for choosing the files a savings scan measures. file_extension takes a name's last dot and
 * what follows it, and SKIP_EXT holds 15 lower-case extensions to skip. _candidates walks a root
 * in sorted path order and keeps regular files and links to them. It leaves out skipped
 * extensions, empty files, broken links, pipes and linked folders, and it stops once its limit is
 * reached.
 */
#include "reports/scan_candidates.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "tests/support/scratch_dir.h"

namespace qel::reports {
namespace {

using testing_support::ScratchDir;

TEST(ScanCandidates, ExtensionsAndTheSkipList) {
  // Dots that lead a name do not start an extension, so ".gz" and "..zip" have none, while
  // "notes." has "."; skipping compares the lower-cased extension.
  struct Case { std::string name, extension; bool skipped; };
  const Case cases[] = {
      {"a.tar.gz", ".gz", true},  {"DATA.GZ", ".GZ", true}, {"x.Woff2", ".Woff2", true},
      {"notes.", ".", false},     {".gz", "", false},       {"gz", "", false},
      {"..zip", "", false},       {"a.csv", ".csv", false}, {".hidden.JPEG", ".JPEG", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(file_extension(c.name), c.extension) << c.name;
    std::string lower = c.extension;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(SKIP_EXT.count(lower) == 1, c.skipped) << c.name;
  }
  EXPECT_EQ(SKIP_EXT.size(), 15u);
}

TEST(ScanCandidates, WalkOrderSkipsAndLinks) {
  ScratchDir d;
  d.write("b.csv", "b\n");
  d.write("a.log", "a\n");
  d.write("x.GZ", "zip\n");
  d.write("a.tar.gz", "zip\n");
  d.write(".gz", "kept\n");
  d.write("empty.txt", "");
  std::filesystem::create_directories(d.file("sub/deeper"));
  d.write("sub/c.ndjson", "{}\n");
  d.write("sub/deeper/d.txt", "d\n");
  d.write("sub/0first.txt", "0\n");
  ASSERT_EQ(::symlink(d.file("a.log").c_str(), d.file("link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(d.file("gone").c_str(), d.file("broken.txt").c_str()), 0);
  ASSERT_EQ(::symlink(d.file("sub").c_str(), d.file("linked_dir").c_str()), 0);
  ASSERT_EQ(::mkfifo(d.file("pipe").c_str(), 0600), 0);

  const std::string root = d.path() + "/";
  // Paths come in byte order, with ".gz" first. link.txt is kept because it leads to a regular
  // file, while nothing under linked_dir appears.
  const std::vector<std::string> expected = {
      root + ".gz", root + "a.log", root + "b.csv", root + "link.txt",
      root + "sub/0first.txt", root + "sub/c.ndjson", root + "sub/deeper/d.txt",
  };
  EXPECT_EQ(_candidates(root, 200), expected);
  // Without the trailing separator the paths begin with the root as given.
  EXPECT_EQ(_candidates(d.path(), 200).front(), d.path() + "/.gz");

  // The limit is checked after each file: 0 and 1 both give the first file.
  EXPECT_EQ(_candidates(root, 1), std::vector<std::string>{root + ".gz"});
  EXPECT_EQ(_candidates(root, 0), std::vector<std::string>{root + ".gz"});
  EXPECT_EQ(_candidates(root, 5).size(), 5u);
}

TEST(ScanCandidates, MissingOrNonFolderRootYieldsNothing) {
  ScratchDir d;
  d.write("plain.txt", "x\n");
  // A missing root, or a plain file as root, gives an empty list rather than an error.
  EXPECT_TRUE(_candidates(d.file("nope"), 200).empty());
  EXPECT_TRUE(_candidates(d.file("plain.txt"), 200).empty());
}

}  // namespace
}  // namespace qel::reports

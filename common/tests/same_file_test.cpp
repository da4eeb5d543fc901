// The same-file rule on every kind of file: a regular file met by any name
// (itself, a symbolic or hard link, standard output sent to it) is refused;
// a terminal, /dev/null, a pipe or a socket given as both input and output
// holds nothing to write over and passes. Outputs that are one file, and the
// run's own outputs found in a walk.
#include "common/same_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_io.h"
#include "tests/support/redirected_descriptor.h"
#include "tests/support/scratch_dir.h"

namespace qel {
namespace {

using testing_support::RedirectedDescriptor;
using testing_support::ScratchDir;

std::string fd_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// Descriptors a test opens, closed when it ends.
class OpenDescriptors {
 public:
  OpenDescriptors() = default;
  OpenDescriptors(const OpenDescriptors&) = delete;
  OpenDescriptors& operator=(const OpenDescriptors&) = delete;
  ~OpenDescriptors() {
    for (int fd : fds_) ::close(fd);
  }
  int keep(int fd) {
    if (fd >= 0) fds_.push_back(fd);
    return fd;
  }

 private:
  std::vector<int> fds_;
};

// Standard output sent to an open descriptor while the object lives (a
// socket has no path to open it by).
class StdoutTo {
 public:
  explicit StdoutTo(int fd) : saved_(::dup(STDOUT_FILENO)) {
    std::cout.flush();
    if (saved_ < 0 || ::dup2(fd, STDOUT_FILENO) < 0) ADD_FAILURE() << "cannot send standard output to " << fd;
  }
  StdoutTo(const StdoutTo&) = delete;
  StdoutTo& operator=(const StdoutTo&) = delete;
  ~StdoutTo() {
    std::cout.flush();
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
  }

 private:
  int saved_;
};

// A file that is no regular file, read and written by two names: what it
// is, the name read, the name written and a descriptor writing it.
struct Unrefusable {
  std::string what, input, output;
  int writer;
};

std::vector<Unrefusable> unrefusable_files(OpenDescriptors& open) {
  std::vector<Unrefusable> files{
      {"/dev/null", "/dev/null", "/dev/null", open.keep(::open("/dev/null", O_WRONLY | O_CLOEXEC))}};
  const int terminal = open.keep(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (terminal >= 0 && ::grantpt(terminal) == 0 && ::unlockpt(terminal) == 0) {
    const std::string name = ::ptsname(terminal);
    files.push_back({"a terminal", name, name, open.keep(::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC))});
  } else {
    ADD_FAILURE() << "no pseudo-terminal to test with";
  }
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) == 0) {
    open.keep(ends[0]);
    open.keep(ends[1]);
    files.push_back({"a pipe", fd_path(ends[0]), fd_path(ends[1]), ends[1]});
  }
  int sockets[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sockets) == 0) {
    open.keep(sockets[0]);
    open.keep(sockets[1]);
    files.push_back({"a socket", fd_path(sockets[0]), fd_path(sockets[0]), sockets[0]});
  }
  return files;
}

TEST(SameFile, ARegularFileMetByAnyNameIsRefused) {
  ScratchDir dir;
  const std::string input = dir.write("in.csv", "a\n");
  const std::string other = dir.write("other.csv", "b\n");
  std::filesystem::create_symlink(input, dir.file("soft"));
  ASSERT_EQ(::link(input.c_str(), dir.file("hard").c_str()), 0);
  for (const std::string& output : {input, dir.file("soft"), dir.file("hard")}) {
    EXPECT_THROW(refuse_outputs_among_inputs({other, output}, {dir.file("absent"), input}), SameFileError) << output;
    EXPECT_THROW(refuse_same_file(dir.file("soft"), output), SameFileError) << output;
  }
  EXPECT_NO_THROW(refuse_outputs_among_inputs({other, dir.file("absent"), ""}, {input, ""}));
  {
    // What the run prints lands in the input: refused whatever the outputs.
    RedirectedDescriptor stdout_to_input(STDOUT_FILENO, dir.file("hard"), O_WRONLY | O_APPEND);
    EXPECT_THROW(refuse_outputs_among_inputs({}, {input}), SameFileError);
    EXPECT_THROW(refuse_same_file(dir.file("soft"), "/dev/stdout"), SameFileError);
    EXPECT_NO_THROW(refuse_outputs_among_inputs({}, {other}));
  }
  EXPECT_EQ(read_file(input), "a\n");
  try {
    refuse_same_file(input, dir.file("soft"));
  } catch (const SameFileError& e) {
    EXPECT_EQ(std::string(e.what()),
              "input and output are the same file: '" + input + "' and '" + dir.file("soft") + "'");
  }
}

TEST(SameFile, AFileThatIsNoRegularFilePassesAsBothInputAndOutput) {
  OpenDescriptors open;
  for (const Unrefusable& file : unrefusable_files(open)) {
    EXPECT_NO_THROW(refuse_same_file(file.input, file.output)) << file.what;
    EXPECT_NO_THROW(refuse_outputs_among_inputs({file.output, file.input}, {file.input, file.output})) << file.what;
    EXPECT_NO_THROW(refuse_outputs_among_outputs({file.output, file.input})) << file.what;
    // Standard output sent to it, and read back by its name.
    const StdoutTo stdout_to_file(file.writer);
    EXPECT_NO_THROW(refuse_outputs_among_inputs({"/dev/stdout"}, {file.input})) << file.what;
    EXPECT_NO_THROW(refuse_outputs_among_inputs({}, {"/dev/stdout"})) << file.what;
    EXPECT_FALSE(OwnOutputs({{file.output, nullptr}}, nullptr).skips(file.input)) << file.what;
  }
}

TEST(SameFile, TwoOutputsThatAreOneFileAreRefusedAlsoBeforeTheyExist) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.file("dst"));
  std::filesystem::create_directory(dir.file("dst/sub"));
  std::filesystem::create_directory_symlink(dir.file("dst"), dir.file("dst-link"));
  const std::string made = dir.write("dst/made.qel", "x");
  ASSERT_EQ(::link(made.c_str(), dir.file("hard").c_str()), 0);
  const struct {
    std::vector<std::string> outputs;
    bool refused;
  } cases[] = {
      {{dir.file("dst/a.qel"), dir.file("dst/b.qel")}, false},
      {{dir.file("dst/a.qel"), dir.file("dst/a.qel")}, true},
      {{dir.file("dst/a.qel"), dir.file("dst/sub/../a.qel")}, true},
      {{dir.file("dst/./a.qel"), dir.file("dst-link/a.qel")}, true},
      {{dir.file("dst/a.qel"), dir.file("dst/a.qel.schema.json"), dir.file("dst/sub/a.qel")}, false},
      {{made, dir.file("dst-link/made.qel")}, true},
      {{made, dir.file("hard")}, true},
      {{made, dir.file("dst/other.qel"), "", ""}, false},
      {{"/dev/null", "/dev/null"}, false},
  };
  for (const auto& c : cases) {
    if (c.refused) EXPECT_THROW(refuse_outputs_among_outputs(c.outputs), SameFileError) << c.outputs.back();
    else EXPECT_NO_THROW(refuse_outputs_among_outputs(c.outputs)) << c.outputs.back();
  }
  // The many outputs that cannot meet each other meet the few alone.
  const std::vector<std::string> containers{dir.file("dst/a.qel"), dir.file("dst/b.qel"), made, dir.file("hard")};
  EXPECT_NO_THROW(refuse_outputs_among_outputs({dir.file("manifest.json")}, containers));
  EXPECT_NO_THROW(refuse_outputs_among_outputs({"", "/dev/null"}, containers));
  EXPECT_THROW(refuse_outputs_among_outputs({dir.file("manifest.json"), dir.file("dst/sub/../b.qel")}, containers),
               SameFileError);
  EXPECT_THROW(refuse_outputs_among_outputs({dir.file("dst-link/made.qel")}, containers), SameFileError);
  // Standard output counts where a caller names it.
  RedirectedDescriptor stdout_to_file(STDOUT_FILENO, made, O_WRONLY | O_APPEND);
  EXPECT_THROW(refuse_outputs_among_outputs({dir.file("dst-link/made.qel"), "/dev/stdout"}), SameFileError);
  EXPECT_NO_THROW(refuse_outputs_among_outputs({dir.file("dst/a.qel"), "/dev/stdout"}));
  EXPECT_THROW(refuse_outputs_among_outputs({"/dev/stdout"}, {dir.file("dst/a.qel"), dir.file("hard")}), SameFileError);
  try {
    refuse_outputs_among_outputs({dir.file("m.json"), "/dev/stdout"}, {dir.file("dst/a.qel"), made});
    ADD_FAILURE() << "standard output sent to an output was not refused";
  } catch (const SameFileError& e) {
    EXPECT_EQ(std::string(e.what()), "two outputs are the same file: '/dev/stdout' and '" + made + "'");
  }
}

// A walk's own output is one of the run's outputs (by any name) holding
// nothing or what the run writes there; one holding anything else is the
// user's file and refused, left as it was.
TEST(SameFile, OwnOutputsAreTheRunsOutputsHoldingWhatItWritesThere) {
  ScratchDir dir;
  const auto starts = [](std::string_view start) {
    return [start](std::string_view head) { return head.starts_with(start); };
  };
  const std::string report = dir.write("report.html", "<p>earlier page");
  const std::string log = dir.write("doctor.log", "table\nearlier run\n");
  const std::string data = dir.write("data.csv", "a\n");
  const std::string empty = dir.write("empty.csv", "");
  ASSERT_EQ(::link(report.c_str(), dir.file("hard").c_str()), 0);
  std::filesystem::create_symlink(report, dir.file("soft"));
  const OutputMark page = starts("<p>"), printed = starts("table\n");
  struct Case {
    std::string walked;                  // what the walk comes across
    std::vector<MarkedOutput> outputs;   // the run's outputs
    std::string stdout_to;               // the file standard output is appended to, or none
    std::optional<std::string> refused;  // the output named in the refusal, or skipped when none
  };
  const Case cases[] = {
      // An earlier run's output by each of its names.
      {report, {{report, page}}, "", std::nullopt},
      {dir.file("hard"), {{report, page}}, "", std::nullopt},
      {report, {{dir.file("soft"), page}}, "", std::nullopt},
      // Standard output appended to an earlier run's printout, or to a file
      // the redirection just made.
      {log, {{report, page}}, log, std::nullopt},
      {empty, {{dir.file("elsewhere"), page}}, empty, std::nullopt},
      // An output holding nothing the run could lose.
      {empty, {{empty, page}}, "", std::nullopt},
      // The page standard output is sent to (`--report /dev/stdout >> report.html`).
      {report, {{"/dev/stdout", page}}, report, std::nullopt},
      // The user's file named as the output, or taking what is printed.
      {data, {{data, page}}, "", data},
      {data, {{dir.file("elsewhere"), page}}, data, "/dev/stdout"},
      // What the run prints is no page: the mark goes with the output.
      {log, {{log, page}}, "", log},
      // A run without a mark for an output takes nothing there for its own.
      {report, {{report, nullptr}}, "", report},
  };
  for (const Case& c : cases) {
    const std::string label = c.walked + " / " + (c.outputs[0].path) + " / " + c.stdout_to;
    const std::string before = read_file(c.walked);
    std::optional<RedirectedDescriptor> stdout_to;
    if (!c.stdout_to.empty()) stdout_to.emplace(STDOUT_FILENO, c.stdout_to, O_WRONLY | O_APPEND);
    const OwnOutputs own(c.outputs, printed);
    if (!c.refused) {
      EXPECT_TRUE(own.skips(c.walked)) << label;
    } else {
      try {
        own.skips(c.walked);
        ADD_FAILURE() << label << ": not refused";
      } catch (const SameFileError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "input and output are the same file: '" + c.walked + "' and '" + *c.refused + "'")
            << label;
      }
    }
    // Any other file of the walk is none of the run's outputs.
    EXPECT_FALSE(own.skips(dir.file("other-absent"))) << label;
    if (c.walked != data) EXPECT_FALSE(own.skips(data)) << label;
    stdout_to.reset();
    EXPECT_EQ(read_file(c.walked), before) << label;
  }
  EXPECT_EQ(own_output_note("dd/report.html"), "note: skipping 'dd/report.html': it is this run's own output");
}

// An output the run may write but not read cannot be told from the user's
// file: it is refused, never taken for the run's own.
TEST(SameFile, AnOutputThatCannotBeReadIsNotTakenForTheRunsOwn) {
  if (::geteuid() == 0) GTEST_SKIP() << "every file can be read by root";
  ScratchDir dir;
  const std::string log = dir.write("unreadable.log", "table\n");
  ASSERT_EQ(::chmod(log.c_str(), 0200), 0);
  const OutputMark printed = [](std::string_view head) { return head.starts_with("table\n"); };
  EXPECT_THROW(OwnOutputs({{log, printed}}, printed).skips(log), SameFileError);
}

}  // namespace
}  // namespace qel

// Containers built to hurt the reader: a raw payload that expands far beyond
// its size decodes (or is refused) in flat memory, as does a stream's surplus
// past what its decoder reads, and a decompress killed outright leaves no
// partial file behind.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "common/file_io.h"
#include "container/backends.h"
#include "container/constants.h"
#include "container/integrity.h"
#include "container/registry.h"
#include "core/varint.h"
#include "codecs/queryable/queryable_format.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace qel::testing_support {
namespace {

constexpr std::size_t kBombSize = std::size_t{256} << 20;  // decoded bytes
// Small streams: what a bomb expands to, and a memory cap far below it that
// still holds a small stream at its 64 MiB ceiling.
constexpr std::size_t kSmallStreamBomb = std::size_t{512} << 20;
constexpr std::uint64_t kMemoryCap = std::uint64_t{200} << 20;

// A raw container whose small xz payload expands to kBombSize zero bytes;
// `honest` chooses whether its trailer holds the right digest.
std::string raw_bomb(bool honest) {
  static const std::string zeros(kBombSize, '\0');
  static const std::string body = MAGIC + std::string(1, static_cast<char>(RAW_ID)) +
                                  std::string(1, static_cast<char>(B_XZ)) + _backend_compress(zeros, B_XZ, 0);
  return _append_integrity(body, honest ? std::string_view(zeros) : std::string_view("something else"));
}

// Runs qel with its address space capped well below the decoded size.
ProgramResult run_capped(const std::vector<std::string>& args) {
  std::vector<std::string> argv{qel_program()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, "", "", 160000ull * 1024);
}

TEST(HostileContainer, RawBombDecodesOrIsRefusedInFlatMemory) {
  ScratchDir dir;
  dir.write("honest.qel", raw_bomb(true));
  dir.write("lying.qel", raw_bomb(false));

  ProgramResult r = run_capped({"decompress", dir.file("honest.qel"), dir.file("out")});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(std::filesystem::file_size(dir.file("out")), kBombSize);
  std::filesystem::remove(dir.file("out"));

  r = run_capped({"integrity", dir.file("honest.qel")});
  EXPECT_EQ(r.status, 0) << r.err;

  r = run_capped({"decompress", dir.file("lying.qel"), dir.file("out")});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err.rfind("error: not a valid QEL file (QELError: INTEGRITY CHECK FAILED", 0), 0u) << r.err;
  EXPECT_FALSE(std::filesystem::exists(dir.file("out")));

  // To standard output nothing is sent before the digest is known to match.
  r = run_capped({"decompress", dir.file("lying.qel"), "/dev/stdout"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out.find('\0'), std::string::npos);
  EXPECT_EQ(dir.entry_count(), 2u);
}

// Whenever the kill lands, the folder holds either the input alone or the
// input and the complete output: never a partial or temporary file. The kill
// is aimed at the moment the output file is open, when there is one.
TEST(HostileContainer, KilledDecompressLeavesNoPartialFile) {
  ScratchDir dir;
  dir.write("in.qel", raw_bomb(true));
  const std::string program = qel_program(), in = dir.file("in.qel"), out = dir.file("out");
  pid_t pid = fork();
  ASSERT_GE(pid, 0) << "fork: " << std::strerror(errno);
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    execl(program.c_str(), "qel", "decompress", in.c_str(), out.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  const auto give_up = std::chrono::steady_clock::now() + kGenerousWait;
  for (bool writing = false; !writing && std::chrono::steady_clock::now() < give_up;) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) {
      pid = -1;  // finished before the output was seen open
      break;
    }
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(fds, ec)) {
      std::error_code lec;
      if (std::filesystem::read_symlink(e.path(), lec).string().rfind(dir.path() + "/", 0) == 0 &&
          std::filesystem::read_symlink(e.path(), lec).string() != dir.file("in.qel"))
        writing = true;
    }
    std::this_thread::yield();
  }
  if (pid > 0) {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name == "in.qel") continue;
    EXPECT_EQ(name, "out") << "left behind";
    EXPECT_EQ(std::filesystem::file_size(e.path()), kBombSize) << "a partial output under the final name";
  }
}

// A stream's payload as stored: its back-end id and coded bytes.
using Coded = std::pair<int, std::string>;

// A container of `domain` encoding `input`, the streams named in `replaced`
// stored as given there (the other streams packed as the codec asks).
std::string with_streams(const std::string& domain, const std::string& input,
                         const std::map<std::string, const Coded*>& replaced) {
  ScratchDir dir;
  const EncodeResult encoded = make_codec(domain, CodecSettings{})->encode(dir.write("in", input));
  const std::set<std::string> stored = make_codec(domain, CodecSettings{})->stored_streams();
  std::string table = encode_varint(encoded.streams.size());
  for (const auto& [stream, bytes] : encoded.streams) {
    const auto it = replaced.find(stream);
    const int id = it != replaced.end() ? it->second->first : stored.count(stream) ? B_STORED : B_XZ;
    const std::string coded = it != replaced.end() ? it->second->second : _backend_compress(bytes, id, 6);
    table += encode_varint(stream.size()) + stream + static_cast<char>(id) + encode_varint(coded.size()) + coded;
  }
  const std::string body = MAGIC + static_cast<char>(*codec_id_of(domain)) + table;
  return _append_integrity(body, encoded.original);
}

// A small stream (a version and counts, an index, per-line flags) that
// expands to far more than its counts allow is refused after at most its
// ceiling: under a memory cap well below what it expands to, the refusal is
// the format's own, never an exhausted memory.
TEST(HostileContainer, SmallStreamsThatExpandAreRefusedInBoundedMemory) {
  const std::string zeros(kSmallStreamBomb, '\0');
  const Coded xz_zeros{B_XZ, _backend_compress(zeros, B_XZ, 0)};
  const Coded zstd_zeros{B_ZSTD, _backend_compress(zeros, B_ZSTD, 1)};
  const std::string csv = "a,b\n1,x\n2,y\n3,z\n";
  const std::string ndjson = "{\"a\":1,\"b\":\"x\"}\n{\"a\":2,\"b\":\"y\"}\n{\"a\":3,\"b\":\"z\"}\n";
  // A true meta followed by gigabytes: its version and counts pass, its size does not.
  ScratchDir source;
  const std::string meta =
      make_codec("qcolumnar", CodecSettings{})->encode(source.write("in.csv", csv)).streams.get_or_empty("meta");
  std::string meta_then_zeros = meta + zeros;
  meta_then_zeros.resize(kSmallStreamBomb);
  const Coded xz_meta_then_zeros{B_XZ, _backend_compress(meta_then_zeros, B_XZ, 0)};
  // A meta declaring a table of a trillion rows in a container of a few
  // hundred bytes: the index is held to the blocks the file can hold.
  QueryMeta huge = parse_meta(meta);
  huge.nlines = huge.n_struct = 1000000000000;
  huge.nrg = huge.n_struct / huge.rg + 1;
  huge.payload_len = huge.tail_off = 1000000000000;
  huge.tail_len = 0;
  const Coded huge_meta{B_XZ, _backend_compress(encode_meta(huge), B_XZ, 0)};

  struct Case {
    const char* domain;
    std::string input;
    std::map<std::string, const Coded*> replaced;
    std::string command;  // "decompress" or "query"
    std::string refusal;
  };
  const std::vector<Case> cases = {
      {"qcolumnar", csv, {{"meta", &xz_zeros}}, "decompress", "unsupported queryable meta version"},
      {"qcolumnar", csv, {{"meta", &xz_zeros}}, "query", "unsupported queryable meta version"},
      {"qcolumnar", csv, {{"meta", &xz_meta_then_zeros}}, "query", "stream 'meta' decodes to more than"},
      {"qcolumnar", csv, {{"index", &xz_zeros}}, "query", "stream 'index' decodes to more than"},
      {"qcolumnar", csv, {{"index", &zstd_zeros}}, "decompress", "stream 'index' decodes to more than"},
      {"qcolumnar", csv, {{"meta", &huge_meta}, {"index", &xz_zeros}}, "query", "stream 'index' decodes to more than"},
      {"qjson", ndjson, {{"meta", &xz_zeros}}, "query", "unsupported queryable meta version"},
      {"qjson", ndjson, {{"index", &xz_zeros}}, "query", "stream 'index' decodes to more than"},
      {"qjson", ndjson, {{"fields", &xz_zeros}}, "decompress", "stream 'fields' decodes to more than"},
      // Bytes the decoder does not read are ignored within a small stream's 64 MiB
      // ceiling (for flags, 64 MiB past one byte a line).
      {"json", ndjson, {{"meta", &xz_zeros}}, "decompress", "stream 'meta' decodes to more than 67108864 bytes"},
      {"json", ndjson, {{"flags", &xz_zeros}}, "decompress", "stream 'flags' decodes to more than 67108867 bytes"},
      {"json", ndjson, {{"flags", &zstd_zeros}}, "decompress", "stream 'flags' decodes to more than 67108867 bytes"},
      {"vcf", "##fileformat=VCFv4.2\n#CHROM\tPOS\n1\t5\n", {{"flags", &xz_zeros}}, "decompress",
       "stream 'flags' decodes to more than"},
      {"columnar", csv, {{"meta", &xz_zeros}}, "decompress", "unknown format version"},
  };
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string file = dir.write("bomb.qel", with_streams(c.domain, c.input, c.replaced));
    // One thread: the cap then measures the data held, not the address
    // space that helper threads reserve for their own heaps.
    std::vector<std::string> argv{"/usr/bin/env", "QEL_THREADS=1", qel_program(), c.command, file};
    if (c.command == "decompress") argv.push_back(dir.file("out"));
    const ProgramResult r = run_program(argv, "", "", kMemoryCap);
    const std::string what = std::string(c.domain) + " " + c.replaced.rbegin()->first + " " + c.command;
    EXPECT_NE(r.status, 0) << what;
    EXPECT_NE(r.err.find(c.refusal), std::string::npos) << what << ": " << r.err;
    EXPECT_FALSE(std::filesystem::exists(dir.file("out"))) << what;
  }
}

// Surplus after what a decoder reads is decoded only to be measured: a
// container whose data streams carry far more of it than the memory cap
// holds decodes to its text, as the integrity check confirms.
TEST(HostileContainer, SurplusDecodesInBoundedMemory) {
  const std::string surplus = '\n' + std::string(kSmallStreamBomb, '\0');  // for verbatim, texts past the last
  const std::string ndjson = "{\"a\":1,\"b\":\"x\"}\nnot json\n{\"a\":2,\"b\":\"y\"}\n";
  const std::string vcf = "#h\n1\t5\t.\tA\tG\t.\t.\t.\tGT\t0|0\t0|1\n";
  struct Case {
    const char* domain;
    std::string input;
    const char* stream;
    int backend;
  };
  const Case cases[] = {
      {"json", ndjson, "values", B_XZ}, {"json", ndjson, "verbatim", B_ZSTD}, {"vcf", vcf, "gt", B_ZSTD}};
  for (const Case& c : cases) {
    ScratchDir dir;
    const std::string stream =
        make_codec(c.domain, CodecSettings{})->encode(dir.write("in", c.input)).streams.get_or_empty(c.stream);
    const Coded with_surplus{c.backend, _backend_compress(stream + surplus, c.backend, 0)};
    const std::string file = dir.write("surplus.qel", with_streams(c.domain, c.input, {{c.stream, &with_surplus}}));
    const std::string what = std::string(c.domain) + " " + c.stream;
    for (const char* command : {"decompress", "integrity"}) {
      std::vector<std::string> argv{"/usr/bin/env", "QEL_THREADS=1", qel_program(), command, file};
      if (std::string(command) == "decompress") argv.push_back(dir.file("out"));
      const ProgramResult r = run_program(argv, "", "", kMemoryCap);
      EXPECT_EQ(r.status, 0) << what << " " << command << ": " << r.err;
    }
    EXPECT_EQ(read_file(dir.file("out")), c.input) << what;
  }
}

// One row of 40,000 cells (and the same with CR-only line ends, read as
// one record) compresses and restores: the per-column state follows the
// cells, not the column count (its memory is measured by hand).
TEST(HostileContainer, RowOfManyColumnsCompresses) {
  ScratchDir dir;
  std::string header, row;
  for (int c = 0; c < 40000; ++c) {
    header += (c ? ",c" : "c") + std::to_string(c);
    row += (c ? "," : "") + std::to_string(c * 7);
  }
  const std::pair<const char*, std::string> inputs[] = {{"wide.csv", header + "\n" + row + "\n"},
                                                        {"cr.csv", header + "\r" + row + "\r"}};
  for (const auto& [name, text] : inputs) {
    dir.write(name, text);
    for (const char* codec : {"qcolumnar", "auto"}) {
      ProgramResult r = run_qel({"compress", codec, dir.file(name), dir.file("t.qel")});
      ASSERT_EQ(r.status, 0) << name << " " << codec << ": " << r.err;
      ASSERT_EQ(run_qel({"decompress", dir.file("t.qel"), dir.file("back")}).status, 0);
      EXPECT_TRUE(slurp_file(dir.file("back")) == text) << name << " " << codec;
      std::filesystem::remove(dir.file("back"));
    }
  }
}

}  // namespace
}  // namespace qel::testing_support

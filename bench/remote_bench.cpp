// The remote reader measured by hand against the loopback HTTP server:
//   build/bench/remote_bench [--mb 1024] [--container FILE]
// makes (or takes) a qcolumnar container of about --mb MB of CSV, serves its
// folder on 127.0.0.1, and runs a selective query with range requests
// (requests, bytes, wall time), next to downloading the whole file and
// answering the same query from the copy.
#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>

#include "bench/bench_support.h"
#include "common/file_io.h"
#include "common/http_client.h"
#include "common/printed_forms.h"
#include "container/queryable_stream_compress.h"
#include "readers/qel_reader.h"
#include "readers/remote_qel.h"
#include "tests/support/loopback_http_server.h"

namespace {

using qel::bench::seconds_since;

// The first occurrence of name that has a following argument wins; a name given as the last
// argument is ignored.
std::string text_arg(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  const std::uint64_t mb = std::stoull(text_arg(argc, argv, "--mb", "1024"));
  std::string container = text_arg(argc, argv, "--container", "");
  // The folder name carries the process id, so runs in parallel do not share files; the whole
  // folder is removed at the end.
  const fs::path folder = fs::temp_directory_path() / ("qel-remote-bench-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  std::uint64_t rows = 0;
  if (container.empty()) {
    const std::string csv = (folder / "rows.csv").string();
    {
      // The CSV is created with mode 0600 and truncated if it already exists.
      qel::FileWriter w(::open(csv.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), csv);
      std::string buf = "id,ts,user,amount\n";
      // Flushed and buffered bytes are tested before each line is added, so the CSV stays below mb
      // MiB plus at most one line.
      while (w.bytes_written() + buf.size() < mb << 20) {
        // Rows use the same layout as query_bench: a rising id in column 0, ts = 1700000000 + 7 *
        // id, a user, and an amount.
        buf += std::to_string(rows) + "," + std::to_string(1700000000 + rows * 7) + ",user" +
               std::to_string(rows % 9973) + "," + std::to_string((rows * 2654435761u) % 100000) + "." +
               std::to_string(rows % 100) + "\n";
        ++rows;
        if (buf.size() > (4u << 20)) w.write(buf), buf.clear();
      }
      w.write(buf);
      w.close();
    }
    container = (folder / "data.qel").string();
    auto t0 = std::chrono::steady_clock::now();
    std::ostringstream quiet;
    qel::compress_queryable_streaming("qcolumnar", csv, container, {}, quiet);
    std::printf("%llu rows, csv %llu B -> container %llu B in %.1fs\n", (unsigned long long)rows,
                (unsigned long long)qel::file_size(csv), (unsigned long long)qel::file_size(container),
                seconds_since(t0));
    // The CSV is deleted once the container is built, leaving only data.qel for the server to
    // offer.
    fs::remove(csv);
  } else {
    fs::copy_file(container, folder / "data.qel");
    container = (folder / "data.qel").string();
    // A supplied container's row count is unknown, so 1000000 is assumed, which puts the query
    // range at 500000..501000.
    rows = 1000000;
  }
  qel::testing_support::LoopbackHttpServer server(folder.string());
  // The run stops through qel::bench::fail if the loopback server is not running.
  if (!server.running()) qel::bench::fail("the loopback server did not start");
  const std::string url = server.url("/data.qel");
  const std::string lo = std::to_string(rows / 2), hi = std::to_string(rows / 2 + 1000);
  const qel::Where where{{qel::QueryValue(0), qel::QueryValue::array({lo, hi})}};

  auto t0 = std::chrono::steady_clock::now();
  // Opening is timed on its own, and its requests and bytes are read before the query adds its
  // own.
  qel::RemoteQEL remote(url);
  const double open_s = seconds_since(t0);
  const std::uint64_t open_requests = remote.http_requests(), open_bytes = remote.http_bytes();
  const qel::QueryResult r = remote.query(where);
  std::printf("range requests: open %llu req / %s B in %.3fs; query %lld req / %s B; %lld rows; total %.3fs\n",
              (unsigned long long)open_requests, qel::with_commas_u(open_bytes).c_str(), open_s,
              r.stats["http_requests"].get<long long>(),
              qel::with_commas_u(r.stats["http_bytes_fetched"].get<unsigned long long>()).c_str(),
              r.stats["matched"].get<long long>(), seconds_since(t0));

  t0 = std::chrono::steady_clock::now();
  const std::string copy = (folder / "copy.qel").string();
  std::uint64_t downloaded = 0;
  {
    // The whole container is fetched in one GET and streamed to disk in 64 KiB pieces; the loop
    // ends when read returns 0.
    auto resp = qel::http_get(url);
    qel::FileWriter w(::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), copy);
    char piece[1 << 16];
    while (std::size_t n = resp->read(piece, sizeof piece)) w.write(std::string_view(piece, n)), downloaded += n;
    w.close();
  }
  const double download_s = seconds_since(t0);
  // The local total covers both the download and the scan of the copy.
  const qel::QueryResult local = qel::QELReader(copy).scan(where);
  std::printf("download whole file: 1 req / %s B in %.3fs; query from the copy: %lld rows; total %.3fs\n",
              qel::with_commas_u(downloaded).c_str(), download_s, local.stats["matched"].get<long long>(),
              seconds_since(t0));
  // Removes the container, the copy and the folder.
  fs::remove_all(folder);
  return 0;
}

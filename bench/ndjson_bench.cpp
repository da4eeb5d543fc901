// Hand-run benchmark of the json codec: shred and decode speed, peak memory,
// and the size of its streams each packed with xz -9 next to xz -9 and
// zstd -19 of the whole file. Inputs are NDJSON files on the command line, or
// "--events MB" for generated event records (derivable URLs built with the
// codec's own origins). "--write MB PATH" only writes such a file.
//   ndjson_bench --events 100
//   ndjson_bench --write 20 ev.ndjson
//   ndjson_bench some.ndjson
#include <lzma.h>
#include <sys/resource.h>
#include <zstd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "codecs/json/derivation_rules.h"
#include "codecs/json/shred_derive_json.h"
#include "common/file_io.h"
#include "bench/bench_support.h"

namespace {

using qel::bench::xz9_size;
using qel::bench::zstd19_size;
using qel::bench::seconds_since;
using qel::bench::peak_rss_mb;

// Event records of a code-hosting activity feed: actors, repositories, push
// and pull-request payloads, with URLs that the rules derive.
std::string events(std::size_t target_bytes) {
  using qel::ndjson::AVATAR_ORIGIN;
  using qel::ndjson::EVENT_API_ORIGIN;
  using qel::ndjson::WEB_ORIGIN;
  // The origins come from the codec's derivation rules, so the generated URLs take the form the
  // rules derive rather than arbitrary text.
  const std::string api(EVENT_API_ORIGIN), avatar(AVATAR_ORIGIN), web(WEB_ORIGIN);
  // The fixed seed means the same target size always yields the same records.
  std::mt19937_64 rng(11);
  const char* words[] = {"fix", "add", "update", "docs", "refactor", "tests", "bump", "merge", "parser", "build"};
  // PushEvent appears three times among the seven, so about three records in seven are pushes.
  const char* types[] = {"PushEvent", "PushEvent", "PushEvent", "PullRequestEvent", "WatchEvent", "CreateEvent",
                         "IssueCommentEvent"};
  auto hex40 = [&] {
    static const char d[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 40; ++i) s += d[rng() % 16];
    return s;
  };
  std::vector<std::pair<std::uint64_t, std::string>> users;
  // There are 5000 users, with ids from 1000 to 90000999 and logins made of a word and a number
  // below 10000; ids and logins may repeat across users.
  for (int i = 0; i < 5000; ++i) users.push_back({1000 + rng() % 90000000, std::string(words[rng() % 10]) + "-" + std::to_string(rng() % 10000)});
  std::string out;
  std::uint64_t id = 26000000000ULL;
  long sec = 0;
  // The size is checked before each record is added, so the output passes the target by up to one
  // line.
  while (out.size() < target_bytes) {
    const auto& [uid, login] = users[rng() % users.size()];
    std::string repo = users[rng() % users.size()].second + "/" + words[rng() % 10] + std::to_string(rng() % 50);
    std::string type = types[rng() % 7];
    std::string line = "{\"id\":\"" + std::to_string(id++) + "\",\"type\":\"" + type + "\",\"actor\":{\"id\":" +
                       std::to_string(uid) + ",\"login\":\"" + login + "\",\"display_login\":\"" + login +
                       "\",\"gravatar_id\":\"\",\"url\":\"" + api + "/users/" + login + "\",\"avatar_url\":\"" +
                       avatar + "/u/" + std::to_string(uid) + "?\"},\"repo\":{\"id\":" +
                       std::to_string(rng() % 700000000) + ",\"name\":\"" + repo + "\",\"url\":\"" + api +
                       "/repos/" + repo + "\"},\"payload\":{";
    if (type == "PushEvent") {
      // Each push carries 1 to 3 commits, with size and distinct_size both set to that count and
      // each commit URL built from the repository and its sha.
      int n = 1 + rng() % 3;
      line += "\"repository_id\":" + std::to_string(rng() % 700000000) + ",\"push_id\":" +
              std::to_string(16000000000ULL + rng() % 1000000) + ",\"size\":" + std::to_string(n) +
              ",\"distinct_size\":" + std::to_string(n) + ",\"ref\":\"refs/heads/main\",\"head\":\"" + hex40() +
              "\",\"before\":\"" + hex40() + "\",\"commits\":[";
      for (int c = 0; c < n; ++c) {
        std::string sha = hex40();
        line += std::string(c ? "," : "") + "{\"sha\":\"" + sha + "\",\"author\":{\"email\":\"" + login +
                "@users.example\",\"name\":\"" + login + "\"},\"message\":\"" + words[rng() % 10] + " " +
                words[rng() % 10] + "\",\"distinct\":true,\"url\":\"" + api + "/repos/" + repo + "/commits/" + sha +
                "\"}";
      }
      line += "]}";
    } else if (type == "PullRequestEvent") {
      std::string num = std::to_string(1 + rng() % 5000), sha = hex40();
      std::string base = api + "/repos/" + repo;
      // Every _links href is built from the same repository URL and number; review_comment keeps
      // the literal {/number} template.
      line += "\"action\":\"opened\",\"number\":" + num + ",\"pull_request\":{\"url\":\"" + base + "/pulls/" + num +
              "\",\"id\":" + std::to_string(rng() % 2000000000) + ",\"number\":" + num + ",\"state\":\"open\",\"title\":\"" +
              words[rng() % 10] + " " + words[rng() % 10] + "\",\"head\":{\"ref\":\"feature\",\"sha\":\"" + sha +
              "\"},\"_links\":{\"self\":{\"href\":\"" + base + "/pulls/" + num + "\"},\"html\":{\"href\":\"" + web +
              "/" + repo + "/pull/" + num + "\"},\"issue\":{\"href\":\"" + base + "/issues/" + num +
              "\"},\"comments\":{\"href\":\"" + base + "/issues/" + num + "/comments\"},\"review_comments\":{\"href\":\"" +
              base + "/pulls/" + num + "/comments\"},\"review_comment\":{\"href\":\"" + base +
              "/pulls/comments{/number}\"},\"commits\":{\"href\":\"" + base + "/pulls/" + num +
              "/commits\"},\"statuses\":{\"href\":\"" + base + "/statuses/" + sha + "\"}}}}";
    } else {
      // All other types, whether Watch, Create or IssueComment, get only an action of started.
      line += "\"action\":\"started\"}";
    }
    // Seconds advance by 0 to 2 per record, and the hour is 12 plus the elapsed hours modulo 12,
    // so times stay within 12:00:00 to 23:59:59 and wrap; for example, sec 3725 gives 13:02:05.
    sec += rng() % 3;
    char ts[32];
    std::snprintf(ts, sizeof ts, "2024-01-01T%02ld:%02ld:%02ldZ", 12 + sec / 3600 % 12, sec / 60 % 60, sec % 60);
    line += ",\"public\":true,\"created_at\":\"" + std::string(ts) + "\"";
    // About one record in four also names an organization, whose avatar URL follows the actor's
    // pattern.
    if (rng() % 4 == 0) {
      std::uint64_t oid = 1000 + rng() % 9000000;
      std::string org = words[rng() % 10] + std::string("-org");
      line += ",\"org\":{\"id\":" + std::to_string(oid) + ",\"login\":\"" + org + "\",\"gravatar_id\":\"\",\"url\":\"" +
              api + "/orgs/" + org + "\",\"avatar_url\":\"" + avatar + "/u/" + std::to_string(oid) + "?\"}";
    }
    out += line + "}\n";
  }
  return out;
}

void run(const std::string& label, const std::string& path) {
  using clock = std::chrono::steady_clock;
  std::string text = qel::read_file(path);
  double mb = text.size() / 1048576.0;

  auto t0 = clock::now();
  // The encoder is given the path rather than the text read above; that text serves only for the
  // round-trip check and the whole-file sizes.
  qel::EncodeResult encoded = qel::ShredDeriveJSON().encode(path);
  double encode_s = seconds_since(t0);
  long rss_encode = peak_rss_mb();

  t0 = clock::now();
  std::string decoded = qel::ShredDeriveJSON().decode(encoded.streams);
  double decode_s = seconds_since(t0);
  long rss_decode = peak_rss_mb();

  std::size_t packed = 0;
  // Each stream is packed alone and also charged its name's length plus 6 bytes, so a stream named
  // ids that packs to 1000 bytes counts 1009.
  for (const auto& [name, bytes] : encoded.streams) packed += xz9_size(bytes) + name.size() + 6;
  std::printf("%s: %.1f MB, %s\n", label.c_str(), mb, decoded == text ? "round trip ok" : "ROUND TRIP MISMATCH");
  std::printf("  stats      %s\n", encoded.stats.dump().c_str());
  std::printf("  shred      %.1f MB/s   decode %.1f MB/s   peak RSS %ld MB after encode, %ld MB after decode\n",
              mb / encode_s, mb / decode_s, rss_encode, rss_decode);
  std::printf("  streams xz -9 %zu   xz -9 %zu   zstd -19 %zu bytes\n", packed, xz9_size(text), zstd19_size(text));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // --write needs exactly a size and a path; the size is read with atof, so 0.5 asks for 524288
  // bytes.
  if (args.size() == 3 && args[0] == "--write") {
    qel::write_file_atomic(args[2], events(static_cast<std::size_t>(std::atof(args[1].c_str()) * 1048576)));
    return 0;
  }
  if (args.size() == 2 && args[0] == "--events") {
    // The encoder reads from a file, so generated events are first written to a temporary .ndjson
    // file.
    qel::TempFile tmp(".ndjson");
    qel::write_file_atomic(tmp.path(), events(static_cast<std::size_t>(std::atof(args[1].c_str()) * 1048576)));
    run("events " + args[1] + " MB", tmp.path());
    return 0;
  }
  if (args.empty()) {
    std::fprintf(stderr, "usage: ndjson_bench --events MB | --write MB PATH | FILE...\n");
    return 2;
  }
  // Any other arguments are all taken as file paths, including a lone --events or a --write
  // missing one of its values.
  for (const auto& path : args) run(path, path);
  return 0;
}

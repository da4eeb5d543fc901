// What a JSON text from outside costs to read by the number of members its
// objects hold. Each reading of common/json_read.h is given texts of one
// size (1 MiB - 1 byte, the request bodies' cap, by default): an object of
// distinct members filling it ("distinct"), an object of --members members
// whose last is then given again until it is full ("repeats"), an array of
// small objects, as manifests and ledgers hold ("records"), and, for the
// ratios, an object whose one member is an array of zeros ("plain"). A member
// should cost what any value costs, however many its object holds: the
// ratios to "plain" should stay near 1 whatever the size or --members.
//
// Then the query body of the web application: read_query_request of a
// "where" of --conditions distinct conditions [v] (positions, then names)
// (at most 4,095, the most a query may hold) beside a body of the same size
// whose one condition holds as many bounds (the same values, one
// condition): a condition should cost what any condition costs, so their
// ratio should stay the same whatever --conditions.
//
// Every figure is the CPU time of one reading, the fastest of --rounds
// rounds, each round reading every text of a table one after the other.
//   build/bench/json_read_bench [--bytes 1048575] [--members 8000] [--conditions 4095] [--rounds 5]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "common/json_read.h"
#include "services/desktop/query_request.h"

namespace {

// The CPU time this process has used, in seconds.
double cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

// `body` padded with blanks before its last `tail` bytes to `size` bytes.
std::string padded(std::string body, std::size_t tail, std::size_t size) {
  if (body.size() < size) body.insert(body.size() - tail, size - body.size(), ' ');
  return body;
}

// `head`, then `item(i)` for i = 0, 1, ... while the text stays within
// `size` bytes with `tail`, then `tail`, padded to `size`.
std::string filled(const std::string& head, const std::function<std::string(std::size_t)>& item,
                   const std::string& tail, std::size_t size) {
  std::string text = head;
  for (std::size_t i = 0;; ++i) {
    const std::string next = (i ? ", " : "") + item(i);
    if (text.size() + next.size() + tail.size() > size) break;
    text += next;
  }
  return padded(text + tail, tail.size(), size);
}

struct Text {
  const char* name;
  std::string text;
};

std::vector<Text> member_texts(std::size_t size, std::size_t members) {
  const auto zero = [](std::size_t) { return std::string("0"); };
  const auto member = [](std::size_t i) { return "\"k" + std::to_string(i) + "\": 0"; };
  std::string named = "{";
  for (std::size_t i = 0; i < members; ++i) named += (i ? ", " : "") + member(i);
  const std::string last = member(members - 1);
  const auto again = [&](std::size_t) { return last; };
  const auto record = [](std::size_t i) {
    const std::string n = std::to_string(i);
    return "{\"id\": " + n + ", \"name\": \"n" + n + "\", \"size\": " + n + ", \"kind\": \"file\", \"mode\": 420, " +
           "\"owner\": \"u\", \"time\": 1700000000.5, \"tags\": [\"a\", \"b\"]}";
  };
  return {
      {"plain", filled("{\"pad\": [", zero, "]}", size)},
      {"distinct", filled("{", member, "}", size)},
      {"repeats", filled(named + ", ", again, "}", size)},
      {"records", filled("[", record, "]", size)},
  };
}

using Reading = std::function<void(const std::string&)>;

// The fastest CPU time of `rounds` of `read` on each text, side by side.
std::vector<double> fastest(const std::vector<std::string>& texts, const Reading& read, int rounds, int times = 1) {
  std::vector<double> best(texts.size(), std::numeric_limits<double>::infinity());
  for (int round = 0; round < rounds; ++round)
    for (std::size_t i = 0; i < texts.size(); ++i) {
      const double start = cpu_seconds();
      for (int t = 0; t < times; ++t) read(texts[i]);
      best[i] = std::min(best[i], (cpu_seconds() - start) / times);
    }
  return best;
}

void bench_readings(std::size_t size, std::size_t members, int rounds) {
  const std::vector<Text> shapes = member_texts(size, members);
  std::vector<std::string> texts;
  for (const Text& shape : shapes) {
    if (shape.text.size() != size) {
      std::fprintf(stderr, "json_read_bench: %zu members do not fit in --bytes %zu\n", members, size);
      std::exit(2);
    }
    texts.push_back(shape.text);
  }
  const struct {
    const char* name;
    Reading read;
  } readings[] = {
      {"parse_json", [](const std::string& t) { qel::parse_json(t); }},
      {"keeping_number_texts", [](const std::string& t) { qel::parse_json_keeping_number_texts(t); }},
      {"numbers_as_written", [](const std::string& t) { qel::parse_json_numbers_as_written(t); }},
      {"with_file_names", [](const std::string& t) { qel::parse_json_with_file_names(t); }},
      {"sorted", [](const std::string& t) { qel::parse_json_sorted(t); }},
  };
  std::printf("Readings of %zu bytes (an object of %zu members in \"repeats\"), CPU seconds, fastest of %d:\n", size,
              members, rounds);
  std::printf("%-22s", "reading");
  for (const Text& shape : shapes) std::printf(" %10s", shape.name);
  std::printf(" %10s %10s %10s\n", "distinct/", "repeats/", "records/");
  std::printf("%-22s%*s %10s %10s %10s\n", "", static_cast<int>(11 * shapes.size()), "", "plain", "plain", "plain");
  for (const auto& reading : readings) {
    const std::vector<double> cpu = fastest(texts, reading.read, rounds);
    std::printf("%-22s", reading.name);
    for (double s : cpu) std::printf(" %10.4f", s);
    std::printf(" %10.2f %10.2f %10.2f\n", cpu[1] / cpu[0], cpu[2] / cpu[0], cpu[3] / cpu[0]);
    std::fflush(stdout);
  }
}

void bench_conditions(std::size_t conditions, int rounds) {
  const auto body = [](const std::string& where) { return "{\"path\": \"/no/such.qel\", \"where\": " + where + "}"; };
  const auto many = [&](const std::string& prefix) {
    std::string where = "{";
    for (std::size_t i = 0; i < conditions; ++i)
      where += (i ? ", \"" : "\"") + prefix + std::to_string(i) + "\": [" + std::to_string(i) + "]";
    return body(where + "}");
  };
  std::string bounds = "{\"0\": [";
  for (std::size_t i = 0; i + 1 < 2 * conditions; ++i) bounds += (i ? ", " : "") + std::to_string(i);
  const std::string one = body(bounds + "]}");
  const std::string positions = many(""), names = many("c");
  const std::size_t size = std::max({one.size(), positions.size(), names.size()});
  const std::vector<std::string> texts = {padded(one, 2, size), padded(positions, 2, size), padded(names, 2, size)};
  // Each reading takes about a millisecond: many to a figure.
  const Reading read = [](const std::string& t) { qel::desktop::read_query_request(t); };
  const std::vector<double> cpu = fastest(texts, read, rounds, 50);
  std::printf("\nQuery bodies of %zu bytes, CPU seconds of read_query_request, fastest of %d:\n", size, rounds);
  std::printf("%-22s %10s %10s\n", "where", "CPU s", "/ one");
  const char* rows[] = {"one condition", "positions", "names"};
  for (std::size_t i = 0; i < texts.size(); ++i) std::printf("%-22s %10.5f %10.2f\n", rows[i], cpu[i], cpu[i] / cpu[0]);
  std::printf(
      "(one condition: [0, 1, ..., %zu]; positions: {\"0\": [0], \"1\": [1], ...}; names: {\"c0\": [0], ...};"
      " %zu conditions)\n",
      2 * conditions - 2, conditions);
}

}  // namespace

int main(int argc, char** argv) {
  std::size_t size = (1 << 20) - 1, members = 8000, conditions = 4095;
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    const bool valued = i + 1 < argc;
    const long long n = valued ? std::atoll(argv[i + 1]) : 0;
    if (!valued || n <= 0) {
      std::fprintf(stderr,
                   "usage: json_read_bench [--bytes N] [--members N] [--conditions N] [--rounds N] (each N > 0)\n");
      return 2;
    }
    if (word == "--bytes") size = static_cast<std::size_t>(n);
    else if (word == "--members") members = static_cast<std::size_t>(n);
    else if (word == "--conditions") conditions = static_cast<std::size_t>(n);
    else if (word == "--rounds") rounds = static_cast<int>(n);
    else {
      std::fprintf(stderr, "json_read_bench: unknown option %s\n", word.c_str());
      return 2;
    }
    ++i;
  }
  // Each condition holds two values, the path and "where" one each.
  const std::size_t most_conditions = (qel::desktop::kMaxQueryValues - 2) / 2;
  if (conditions > most_conditions) {
    std::fprintf(stderr, "json_read_bench: --conditions: at most %zu, the most a query may hold\n", most_conditions);
    return 2;
  }
  bench_readings(size, members, rounds);
  bench_conditions(conditions, rounds);
  return 0;
}

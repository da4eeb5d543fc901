/*
 * Parses the qel_live command line with CLI11 and runs live ingestion, turning the outcome into an
 * exit status. The validators check each word before any value is converted. Parse errors give 2
 * (or 0 for a help request), an ExitRequest gives its own status, and any other error is printed
 * and gives 1.
 */
#include "agents/live_command_line.h"

#include <CLI/CLI.hpp>

#include <charconv>
#include <iostream>

#include "agents/live_ingest.h"
#include "common/errors.h"

namespace qel::agents {
namespace {

// CLI11 validator convention: an empty string accepts the word, and any other text is the error
// shown. One leading '+' is skipped; after an optional '-', every byte must be a digit, and
// from_chars must take the whole rest, so "12x" or an out-of-range value is refused.
std::string check_integer(const std::string& word) {
  std::int64_t value = 0;
  const char* first = word.data() + (!word.empty() && word[0] == '+' ? 1 : 0);
  const char* last = word.data() + word.size();
  bool digits = first != last && std::all_of(first + (*first == '-'), last, [](char c) { return c >= '0' && c <= '9'; });
  auto [ptr, ec] = std::from_chars(first, last, value);
  return digits && ec == std::errc() && ptr == last ? "" : "invalid int value: '" + word + "'";
}

// The whole word must be consumed, so "1.5s" or an empty word gives the message.
std::string check_number(const std::string& word) {
  double value = 0;
  auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
  return !word.empty() && ec == std::errc() && ptr == word.data() + word.size()
             ? ""
             : "invalid float value: '" + word + "'";
}

}  // namespace

int run_qel_live(const std::vector<std::string>& words) {
  CLI::App app{"", "qel_live"};
  std::string table_dir, batch_lines = "50000", batch_secs = "30.0", row_group;
  app.add_option("table_dir", table_dir)->required();
  app.add_option("--batch-lines", batch_lines)->check(CLI::Validator(check_integer, "INT"))->default_str("50000");
  app.add_option("--batch-secs", batch_secs)->check(CLI::Validator(check_number, "FLOAT"))->default_str("30.0");
  CLI::Option* row_group_opt = app.add_option("--row-group", row_group)->check(CLI::Validator(check_integer, "INT"));

  int status = 0;
  try {
    // CLI11's vector overload of parse takes the arguments last first.
    std::vector<std::string> reversed(words.rbegin(), words.rend());
    try {
      app.parse(reversed);
    } catch (const CLI::ParseError& e) {
      // exit prints the help or the error; a help request yields 0 and every other parse failure
      // becomes status 2.
      int code = app.exit(e, std::cout, std::cerr);
      return code == 0 ? 0 : 2;
    }
    LiveOptions options;
    // These strings already passed their validators, so the conversions take them whole; row_group
    // is set only when it was given.
    options.batch_lines = std::stoll(batch_lines);
    std::from_chars(batch_secs.data(), batch_secs.data() + batch_secs.size(), options.batch_secs);
    if (row_group_opt->count() > 0) options.row_group = std::stoll(row_group);
    run_live(table_dir, options);
  } catch (const ExitRequest& e) {
    status = e.status;
  } catch (const Error& e) {
    // Flushed first so that earlier output comes before the error line.
    std::cout.flush();
    std::cerr << "error: " << e.kind() << ": " << e.what() << std::endl;
    status = 1;
  } catch (const std::exception& e) {
    std::cout.flush();
    std::cerr << "error: " << e.what() << std::endl;
    status = 1;
  }
  std::cout.flush();
  return status;
}

}  // namespace qel::agents

// A test-only module that stands in for modules the program loads by name:
// as an engine it prints the words it was handed and returns a status made
// from them; as a codec module it refuses its input with QELError, or, for an
// input starting "mismatch", decodes to other bytes so the gate refuses; as
// the SQL or page module it refuses every input as not queryable.
#include <cstdio>
#include <fstream>
#include <optional>
#include <iterator>
#include <string>

#include <nlohmann/json.hpp>

#include "common/errors.h"
#include "container/module_entries.h"

namespace {

// Prints "<entry> <count>" and one bracketed line per word; the status is
// 40 plus the word count, so a caller can tell it was passed through.
int report(const char* entry, int count, const char* const* words) {
  std::printf("%s %d\n", entry, count);
  for (int i = 0; i < count; ++i) std::printf("[%s]\n", words[i]);
  std::fflush(stdout);
  return 40 + count;
}

class RefusingCodec : public qel::Codec {
 public:
  qel::EncodeResult encode(const std::string& path, std::optional<std::int64_t>) override {
    std::ifstream in(path, std::ios::binary);
    std::string bytes{std::istreambuf_iterator<char>(in), {}};
    if (bytes.rfind("mismatch", 0) != 0) throw qel::QELError("test codec refuses this input");
    qel::EncodeResult result;
    result.streams.set("body", bytes);
    result.original = bytes;
    return result;
  }
  std::string decode(const qel::StreamMap&) override { return "not what was encoded"; }
  std::string class_name() const override { return "RefusingCodec"; }
};

}  // namespace

QEL_MODULE_ENTRY int qel_module_cli(int count, const char* const* words) { return report("cli", count, words); }
QEL_MODULE_ENTRY int qel_module_main(int count, const char* const* words) { return report("main", count, words); }
QEL_MODULE_ENTRY qel::Codec* qel_module_make_codec(const qel::CodecSettings*) { return new RefusingCodec(); }
QEL_MODULE_ENTRY int qel_sql_main(const std::vector<std::string>& argv) {
  throw qel::NotQueryable(argv.at(1) + " is not queryable (test module)");
}
QEL_MODULE_ENTRY void qel_page_build(const std::string& input, const std::string&, const std::optional<std::string>&,
                                     const std::optional<std::string>&, const std::optional<std::string>&,
                                     nlohmann::ordered_json&) {
  throw qel::NotQueryable(input + " is not queryable (test module)");
}

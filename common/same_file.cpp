// Outputs that meet inputs or each other, judged on regular files.
#include "common/same_file.h"

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <utility>

#include "common/file_io.h"
#include "common/printed_forms.h"
#include "common/standard_output.h"

namespace qel {
namespace {

// The regular file at `path` (through links); none for an empty path, a
// path not there, or anything else there.
std::optional<struct stat> regular_file_at(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return st;
}

// The regular file standard output is sent to: what the run prints lands
// there. (A closed standard output holds a placeholder that nothing reads.)
std::optional<struct stat> printed_file() {
  struct stat st {};
  if (standard_descriptor_was_closed(STDOUT_FILENO) || ::fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode))
    return std::nullopt;
  return st;
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// The name a write to `path` reaches once links are followed, absolute and
// normalised: two names of a file not there yet compare equal by it.
std::string written_name(const std::string& path) {
  std::string at = path;
  try {
    at = link_destination(path);
  } catch (const Error&) {
    // A loop of links: the name as given.
  }
  std::error_code ec;
  const std::filesystem::path absolute = std::filesystem::absolute(at, ec);
  if (ec) return std::filesystem::path(at).lexically_normal().string();
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(absolute, ec);
  return (ec ? absolute.lexically_normal() : resolved).string();
}

}  // namespace

void refuse_outputs_among_inputs(const std::vector<std::string>& outputs, const std::vector<std::string>& inputs) {
  std::vector<std::pair<std::string, struct stat>> written;
  for (const std::string& output : outputs)
    if (const auto st = regular_file_at(output)) written.emplace_back(output, *st);
  if (const auto printed = printed_file()) written.emplace_back("/dev/stdout", *printed);
  if (written.empty()) return;
  for (const std::string& input : inputs) {
    const auto read = regular_file_at(input);
    if (!read) continue;
    for (const auto& [output, st] : written)
      if (same_file(*read, st))
        throw SameFileError("input and output are the same file: " + repr_text(input) + " and " + repr_text(output));
  }
}

void refuse_same_file(const std::string& input, const std::string& output) {
  refuse_outputs_among_inputs({output}, {input});
}

void refuse_outputs_among_outputs(const std::vector<std::string>& outputs, const std::vector<std::string>& others) {
  // Each output under one key (its file, or its name when not there), with
  // the first output that had it.
  std::map<std::pair<dev_t, ino_t>, const std::string*> files;
  std::map<std::string, const std::string*> names;
  // The output that had `path`'s key first: `path` itself, once kept.
  auto first_with_key = [&](const std::string& path, bool keep) -> const std::string* {
    if (path.empty()) return nullptr;
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return nullptr;
      const auto key = std::make_pair(st.st_dev, st.st_ino);
      if (keep) return files.emplace(key, &path).first->second;
      const auto found = files.find(key);
      return found == files.end() ? nullptr : found->second;
    }
    std::string key = written_name(path);
    if (keep) return names.emplace(std::move(key), &path).first->second;
    const auto found = names.find(key);
    return found == names.end() ? nullptr : found->second;
  };
  auto refuse = [](const std::string& a, const std::string& b) {
    throw SameFileError("two outputs are the same file: " + repr_text(a) + " and " + repr_text(b));
  };
  for (const std::string& output : outputs)
    if (const std::string* earlier = first_with_key(output, true); earlier && earlier != &output)
      refuse(*earlier, output);
  if (files.empty() && names.empty()) return;
  for (const std::string& other : others)
    if (const std::string* met = first_with_key(other, false)) refuse(*met, other);
}

OwnOutputs::OwnOutputs(const std::vector<MarkedOutput>& outputs, OutputMark printed) {
  for (const MarkedOutput& output : outputs)
    if (const auto st = regular_file_at(output.path)) outputs_.push_back({*st, output.path, output.mark});
  if (const auto st = printed_file()) outputs_.push_back({*st, "/dev/stdout", std::move(printed)});
}

bool OwnOutputs::skips(const std::string& path) const {
  if (outputs_.empty()) return false;
  const auto st = regular_file_at(path);
  if (!st) return false;
  std::vector<const Output*> met;
  for (const Output& output : outputs_)
    if (same_file(*st, output.file)) met.push_back(&output);
  if (met.empty()) return false;
  // An empty file holds nothing to lose: what a redirection made just
  // before the run, or an earlier run that printed nothing.
  bool own = st->st_size == 0;
  if (!own) {
    std::string head;
    try {
      head = read_file_head(path, OWN_OUTPUT_HEAD_BYTES);
    } catch (const Error&) {
      // What it holds cannot be told: it is not taken for this run's own.
    }
    for (const Output* output : met) own = own || (!head.empty() && output->mark && output->mark(head));
  }
  if (!own)
    throw SameFileError("input and output are the same file: " + repr_text(path) + " and " + repr_text(met[0]->name));
  std::cerr << own_output_note(path) << std::endl;
  return true;
}

std::string own_output_note(const std::string& path) {
  return "note: skipping " + repr_text(path) + ": it is this run's own output";
}

}  // namespace qel

#include "mcp_server/qel_tools.h"

#include <string.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>

#include "common/printed_forms.h"
#include "common/py_text.h"
#include "common/same_file.h"
#include "mcp_server/child_process.h"

namespace qel::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const char* const COMPRESS_DESCRIPTION =
    "Compress a file to QEL (verified lossless). `domain`: auto | columnar | json | log | ssh |\n"
    "    vcf | osm | jsondoc | dicom. Set queryable=True to use the qcolumnar codec (queryable in place,\n"
    "    still byte-exact). Returns the codec chosen, output path, sizes, ratio, and the lossless check.";
const char* const INFO_DESCRIPTION =
    "Inspect an QEL archive: format, codec, whether it's queryable, schema (rows/columns/types/\n"
    "    row-groups), and integrity-trailer status. Use this before querying.";
const char* const QUERY_DESCRIPTION =
    "Run a SQL-ish query over a queryable (qcolumnar) QEL archive, reading only the blocks the\n"
    "    query touches (zone-map pushdown). Example sql:\n"
    "      SELECT c0,c1 WHERE c0 BETWEEN 100 AND 200 AND c1 >= 42000\n"
    "    Columns are c0,c1,... (or names if the file has a header). Returns the matching rows.";
const char* const VERIFY_DESCRIPTION =
    "Verify an QEL archive's embedded SHA-256 integrity trailer: decompress, recompute the digest,\n"
    "    and confirm the data is byte-for-byte unchanged. Use this to prove an archive is untampered.";

struct Parameter {
  const char* name;
  const char* type;  // "string" or "boolean"
  bool required;
  ordered_json default_value;
};

struct Tool {
  const char* name;
  const char* description;
  std::vector<Parameter> parameters;
};

const std::vector<Tool>& tools() {
  static const std::vector<Tool> all = {
      {"qel_compress",
       COMPRESS_DESCRIPTION,
       {{"input_path", "string", true, nullptr},
        {"output_path", "string", false, ""},
        {"domain", "string", false, "auto"},
        {"queryable", "boolean", false, false}}},
      {"qel_info", INFO_DESCRIPTION, {{"qel_path", "string", true, nullptr}}},
      {"qel_query", QUERY_DESCRIPTION, {{"qel_path", "string", true, nullptr}, {"sql", "string", true, nullptr}}},
      {"qel_verify_integrity", VERIFY_DESCRIPTION, {{"qel_path", "string", true, nullptr}}},
  };
  return all;
}

const Tool& tool_named(const std::string& name) {
  for (const auto& t : tools())
    if (name == t.name) return t;
  throw InvalidToolArguments("Unknown tool: " + name);
}

// The arguments with every default filled in, checked against the schema.
json checked_arguments(const Tool& tool, const json& given) {
  if (!given.is_null() && !given.is_object())
    throw InvalidToolArguments(std::string("arguments of ") + tool.name + " must be an object");
  json args = json::object();
  for (const auto& p : tool.parameters) {
    const bool present = given.is_object() && given.contains(p.name);
    if (!present) {
      if (p.required)
        throw InvalidToolArguments(std::string(tool.name) + ": missing required argument '" + p.name + "'");
      args[p.name] = p.default_value;
      continue;
    }
    const json& value = given.at(p.name);
    const bool fits = std::string(p.type) == "boolean" ? value.is_boolean() : value.is_string();
    if (!fits)
      throw InvalidToolArguments(std::string(tool.name) + ": argument '" + p.name + "' must be a " + p.type);
    args[p.name] = value;
  }
  return args;
}

std::u32string lines_as_lf(std::u32string_view text) {
  std::u32string result;
  result.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == U'\r') {
      result.push_back(U'\n');
      if (i + 1 < text.size() && text[i + 1] == U'\n') ++i;
    } else {
      result.push_back(text[i]);
    }
  }
  return result;
}

// The child's two streams as joined_output joins them; empty when nothing
// but blanks was printed.
std::string joined_text(const std::string& out, const std::string& err) {
  std::u32string text = lines_as_lf(py::decode_utf8_replace(out));
  const std::u32string err_text = lines_as_lf(py::decode_utf8_replace(err));
  if (!py::is_blank(err_text)) {
    text.push_back(U'\n');
    text += err_text;
  }
  return py::encode_utf8(py::strip(text));
}

// Paths are taken against the server's working folder, for the check and
// for the child alike (the child works in the installation root); the
// result texts echo each path as the caller gave it.
std::string absolute_path(const std::string& path) {
  if (path.empty()) return path;
  std::error_code ec;
  const auto abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.string();
}

bool is_regular_file(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The server's replies land in the file its standard output is sent to: a
// tool neither reads that file nor writes over it. The refusal's text, or
// nothing when the paths are free (paths as the caller gave them, taken
// against the server's working folder).
std::optional<std::string> own_output_refusal(const std::string& input, const std::string& output = "") {
  try {
    refuse_outputs_among_inputs({}, {input});
    if (!output.empty()) refuse_outputs_among_outputs({output, "/dev/stdout"});
  } catch (const SameFileError& e) {
    return std::string("error: SameFileError: ") + e.what();
  }
  return std::nullopt;
}

// How a child ended by `signal` is told: "qel was ended by signal 25
// (SIGXFSZ)", the number alone for a signal without a name.
std::string ended_by_signal(int signal) {
  std::string text = "qel was ended by signal " + std::to_string(signal);
  if (const char* name = ::sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
  return text;
}

// A child that did not end with status 0 fails the call: one ended by a
// signal (a write past the file-size limit, a crash, a kill from outside)
// printed at most part of what it had to say, so the text leads with the
// signal rather than passing that part off as the tool's answer.
ToolResult run_qel(const ToolSetting& setting, std::vector<std::string> args) {
  args.insert(args.begin(), setting.qel);
  const ChildResult r = run_child(args, setting.root, setting.limit_seconds, setting.max_output_bytes);
  if (r.status >= 0) return {joined_output(r.out, r.err, r.status), r.status != 0};
  std::string text = "error: " + ended_by_signal(-r.status);
  const std::string printed = joined_text(r.out, r.err);
  if (!printed.empty()) text += "\n" + printed;
  return {std::move(text), true};
}

ToolResult compress(const ToolSetting& setting, const json& args) {
  const std::string given_input = args["input_path"].get<std::string>();
  const std::string input = absolute_path(given_input);
  if (!is_regular_file(input)) return {"error: input not found: " + given_input};
  const std::string given_output = args["output_path"].get<std::string>();
  const std::string shown_output = given_output.empty() ? default_output_path(given_input) : given_output;
  const std::string output = absolute_path(shown_output);
  if (const auto refusal = own_output_refusal(given_input, shown_output)) return {*refusal};
  std::vector<std::string> child{"compress"};
  std::string codec = args["domain"].get<std::string>();
  if (args["queryable"].get<bool>()) {
    codec = "qcolumnar";
    // "queryable in place" is the promise: never let the raw fallback win.
    child.push_back("--keep-queryable");
  }
  child.insert(child.end(), {"--", codec, input, output});
  ToolResult result = run_qel(setting, child);
  struct stat st {};
  if (::stat(output.c_str(), &st) == 0)
    result.text += "\noutput: " + shown_output + " (" + with_commas(static_cast<long long>(st.st_size)) + " bytes)";
  return result;
}

ToolResult on_container(const ToolSetting& setting, const json& args, std::vector<std::string> child) {
  const std::string given = args["qel_path"].get<std::string>();
  const std::string path = absolute_path(given);
  if (!is_regular_file(path)) return {"error: file not found: " + given};
  if (const auto refusal = own_output_refusal(given)) return {*refusal};
  // "--" first, so neither the path nor a query can ever be read as an option.
  child.insert(child.begin() + 1, {"--", path});
  return run_qel(setting, child);
}

ordered_json schema_of(const Tool& tool) {
  ordered_json properties = ordered_json::object();
  ordered_json required = ordered_json::array();
  for (const auto& p : tool.parameters) {
    ordered_json property = {{"type", p.type}};
    if (p.required)
      required.push_back(p.name);
    else
      property["default"] = p.default_value;
    properties[p.name] = property;
  }
  return {{"type", "object"}, {"properties", properties}, {"required", required}};
}

}  // namespace

ordered_json tool_list() {
  ordered_json list = ordered_json::array();
  for (const auto& t : tools())
    list.push_back({{"name", t.name}, {"description", t.description}, {"inputSchema", schema_of(t)}});
  return list;
}

bool is_tool(const std::string& name) {
  for (const auto& t : tools())
    if (name == t.name) return true;
  return false;
}

ToolResult call_tool(const ToolSetting& setting, const std::string& name, const json& arguments) {
  const Tool& tool = tool_named(name);
  const json args = checked_arguments(tool, arguments);
  if (name == "qel_compress") return compress(setting, args);
  if (name == "qel_info") return on_container(setting, args, {"info"});
  if (name == "qel_query") return on_container(setting, args, {"sql", args["sql"].get<std::string>()});
  return on_container(setting, args, {"integrity"});
}

std::string joined_output(const std::string& out, const std::string& err, int status) {
  std::string text = joined_text(out, err);
  if (text.empty()) return "(exit " + std::to_string(status) + ", no output)";
  return text;
}

std::string default_output_path(const std::string& input_path) {
  const std::size_t slash = input_path.rfind('/');
  const std::size_t start = slash == std::string::npos ? 0 : slash + 1;
  const std::size_t dot = input_path.rfind('.');
  if (dot != std::string::npos && dot > start) {
    const std::string_view before(input_path.data() + start, dot - start);
    if (before.find_first_not_of('.') != std::string_view::npos) return input_path.substr(0, dot) + ".qel";
  }
  return input_path + ".qel";
}

}  // namespace qel::mcp

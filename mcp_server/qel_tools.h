// The four tools of the MCP server: each checks its path, runs the qel
// program of the installation root as a child and returns the child's text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qel::mcp {

// A tool's arguments did not match its input schema (a protocol error).
struct InvalidToolArguments : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The most a child may print (standard output and error together) for one
// tool's result: past it the child is stopped and the call fails.
inline constexpr std::uint64_t MAX_TOOL_OUTPUT = std::uint64_t{16} << 20;

// Where the tools find the qel program, how long a child may run and how
// much it may print.
struct ToolSetting {
  std::string root;  // installation root: the child's working folder
  std::string qel;   // ROOT/qel
  int limit_seconds = 600;
  std::uint64_t max_output_bytes = MAX_TOOL_OUTPUT;
};

// The tool list of tools/list, in order: name, description, inputSchema.
nlohmann::ordered_json tool_list();

bool is_tool(const std::string& name);

// What a tool answers: its text, and whether the call failed.
struct ToolResult {
  std::string text;
  // The child did not end with status 0: it ended with another status (the
  // text is its output, as joined_output gives it) or was ended by a signal
  // (the text says which, "error: qel was ended by signal 25 (SIGXFSZ)",
  // then whatever the child printed).
  bool failed = false;
};

// Runs one tool and returns its result. Throws InvalidToolArguments for
// arguments the schema rejects, ChildTimedOut / ChildOutputTooLarge /
// ChildNotStarted when the child cannot finish. A path refused before any
// child starts (no such file, the file of the server's own replies) is no
// failed call: the text says why ("error: input not found: PATH").
ToolResult call_tool(const ToolSetting& setting, const std::string& name, const nlohmann::json& arguments);

// The child's two streams joined into the tool's text: CR LF and lone CR as
// LF, bad UTF-8 replaced by U+FFFD, standard error after one LF unless blank,
// the whole stripped, "(exit N, no output)" when nothing is left.
std::string joined_output(const std::string& out, const std::string& err, int status);

// The output path qel_compress picks when none is given: the extension of
// the last component replaced by ".qel".
std::string default_output_path(const std::string& input_path);

}  // namespace qel::mcp

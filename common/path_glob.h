// Shell-wildcard expansion of paths, component by component: "*" matches any
// run of characters within one component (two in a row act as one), "?" one
// character, "[...]" one character of a set and "[!...]" one outside it (a
// "]" first in the set is a member, ranges like a-z, a "[" without its "]"
// is itself). A name beginning with "." is matched only by a pattern
// component that begins with "." too; nothing matches across folder levels.
// Characters are code points of the UTF-8 text; bytes that are not UTF-8
// count as one character each. Matching is case-sensitive.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qel {

// True when `path` names a folder (a symbolic link to one included).
bool is_folder(const std::string& path);

// True when the text holds "*", "?" or "[".
bool has_wildcards(std::string_view text);

// Whether one path component matches one pattern component (no hidden-name
// rule here: that belongs to folder listing).
bool wildcard_match(std::string_view name, std::string_view pattern);

// Every existing path that `pattern` matches, each built from the pattern's
// own folder text and the matched names, in folder listing order (unsorted).
// A pattern without wildcards gives itself when that path exists (a broken
// symbolic link counts); folders that cannot be listed give nothing. Never
// fails.
std::vector<std::string> glob_paths(const std::string& pattern);

// The entries of the folder `folder` whose names match the one-component
// `pattern`, as `folder` + "/" + name ("/" not doubled), unsorted. The folder
// text is taken literally, wildcard characters included.
std::vector<std::string> glob_in_folder(const std::string& folder, const std::string& pattern);

// Order of texts by code point (a byte that is not UTF-8 ranks as U+DC80 +
// its value less 0x80, as file names decoded with escapes do).
bool code_point_less(std::string_view a, std::string_view b);

}  // namespace qel

// Backslash escapes of a --delim value. ICU, which knows the Unicode
// character names, is bound only by a \N{NAME} escape (common/lazy_library.h).
#include "cli/delimiter_escapes.h"

#include <unicode/uchar.h>
#include <unicode/uversion.h>

#include <initializer_list>
#include <optional>

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/lazy_library.h"
#include "common/utf8.h"

namespace qel::cli {
namespace {

// The start and end positions are inclusive byte offsets into the typed string, and the message
// always names the 'unicodeescape' codec.
[[noreturn]] void fail(std::size_t start, std::size_t end, const std::string& why) {
  throw TextDecodingError("'unicodeescape' codec can't decode bytes in position " + std::to_string(start) + "-" +
                          std::to_string(end) + ": " + why);
}

void append_code_point(std::string& out, unsigned cp) {
  if (cp <= 0xFF) {
    out += static_cast<char>(cp);  // one byte per character, as the codecs read text
  } else {
    append_utf8(out, cp);
  }
}

// Control characters have no Unicode name of their own, only aliases, which
// ICU does not look up; these are the ones a delimiter may plausibly use.
struct ControlAlias {
  const char* name;
  unsigned code;
};
// Names are compared after uppercasing and are checked before ICU, so a name such as "tab"
// resolves to 0x09 without loading ICU.
const ControlAlias kControlAliases[] = {
    {"NULL", 0x00}, {"NUL", 0x00}, {"START OF HEADING", 0x01}, {"SOH", 0x01}, {"START OF TEXT", 0x02},
    {"STX", 0x02}, {"END OF TEXT", 0x03}, {"ETX", 0x03}, {"END OF TRANSMISSION", 0x04}, {"EOT", 0x04},
    {"ENQUIRY", 0x05}, {"ENQ", 0x05}, {"ACKNOWLEDGE", 0x06}, {"ACK", 0x06}, {"ALERT", 0x07}, {"BEL", 0x07},
    {"BACKSPACE", 0x08}, {"BS", 0x08}, {"CHARACTER TABULATION", 0x09}, {"HORIZONTAL TABULATION", 0x09},
    {"HT", 0x09}, {"TAB", 0x09}, {"LINE FEED", 0x0A}, {"NEW LINE", 0x0A}, {"END OF LINE", 0x0A}, {"LF", 0x0A},
    {"NL", 0x0A}, {"EOL", 0x0A}, {"LINE TABULATION", 0x0B}, {"VERTICAL TABULATION", 0x0B}, {"VT", 0x0B},
    {"FORM FEED", 0x0C}, {"FF", 0x0C}, {"CARRIAGE RETURN", 0x0D}, {"CR", 0x0D}, {"SHIFT OUT", 0x0E},
    {"SO", 0x0E}, {"SHIFT IN", 0x0F}, {"SI", 0x0F}, {"DATA LINK ESCAPE", 0x10}, {"DLE", 0x10},
    {"DEVICE CONTROL ONE", 0x11}, {"DC1", 0x11}, {"DEVICE CONTROL TWO", 0x12}, {"DC2", 0x12},
    {"DEVICE CONTROL THREE", 0x13}, {"DC3", 0x13}, {"DEVICE CONTROL FOUR", 0x14}, {"DC4", 0x14},
    {"NEGATIVE ACKNOWLEDGE", 0x15}, {"NAK", 0x15}, {"SYNCHRONOUS IDLE", 0x16}, {"SYN", 0x16},
    {"END OF TRANSMISSION BLOCK", 0x17}, {"ETB", 0x17}, {"CANCEL", 0x18}, {"CAN", 0x18},
    {"END OF MEDIUM", 0x19}, {"EOM", 0x19}, {"SUBSTITUTE", 0x1A}, {"SUB", 0x1A}, {"ESCAPE", 0x1B},
    {"ESC", 0x1B}, {"INFORMATION SEPARATOR FOUR", 0x1C}, {"FILE SEPARATOR", 0x1C}, {"FS", 0x1C},
    {"INFORMATION SEPARATOR THREE", 0x1D}, {"GROUP SEPARATOR", 0x1D}, {"GS", 0x1D},
    {"INFORMATION SEPARATOR TWO", 0x1E}, {"RECORD SEPARATOR", 0x1E}, {"RS", 0x1E},
    {"INFORMATION SEPARATOR ONE", 0x1F}, {"UNIT SEPARATOR", 0x1F}, {"US", 0x1F}, {"SPACE", 0x20},
    {"SP", 0x20}, {"DELETE", 0x7F}, {"DEL", 0x7F}, {"NO-BREAK SPACE", 0xA0}, {"NBSP", 0xA0},
};

// ICU's name lookup; its library carries ICU's major version in its name.
UChar32 char_from_name(UCharNameChoice choice, const char* name, UErrorCode* status) {
  // Static, so the library is bound on the first \N{...} lookup that misses the alias table, and
  // only once per run. Its soname is built from ICU's major version at compile time.
  static LazyLibrary icu("ICU", "libicuuc.so." QEL_LAZY_SYMBOL_NAME(U_ICU_VERSION_MAJOR_NUM));
  static const auto lookup = QEL_LAZY_FUNCTION(icu, u_charFromName);
  return lookup(choice, name, status);
}

// Looks in the alias table first, then among ICU's proper names, then among its name aliases.
// Returns nullopt when none of them matches, or when ICU reports failure or a negative code.
std::optional<unsigned> lookup_character_name(const std::string& name) {
  const std::string upper = ascii_upper(name);
  for (const auto& alias : kControlAliases)
    if (upper == alias.name) return alias.code;
  for (UCharNameChoice choice : {U_UNICODE_CHAR_NAME, U_CHAR_NAME_ALIAS}) {
    UErrorCode status = U_ZERO_ERROR;
    UChar32 cp = char_from_name(choice, upper.c_str(), &status);
    if (U_SUCCESS(status) && cp >= 0) return static_cast<unsigned>(cp);
  }
  return std::nullopt;
}

}  // namespace

// Walks the string once. Plain bytes are copied as they are, and each escape consumes its
// backslash, its letter and its digits or name before appending its code point.
std::string decode_delimiter_escapes(const std::string& s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c != '\\') {
      out += c;  // one character per byte, whatever the byte
      ++i;
      continue;
    }
    std::size_t start = i;
    // A lone backslash as the last byte has no escape letter, and it fails at its own position.
    if (i + 1 >= s.size()) fail(start, start, "\\ at end of string");
    char e = s[i + 1];
    i += 2;
    switch (e) {
      // A backslash followed by a newline produces nothing and joins the two lines.
      case '\n': break;
      case '\\': out += '\\'; break;
      case '\'': out += '\''; break;
      case '"': out += '"'; break;
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
        // At most three octal digits are read, with the first one already taken. "\101" gives 65
        // ('A'), and "\777" gives 511, which is above 0xFF and so is appended as UTF-8. "\18"
        // stops at the 8 and gives 1 followed by '8'.
        unsigned value = static_cast<unsigned>(e - '0');
        for (int k = 0; k < 2 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++k, ++i)
          value = value * 8 + static_cast<unsigned>(s[i] - '0');
        append_code_point(out, value);
        break;
      }
      case 'x': case 'u': case 'U': {
        // Exactly this many hex digits are required: "\x4" followed by the end of the string, or
        // by a non-hex byte, fails instead of giving 4.
        int digits = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        unsigned value = 0;
        for (int k = 0; k < digits; ++k) {
          if (i >= s.size() || ascii_hex_value(s[i]) < 0) {
            // The reported span ends at the last hex digit consumed, or at the backslash when none
            // was.
            fail(start, i > start ? i - 1 : start,
                 e == 'x' ? "truncated \\xXX escape" : e == 'u' ? "truncated \\uXXXX escape"
                                                                : "truncated \\UXXXXXXXX escape");
          }
          value = value * 16 + static_cast<unsigned>(ascii_hex_value(s[i]));
          ++i;
        }
        // Only \U can exceed the range. For example, \U00110000 is one past 0x10FFFF and fails.
        if (value > 0x10FFFF) fail(start, i - 1, "illegal Unicode character");
        append_code_point(out, value);
        break;
      }
      case 'N': {
        std::size_t close = s.find('}', i);
        // The '{' must follow N directly, and a '}' must close a non-empty name. "\N{}" has close
        // == i + 1 and fails.
        if (i >= s.size() || s[i] != '{' || close == std::string::npos || close == i + 1)
          fail(start, s.size() - 1, "malformed \\N character escape");
        std::string name = s.substr(i + 1, close - i - 1);
        std::optional<unsigned> cp = lookup_character_name(name);
        // The reported span ends at the closing brace, which is included.
        if (!cp) fail(start, close, "unknown Unicode character name");
        append_code_point(out, *cp);
        i = close + 1;
        break;
      }
      // An escape letter that is not recognised is kept as written: "\q" stays as a backslash and
      // a q.
      default:
        out += '\\';
        out += e;
    }
  }
  return out;
}

}  // namespace qel::cli

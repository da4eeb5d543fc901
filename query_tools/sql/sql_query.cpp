// Tokenizer and recursive-descent parser of the restricted dialect.
#include "query_tools/sql/sql_query.h"

#include "common/ascii_text.h"
#include "common/errors.h"
#include "common/printed_forms.h"

namespace qel::sql {
namespace {

enum class Kind { Word, QuotedName, Number, Text, Symbol, End };

struct Token {
  Kind kind = Kind::End;
  std::string text;
  std::size_t at = 0;  // byte offset in the query
};

bool word_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool word_char(char c) { return is_ascii_alnum(c) || c == '_'; }

// Positions in messages count from one, so the ';' at byte offset 22 of "SELECT c0 WHERE c0 = 1;
// DROP TABLE t" is reported at position 23.
[[noreturn]] void refuse(const std::string& what, std::size_t at) {
  throw QELError("sql: " + what + " at position " + std::to_string(at + 1));
}

// The end token has empty text, so it is named in words. A quoted name gets its double quotes
// back, but quotes inside it are not doubled again.
std::string shown(const Token& t) {
  switch (t.kind) {
    case Kind::End: return "the end of the query";
    case Kind::QuotedName: return "\"" + t.text + "\"";
    case Kind::Text: return repr_text(t.text);
    default: return repr_text(t.text);
  }
}

// A quoted run ending at the next lone `quote`; a doubled one stands for itself.
std::string quoted_run(const std::string& s, std::size_t& i, char quote, const char* what) {
  const std::size_t start = i++;
  std::string out;
  for (;;) {
    if (i >= s.size()) refuse(std::string("unterminated ") + what, start);
    if (s[i] == quote) {
      if (i + 1 < s.size() && s[i + 1] == quote) {
        out += quote;
        i += 2;
        continue;
      }
      ++i;
      return out;
    }
    out += s[i++];
  }
}

// The returned tokens always end with one End token at s.size(). The parser therefore never reads
// past the vector, because it stops at End.
std::vector<Token> tokenize(const std::string& s) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      ++i;
      continue;
    }
    Token t;
    t.at = i;
    if (word_start(c)) {
      t.kind = Kind::Word;
      while (i < s.size() && word_char(s[i])) t.text += s[i++];
    } else if (c == '"') {
      t.kind = Kind::QuotedName;
      t.text = quoted_run(s, i, '"', "quoted name");
      if (t.text.empty()) refuse("empty quoted name", t.at);
    } else if (c == '\'') {
      t.kind = Kind::Text;
      t.text = quoted_run(s, i, '\'', "text");
    } else if (is_ascii_digit(c) ||
               ((c == '-' || c == '+' || c == '.') && i + 1 < s.size() &&
                (is_ascii_digit(s[i + 1]) || (s[i + 1] == '.' && i + 2 < s.size() && is_ascii_digit(s[i + 2]))))) {
      // A sign or '.' starts a number only when a digit follows it, directly or after one '.'. So
      // "-1e0", ".5" and "-.5" are numbers, while a lone "-" falls through to the symbols and is
      // refused.
      t.kind = Kind::Number;
      if (c == '-' || c == '+') t.text += s[i++];
      std::size_t digits = 0;
      while (i < s.size() && is_ascii_digit(s[i])) t.text += s[i++], ++digits;
      if (i < s.size() && s[i] == '.') {
        t.text += s[i++];
        while (i < s.size() && is_ascii_digit(s[i])) t.text += s[i++], ++digits;
      }
      // digits counts the integer and fraction digits together, so "5." and ".5" pass, while a '.'
      // with no digit on either side is refused here.
      if (digits == 0) refuse("malformed number", t.at);
      // An exponent is taken only when digits follow the e and its optional sign. Otherwise the e
      // stays unread and the check below refuses it, so "1e" is malformed.
      if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        if (j < s.size() && is_ascii_digit(s[j])) {
          while (i < j) t.text += s[i++];
          while (i < s.size() && is_ascii_digit(s[i])) t.text += s[i++];
        }
      }
      // A number glued to a letter, digit or '_', such as "1x", is refused here and not split into
      // two tokens.
      if (i < s.size() && word_char(s[i])) refuse("malformed number", t.at);
    } else {
      t.kind = Kind::Symbol;
      static const char* const two[] = {"<=", ">=", "<>", "!=", "=="};
      // Two-character operators are tried before single characters, so "<=" is one token and not
      // "<" then "=".
      for (const char* op : two)
        if (s.compare(i, 2, op) == 0) t.text = op;
      if (t.text.empty() && (c == '=' || c == '<' || c == '>' || c == ',' || c == '*')) t.text = std::string(1, c);
      if (t.text.empty()) {
        // Show the whole character, not one byte of it.
        std::size_t len = 1;
        while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
        refuse("unexpected " + repr_text(s.substr(i, len)), i);
      }
      i += t.text.size();
    }
    tokens.push_back(std::move(t));
  }
  Token end;
  end.at = s.size();
  tokens.push_back(end);
  return tokens;
}

// pos_ only moves forward. Each rule checks peek() and then advances pos_, so on an error pos_ is
// at the token that was refused.
class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  Query query() {
    expect_keyword("SELECT");
    Query q;
    // "*" leaves select absent. The grammar cannot produce an empty list, so absent always means
    // every column.
    if (peek().kind == Kind::Symbol && peek().text == "*") {
      ++pos_;
    } else {
      q.select.emplace();
      q.select->push_back(column());
      while (peek().kind == Kind::Symbol && peek().text == ",") {
        ++pos_;
        q.select->push_back(column());
      }
    }
    if (is_keyword("WHERE")) {
      ++pos_;
      q.where.push_back(condition());
      while (is_keyword("AND")) {
        ++pos_;
        q.where.push_back(condition());
      }
    }
    // Any leftover token is an error. FROM gets its own message, and anything else, such as ';',
    // OR or ORDER, is reported as unexpected.
    if (peek().kind != Kind::End) {
      if (is_keyword("FROM")) refuse("FROM is not supported (the query runs on the container it is given)", peek().at);
      unexpected(q.where.empty() ? "WHERE or the end of the query" : "AND or the end of the query");
    }
    return q;
  }

 private:
  // A column whose name is one of these words must be written in double quotes, as "from".
  static bool reserved(const std::string& word) {
    const std::string u = ascii_upper(word);
    return u == "SELECT" || u == "WHERE" || u == "AND" || u == "BETWEEN" || u == "FROM" || u == "OR" || u == "NOT";
  }
  const Token& peek() const { return tokens_[pos_]; }
  bool is_keyword(const char* word) const { return peek().kind == Kind::Word && ascii_upper(peek().text) == word; }
  [[noreturn]] void unexpected(const std::string& expected) const {
    refuse("expected " + expected + ", found " + shown(peek()), peek().at);
  }
  void expect_keyword(const char* word) {
    if (!is_keyword(word)) unexpected(word);
    ++pos_;
  }

  // t is a reference into tokens_, and that vector is never resized, so t stays valid after
  // ++pos_.
  ColumnRef column() {
    const Token& t = peek();
    if (t.kind == Kind::QuotedName) {
      ++pos_;
      return {t.text, true};
    }
    if (t.kind == Kind::Word && !reserved(t.text)) {
      ++pos_;
      return {t.text, false};
    }
    unexpected("a column name");
  }

  // A number is kept as written, so "+6.0e0" stays as it is, and the bool tells the caller to read
  // it as a number.
  Literal literal() {
    const Token& t = peek();
    if (t.kind == Kind::Number || t.kind == Kind::Text) {
      ++pos_;
      return {t.text, t.kind == Kind::Number};
    }
    unexpected("a number or a 'text'");
  }

  // The column must come first, so "1 = c0" is refused in column(). BETWEEN consumes its own AND
  // here, before query()'s loop could take it as a separator between conditions.
  Condition condition() {
    Condition c;
    c.column = column();
    if (is_keyword("BETWEEN")) {
      ++pos_;
      c.op = Op::Between;
      c.value = literal();
      expect_keyword("AND");
      c.upper = literal();
      return c;
    }
    const Token& t = peek();
    // A symbol that is not a comparison, such as ',' or '*', gets the same message through the
    // else branch.
    if (t.kind != Kind::Symbol) unexpected("a comparison or BETWEEN");
    if (t.text == "=" || t.text == "==") c.op = Op::Eq;
    else if (t.text == "!=" || t.text == "<>") c.op = Op::Ne;
    else if (t.text == "<") c.op = Op::Lt;
    else if (t.text == "<=") c.op = Op::Le;
    else if (t.text == ">") c.op = Op::Gt;
    else if (t.text == ">=") c.op = Op::Ge;
    else unexpected("a comparison or BETWEEN");
    ++pos_;
    c.value = literal();
    return c;
  }

  std::vector<Token> tokens_;
  std::size_t pos_ = 0;
};

}  // namespace

// The whole text is tokenized first, so a bad character anywhere is refused before any grammar
// error, even one earlier in the text.
Query parse_query(const std::string& text) { return Parser(tokenize(text)).query(); }

}  // namespace qel::sql

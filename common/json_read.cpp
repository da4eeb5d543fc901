#include "common/json_read.h"

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/errors.h"
#include "common/json_string.h"
#include "common/json_text.h"
#include "common/py_text.h"
#include "common/utf8.h"

namespace qel {

bool json_nests_deeper_than(std::string_view text, std::size_t max_depth) {
  std::size_t depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > max_depth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

namespace {

// Texts that nlohmann's lexer refuses but a reader takes: by their place
// among the text's string tokens (keys included), counted from 0.
using StringsByToken = std::map<std::size_t, std::string>;

// Whether a decoded string token holds lone surrogates exactly as a writer
// of file names puts them: each U+DC80..U+DCFF, for a byte that does not
// form UTF-8 with its neighbours. (The token's own bytes were checked to be
// UTF-8, so every three-byte surrogate form in it came from an escape.)
bool holds_file_name_escapes(const std::string& decoded) {
  if (is_valid_utf8(decoded)) return false;
  return py::file_name_as_text(py::file_name_from_text(decoded)) == decoded;
}

// The text nlohmann is given in place of `text`: each string token holding a
// file name's escapes is decoded here and stands there as "" followed by
// spaces to its own length, so the positions in the parser's messages still
// point into the text as written. The decoded texts go into `replaced`.
std::string with_file_names_set_aside(std::string_view text, StringsByToken& replaced) {
  std::string out;
  std::size_t copied = 0, token = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    std::string decoded;
    const JsonStringRead read = read_json_string(text.substr(i), JsonCharset::utf8, decoded);
    // A token that is no string the parser refuses in its own words.
    if (read.fault) break;
    if (is_valid_utf8(text.substr(i, read.end)) && holds_file_name_escapes(decoded)) {
      out.append(text, copied, i - copied);
      out += "\"\"";
      out.append(read.end - 2, ' ');
      copied = i + read.end;
      replaced.emplace(token, std::move(decoded));
    }
    i += read.end;
    ++token;
  }
  if (replaced.empty()) return std::string(text);
  out.append(text, copied);
  return out;
}

// `parse` run on text no deeper than `max_depth`, nlohmann's errors as
// InvalidValue.
template <class Parse>
auto parsed_within(std::string_view text, std::size_t max_depth, Parse parse) -> decltype(parse()) {
  // The parser itself keeps its nesting on the heap; the bound is for what
  // callers do with the value afterwards.
  if (json_nests_deeper_than(text, max_depth))
    throw InvalidValue("JSON text nested deeper than " + std::to_string(max_depth) + " levels");
  try {
    return parse();
  } catch (const nlohmann::json::exception& e) {
    // "[json.exception.parse_error.101] parse error at ..." without its tag.
    std::string message = e.what();
    if (!message.empty() && message[0] == '[') {
      const std::size_t close = message.find("] ");
      if (close != std::string::npos) message.erase(0, close + 2);
    }
    throw InvalidValue(message);
  }
}

// Long string tokens are read here rather than by nlohmann's parser, which
// holds two growing copies of the token it reads (its text and its bytes,
// for messages): some four times a long token in all. Only a token the
// parser would read exactly as read_json_string does is set aside: one that
// is well formed and UTF-8, without \u escapes (whose surrogates the parser
// judges itself).
constexpr std::size_t kLongString = 4096;

// Where the long string tokens set aside lie in the text ([begin, end),
// quotes included), by their place among its string tokens (keys
// included), counted from 0; in the order they stand.
using LongStrings = std::map<std::size_t, std::pair<std::size_t, std::size_t>>;

LongStrings long_strings(std::string_view text) {
  LongStrings found;
  std::size_t token = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] != '"') {
      ++i;
      continue;
    }
    const JsonStringRead read = scan_json_string(text.substr(i));
    // A token that is no string the parser refuses in its own words.
    if (read.fault) break;
    const std::string_view whole = text.substr(i, read.end);
    if (whole.size() > kLongString && whole.find("\\u") == std::string_view::npos && is_valid_utf8(whole))
      found.emplace(token, std::make_pair(i, i + read.end));
    i += read.end;
    ++token;
  }
  return found;
}

// The text as the parser is given it, never copied: each long string set
// aside reads as "" followed by blanks to its length, so the positions in
// the parser's messages still point into the text as written.
class TextWithoutLongStrings {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  TextWithoutLongStrings(std::string_view text, const std::vector<std::pair<std::size_t, std::size_t>>& set_aside,
                         std::size_t at)
      : text_(text), set_aside_(&set_aside), at_(at) {
    while (next_ < set_aside_->size() && (*set_aside_)[next_].second <= at_) ++next_;
  }

  char operator*() const {
    if (next_ < set_aside_->size() && at_ >= (*set_aside_)[next_].first)
      return at_ - (*set_aside_)[next_].first < 2 ? '"' : ' ';
    return text_[at_];
  }
  TextWithoutLongStrings& operator++() {
    ++at_;
    if (next_ < set_aside_->size() && at_ >= (*set_aside_)[next_].second) ++next_;
    return *this;
  }
  TextWithoutLongStrings operator++(int) {
    TextWithoutLongStrings before = *this;
    ++*this;
    return before;
  }
  bool operator==(const TextWithoutLongStrings& other) const { return at_ == other.at_; }
  bool operator!=(const TextWithoutLongStrings& other) const { return at_ != other.at_; }

 private:
  std::string_view text_;
  const std::vector<std::pair<std::size_t, std::size_t>>* set_aside_;
  std::size_t at_;
  std::size_t next_ = 0;  // the first range set aside that ends past at_
};

// Builds a value (a whole document, or a member read_json_members keeps) as
// nlohmann's own builder does, except that a number that would become a
// double is built as `numbers` says, and that the place of each member in its
// object is given by the caller, who keeps an index of the object's names:
// nlohmann's ordered object finds a name by a walk from its start, so an
// object of many members, or a member given again and again (which JSON
// allows), would cost a walk over the whole object for each.
class KeptValueBuilder {
 public:
  using Json = nlohmann::ordered_json;

  KeptValueBuilder(Json& root, JsonNumbers numbers) : root_(root), numbers_(numbers) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(Json::number_integer_t v) { return put(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return put(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    switch (numbers_) {
      case JsonNumbers::as_texts: return put(Json::string_t(text));
      case JsonNumbers::as_written:
        return put(Json::binary_t(std::vector<std::uint8_t>(text.begin(), text.end()), JSON_NUMBER_AS_WRITTEN));
      case JsonNumbers::as_doubles: break;
    }
    return put(v);
  }
  bool string(Json::string_t& v) { return put(std::move(v)); }
  bool binary(Json::binary_t& v) { return put(std::move(v)); }
  bool start_object(std::size_t) {
    open_.push_back(&place(Json::object()));
    return true;
  }
  bool start_array(std::size_t) {
    open_.push_back(&place(Json::array()));
    return true;
  }
  // The next value is the member `name` of the innermost object, at `place`
  // among its members: the end for a new name; a name given before keeps
  // its first place, its earlier value let go of now and replaced by the
  // next one (as parse_json keeps the last value).
  bool key(Json::string_t& name, std::size_t place) {
    Json::object_t& members = open_.back()->get_ref<Json::object_t&>();
    if (place == members.size()) {
      // The vector beneath the ordered object: its own insertion would look
      // for the name first.
      static_cast<Json::object_t::Container&>(members).emplace_back(std::move(name), nullptr);
    }
    member_ = &(members.begin() + static_cast<std::ptrdiff_t>(place))->second;
    *member_ = nullptr;
    return true;
  }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  // The members of the innermost object, from its start_object to its
  // end_object. They stay in one place while the object is built: the value
  // holding them may move, never they.
  const Json::object_t& innermost_members() const { return open_.back()->get_ref<const Json::object_t&>(); }

 private:
  bool close() {
    open_.pop_back();
    return true;
  }
  template <class Value>
  bool put(Value&& v) {
    place(Json(std::forward<Value>(v)));
    return true;
  }
  // `value` put where the next value goes: the root, the end of the
  // innermost array, or the member named last.
  Json& place(Json&& value) {
    if (open_.empty()) return root_ = std::move(value);
    if (open_.back()->is_array()) {
      auto& items = open_.back()->get_ref<Json::array_t&>();
      items.push_back(std::move(value));
      return items.back();
    }
    return *member_ = std::move(value);
  }

  Json& root_;
  const JsonNumbers numbers_;
  // The arrays and objects being built, innermost last. Only the innermost
  // grows, so the places of the others stay where they are.
  std::vector<Json*> open_;
  Json* member_ = nullptr;  // the member named last in the innermost object
};

// Where each name of an object being built stands among its members. While
// the object holds few, a walk over them finds it; once it holds more, an
// index of their places, ordered by the names the object holds there (a
// tree rather than a hash: no text can be chosen to make its look-ups slow;
// the names are the object's own, never copied). So a member, given again or
// not, costs about what any member costs, however many the object holds.
class MemberPlaces {
 public:
  using Json = nlohmann::ordered_json;

  explicit MemberPlaces(const Json::object_t& members) : members_(&members), index_(ByName{&members}) {}

  // The place of `name`: where it stands, or the end for a name the object
  // does not hold yet.
  std::size_t place_of(const std::string& name) const {
    const Json::object_t& members = *members_;
    if (index_.empty()) {
      for (std::size_t place = 0; place < members.size(); ++place)
        if ((members.begin() + static_cast<std::ptrdiff_t>(place))->first == name) return place;
      return members.size();
    }
    const auto found = index_.find(name);
    return found == index_.end() ? members.size() : *found;
  }

  // Takes in the names the object took since the last call.
  void update() {
    if (members_->size() <= kWalked) return;
    for (std::size_t place = index_.size(); place < members_->size(); ++place) index_.insert(place);
  }

 private:
  // Names a walk compares at most: about what a look-up in the index costs.
  static constexpr std::size_t kWalked = 16;

  struct ByName {
    using is_transparent = void;
    const Json::object_t* members;
    const std::string& at(std::size_t place) const {
      return (members->begin() + static_cast<std::ptrdiff_t>(place))->first;
    }
    bool operator()(std::size_t a, std::size_t b) const { return at(a) < at(b); }
    bool operator()(std::size_t a, const std::string& b) const { return at(a) < b; }
    bool operator()(const std::string& a, std::size_t b) const { return a < at(b); }
  };

  const Json::object_t* members_;
  std::set<std::size_t, ByName> index_;  // every place, once the object holds more than kWalked
};

// The SAX reader of a whole document: KeptValueBuilder builds it, each open
// object's names looked up in its MemberPlaces, and the string tokens of
// `replaced` take the texts given there.
class DocumentBuilder {
 public:
  using Json = nlohmann::ordered_json;

  DocumentBuilder(Json& root, JsonNumbers numbers, const StringsByToken& replaced)
      : builder_(root, numbers), replaced_(replaced) {}

  bool null() { return builder_.null(); }
  bool boolean(bool v) { return builder_.boolean(v); }
  bool number_integer(Json::number_integer_t v) { return builder_.number_integer(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return builder_.number_unsigned(v); }
  bool number_float(Json::number_float_t v, const Json::string_t& text) { return builder_.number_float(v, text); }
  bool string(Json::string_t& v) { return builder_.string(next_string(v)); }
  bool binary(Json::binary_t& v) { return builder_.binary(v); }
  bool start_object(std::size_t n) {
    builder_.start_object(n);
    objects_.emplace_back(builder_.innermost_members());
    return true;
  }
  bool key(Json::string_t& name) {
    next_string(name);
    MemberPlaces& places = objects_.back();
    builder_.key(name, places.place_of(name));
    places.update();
    return true;
  }
  bool end_object() {
    objects_.pop_back();
    return builder_.end_object();
  }
  bool start_array(std::size_t n) { return builder_.start_array(n); }
  bool end_array() { return builder_.end_array(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // Keys and string values arrive in the order their tokens stand.
  Json::string_t& next_string(Json::string_t& parsed) {
    const auto it = replaced_.find(strings_++);
    if (it != replaced_.end()) parsed = it->second;
    return parsed;
  }

  KeptValueBuilder builder_;
  std::vector<MemberPlaces> objects_;  // the objects being built, innermost last
  const StringsByToken& replaced_;
  std::size_t strings_ = 0;
};

// The document `text` as the SAX reader builds it.
nlohmann::ordered_json parse_ordered(std::string_view text, std::size_t max_depth, JsonNumbers numbers,
                                     const StringsByToken& replaced = {}) {
  return parsed_within(text, max_depth, [&] {
    nlohmann::ordered_json root;
    DocumentBuilder builder(root, numbers, replaced);
    nlohmann::ordered_json::sax_parse(text, &builder);
    return root;
  });
}

// The SAX reader of read_json_members: the top object's members are looked
// at one by one; a kept one's value is built by KeptValueBuilder, every
// other event passes unbuilt. A long string set aside is read from the text
// only where it is needed: a kept value, or a member's name. What is counted
// against the bound is what is held: a member given twice in one object (the
// top one, or one within a kept value) holds its last value only, so the
// values of the one before stop counting when it is given again.
class MemberReader {
 public:
  using Json = nlohmann::ordered_json;

  MemberReader(std::string_view text, const LongStrings& long_strings, const std::vector<KeptJsonMember>& kept,
               std::size_t max_values, JsonMembers& out)
      : text_(text), long_strings_(long_strings), kept_(kept), max_values_(max_values), out_(out) {}

  bool null() {
    return scalar([](auto& b) { return b.null(); });
  }
  bool boolean(bool v) {
    return scalar([v](auto& b) { return b.boolean(v); });
  }
  bool number_integer(Json::number_integer_t v) {
    return scalar([v](auto& b) { return b.number_integer(v); });
  }
  bool number_unsigned(Json::number_unsigned_t v) {
    return scalar([v](auto& b) { return b.number_unsigned(v); });
  }
  bool number_float(Json::number_float_t v, const Json::string_t& text) {
    return scalar([&](auto& b) { return b.number_float(v, text); });
  }
  bool string(Json::string_t& v) {
    read_if_set_aside(v, (depth_ == 1 && current_) || builder_);
    // A member's own text (a path, a query) is taken as it stands, never
    // copied: a long one is held once.
    if (depth_ == 1 && current_) {
      if (!counted()) return false;
      out_.members[current_->name] = Json(std::move(v));
      member_ends();
      current_ = nullptr;
      return true;
    }
    return scalar([&](auto& b) { return b.string(v); });
  }
  bool binary(Json::binary_t& v) {
    return scalar([&](auto& b) { return b.binary(v); });
  }
  bool start_object(std::size_t n) {
    if (depth_ == 0) {
      // The top object: its members follow.
      out_.object = true;
      depth_ = 1;
      objects_.emplace_back();
      return true;
    }
    if (!open([n](auto& b) { return b.start_object(n); })) return false;
    if (builder_) objects_.emplace_back();
    return true;
  }
  bool key(Json::string_t& name) {
    read_if_set_aside(name, (depth_ == 1 && out_.object) || builder_);
    if (depth_ == 1 && out_.object) {
      current_ = nullptr;
      for (const KeptJsonMember& member : kept_)
        if (member.name == name) current_ = &member;
      if (current_) {
        member_begins(name);
        // A value given before is let go of now (its place kept), so that
        // what is held stays within the bound while the new one is built.
        // The kept names are few: a walk over them finds it.
        if (const auto earlier = out_.members.find(name); earlier != out_.members.end()) *earlier = nullptr;
      }
      return true;
    }
    if (!builder_) return true;
    const std::size_t place = member_begins(name);
    return builder_->key(name, place);
  }
  bool end_object() {
    if (builder_) {
      member_ends();
      objects_.pop_back();
    }
    return close([](auto& b) { return b.end_object(); });
  }
  bool start_array(std::size_t n) {
    return open([n](auto& b) { return b.start_array(n); });
  }
  bool end_array() {
    return close([](auto& b) { return b.end_array(); });
  }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

 private:
  // The next string token's text, when it was set aside and is `needed`.
  void read_if_set_aside(Json::string_t& parsed, bool needed) {
    const auto set_aside = long_strings_.find(strings_++);
    if (set_aside == long_strings_.end() || !needed) return;
    const auto [begin, end] = set_aside->second;
    parsed.clear();
    read_json_string(text_.substr(begin, end - begin), JsonCharset::utf8, parsed);
  }

  // A kept member's value begins.
  void begin_member() {
    value_ = Json();
    builder_.emplace(value_, current_->numbers);
  }
  // ... and is whole.
  void end_member() {
    out_.members[current_->name] = std::move(value_);
    member_ends();
    builder_.reset();
    current_ = nullptr;
  }

  // The member `name` of the innermost object being read (the top one or one
  // built) begins: one of that name given before in the object no longer
  // counts, its value being replaced. Returns the member's place among the
  // object's names: its first one.
  std::size_t member_begins(const std::string& name) {
    member_ends();
    MemberCounts& object = objects_.back();
    const std::size_t next_place = object.held.size();
    const auto held = object.held.try_emplace(name, MemberCounts::Held{next_place, 0}).first;
    values_ -= held->second.values;
    held->second.values = 0;
    object.reading = &held->second;
    object.start = values_;
    return held->second.place;
  }
  // The value of the member being read in the innermost object is whole (or
  // was, when the next member or the object's end comes).
  void member_ends() {
    MemberCounts& object = objects_.back();
    if (!object.reading) return;
    object.reading->values = values_ - object.start;
    object.reading = nullptr;
  }
  // One more value built; false, stopping the parse, past the bound.
  bool counted() {
    if (++values_ <= max_values_) return true;
    out_.too_many_values = true;
    return false;
  }
  template <class Build>
  bool scalar(Build build) {
    if (depth_ == 1 && current_) begin_member();
    if (!builder_) return true;
    if (!counted()) return false;
    build(*builder_);
    if (depth_ == 1) end_member();
    return true;
  }
  template <class Build>
  bool open(Build build) {
    if (depth_ == 1 && current_) begin_member();
    ++depth_;
    if (!builder_) return true;
    return counted() && build(*builder_);
  }
  template <class Build>
  bool close(Build build) {
    --depth_;
    if (!builder_) return true;
    build(*builder_);
    if (depth_ == 1) end_member();
    return true;
  }

  const std::string_view text_;
  const LongStrings& long_strings_;
  std::size_t strings_ = 0;  // string tokens seen, keys included
  const std::vector<KeptJsonMember>& kept_;
  const std::size_t max_values_;
  JsonMembers& out_;
  std::size_t depth_ = 0;  // 1 inside the top object, between its members
  const KeptJsonMember* current_ = nullptr;  // the kept member whose value comes next
  Json value_;
  std::optional<KeptValueBuilder> builder_;  // while a kept value is read
  // The values held, counted against max_values_.
  std::size_t values_ = 0;

  // An object being read whose members count: the top object (its kept
  // members) and each object within a kept value. Its names are looked up
  // here, never by a walk over the object, so a member given again costs
  // about what any member costs, however many the object holds (a tree
  // rather than a hash: no text can be chosen to make its look-ups slow).
  struct MemberCounts {
    struct Held {
      std::size_t place;   // among the object's names, in the order first given
      std::size_t values;  // the values its last value holds
    };
    std::map<std::string, Held, std::less<>> held;  // each member read
    Held* reading = nullptr;                        // the member being read
    std::size_t start = 0;                          // values_ when its value began
  };
  std::vector<MemberCounts> objects_;  // innermost last
};

}  // namespace

nlohmann::ordered_json parse_json(std::string_view text, std::size_t max_depth) {
  return parse_ordered(text, max_depth, JsonNumbers::as_doubles);
}

nlohmann::ordered_json parse_json_keeping_number_texts(std::string_view text, std::size_t max_depth) {
  return parse_ordered(text, max_depth, JsonNumbers::as_texts);
}

nlohmann::ordered_json parse_json_numbers_as_written(std::string_view text, std::size_t max_depth) {
  return parse_ordered(text, max_depth, JsonNumbers::as_written);
}

JsonMembers read_json_members(std::string_view text, const std::vector<KeptJsonMember>& kept, std::size_t max_values,
                              std::size_t max_depth) {
  return parsed_within(text, max_depth, [&] {
    const LongStrings set_aside = long_strings(text);
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    for (const auto& [token, range] : set_aside) ranges.push_back(range);
    JsonMembers out;
    MemberReader reader(text, set_aside, kept, max_values, out);
    // A parse stopped past the bound of values returns as it stands.
    nlohmann::ordered_json::sax_parse(TextWithoutLongStrings(text, ranges, 0),
                                      TextWithoutLongStrings(text, ranges, text.size()), &reader);
    return out;
  });
}

nlohmann::ordered_json parse_json_with_file_names(std::string_view text, std::size_t max_depth) {
  StringsByToken replaced;
  const std::string set_aside = with_file_names_set_aside(text, replaced);
  return parse_ordered(set_aside, max_depth, JsonNumbers::as_doubles, replaced);
}

std::vector<std::string> stored_names_of_file(std::string_view name) {
  std::vector<std::string> names{std::string(name)};
  if (is_valid_utf8(name)) return names;
  try {
    const nlohmann::ordered_json earlier = parse_json_with_file_names(json_quote(std::string(name)));
    std::string read = py::file_name_from_text(earlier.get<std::string>());
    if (read != name) names.push_back(std::move(read));
  } catch (const InvalidValue&) {
    // A text no reader takes (a byte run that reads as a lone surrogate)
    // named no file then either.
  }
  return names;
}

nlohmann::json parse_json_sorted(std::string_view text, std::size_t max_depth) {
  // The sorted object finds a name in its tree: nlohmann's own builder costs
  // no walk there.
  return parsed_within(text, max_depth, [&] { return nlohmann::json::parse(text); });
}

}  // namespace qel

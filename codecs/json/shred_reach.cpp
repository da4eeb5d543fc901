// Walks over the tape and the rule table that mirror the reads of the
// decoder (tape_decoder.cpp), one token or field a step.
#include "codecs/json/shred_reach.h"

#include <optional>
#include <vector>

#include "codecs/json/path_shredder.h"

namespace qel::ndjson {

namespace {

class TapeTokens : public ReachWalk {
 public:
  TapeTokens(std::uint64_t values, bool derived_tokens) : values_left_(values), derived_tokens_(derived_tokens) {}

 private:
  struct Open {
    std::uint64_t remaining;  // members or items still to come
    bool is_object;
    bool key_read;  // the next member's key id is read, its value not yet
  };
  // A value's first token: its kind and the varint after it.
  struct Token {
    unsigned char kind;
    std::uint64_t count;
  };

  // A step is one token: a value's first token or a member's key id.
  void walk(Cursor& cursor) override {
    for (;;) {
      if (open_.empty()) {
        if (values_left_ == 0) return;
        const Token token = read_token(cursor);
        --values_left_;
        enter(token);
        cursor.end_step();
        continue;
      }
      Open& top = open_.back();
      if (top.remaining == 0) {
        open_.pop_back();  // reads nothing
        continue;
      }
      if (top.is_object && !top.key_read) {
        cursor.varint();
        top.key_read = true;
      } else {
        const Token token = read_token(cursor);
        --top.remaining;
        top.key_read = false;
        enter(token);
      }
      cursor.end_step();
    }
  }

  static Token read_token(Cursor& cursor) {
    const unsigned char kind = cursor.byte();
    return {kind, cursor.varint()};
  }
  void enter(const Token& token) {
    const bool leaf = token.kind == T_LEAF || (token.kind == T_DERIVED && derived_tokens_);
    if (!leaf) open_.push_back({token.count, token.kind == T_OBJECT, false});
  }

  std::uint64_t values_left_;
  bool derived_tokens_;
  std::vector<Open> open_;
};

class RuleTable : public ReachWalk {
  // A step is one field: the rule count, a rule's literal count, a literal
  // (its length and bytes), a source count or a source column id.
  void walk(Cursor& cursor) override {
    if (!rules_left_) {
      rules_left_ = cursor.varint();
      cursor.end_step();
    }
    for (;;) {
      if (literals_left_ && *literals_left_ > 0) {
        cursor.skip(cursor.varint());
        --*literals_left_;
      } else if (literals_left_) {
        sources_left_ = cursor.varint();
        literals_left_.reset();
      } else if (sources_left_ && *sources_left_ > 0) {
        cursor.varint();
        --*sources_left_;
      } else if (sources_left_) {
        sources_left_.reset();  // the rule is read; reads nothing
        continue;
      } else {
        if (*rules_left_ == 0) return;
        literals_left_ = cursor.varint();
        --*rules_left_;
      }
      cursor.end_step();
    }
  }

  // Absent until read; a rule's literal and source counts are absent outside
  // the part of the rule they count.
  std::optional<std::uint64_t> rules_left_;
  std::optional<std::uint64_t> literals_left_;
  std::optional<std::uint64_t> sources_left_;
};

}  // namespace

ReachOf reach_tape(std::uint64_t values, bool derived_tokens) {
  return [values, derived_tokens] { return std::make_unique<TapeTokens>(values, derived_tokens); };
}

ReachOf reach_rules() {
  return [] { return std::make_unique<RuleTable>(); };
}

}  // namespace qel::ndjson

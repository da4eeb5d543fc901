// The walk that finds where a decoder's reads end, resumable step by step,
// and the common shapes of streams.
#include "core/stream_reach.h"

#include <algorithm>

namespace qel {

namespace {

// The decoder reads at most this many bytes of a varint before it refuses it.
constexpr std::uint64_t kLongestVarintRead = 11;

}  // namespace

std::uint64_t ReachWalk::Cursor::long_varint() {
  const std::uint64_t start = position_;
  std::uint64_t value = 0;
  for (int i = 0;; ++i) {
    if (position_ >= bytes_.size()) throw NeedMore{};
    const auto byte = static_cast<unsigned char>(bytes_[position_++]);
    const std::uint64_t group = byte & 0x7F;
    if ((i == 9 && group > 1) || i == 10) throw BadVarint{start};
    value |= group << (7 * i);
    if (!(byte & 0x80)) return value;
  }
}

std::optional<std::uint64_t> ReachWalk::end_in(std::string_view decoded) {
  Cursor cursor(decoded, resume_at_);
  try {
    walk(cursor);
    return cursor.step_end();
  } catch (const Cursor::NeedMore&) {
    resume_at_ = cursor.step_end();
    return std::nullopt;
  } catch (const Cursor::BadVarint& bad) {
    // The decoder stops at this varint with its own error: it needs the
    // bytes it reads to say so, and nothing after them.
    return bad.start + kLongestVarintRead;
  }
}

namespace {

class FixedLength : public StreamReach {
 public:
  explicit FixedLength(std::uint64_t count) : count_(count) {}
  std::optional<std::uint64_t> end_in(std::string_view) override { return count_; }

 private:
  std::uint64_t count_;
};

class Texts : public StreamReach {
 public:
  explicit Texts(std::uint64_t count) : left_(count) {}
  std::optional<std::uint64_t> end_in(std::string_view decoded) override {
    if (left_ == 0) return 0;
    for (;;) {
      const std::size_t lf = decoded.find('\n', searched_);
      if (lf == std::string_view::npos) {
        searched_ = decoded.size();
        return std::nullopt;
      }
      searched_ = lf + 1;
      if (--left_ == 0) return lf;
    }
  }

 private:
  std::uint64_t left_;  // line feeds still to find
  std::size_t searched_ = 0;
};

class Varints : public ReachWalk {
 public:
  explicit Varints(std::uint64_t count) : left_(count) {}

 private:
  void walk(Cursor& cursor) override {
    while (left_ > 0) {
      cursor.varint();
      --left_;
      cursor.end_step();
    }
  }
  std::uint64_t left_;
};

class CountedVarints : public ReachWalk {
  void walk(Cursor& cursor) override {
    if (!left_) {
      left_ = cursor.varint();
      cursor.end_step();
    }
    while (*left_ > 0) {
      cursor.varint();
      --*left_;
      cursor.end_step();
    }
  }
  std::optional<std::uint64_t> left_;  // absent until the count is read
};

}  // namespace

ReachOf reach_bytes(std::uint64_t count) {
  return [count] { return std::make_unique<FixedLength>(count); };
}

ReachOf reach_texts(std::uint64_t count) {
  return [count] { return std::make_unique<Texts>(count); };
}

ReachOf reach_varints(std::uint64_t count) {
  return [count] { return std::make_unique<Varints>(count); };
}

ReachOf reach_counted_varints() {
  return [] { return std::make_unique<CountedVarints>(); };
}

LineKinds count_line_kinds(std::string_view flags) {
  LineKinds kinds;
  kinds.verbatim = static_cast<std::uint64_t>(std::count(flags.begin(), flags.end(), '\0'));
  kinds.other = flags.size() - kinds.verbatim;
  return kinds;
}

}  // namespace qel

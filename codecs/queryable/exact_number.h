// A number exactly as its decimal text says: predicate bounds and decimal
// cells compare by their decimal value, never through a binary double, so
// 0.1000000000000000001 is not 0.10 and -9223372036854775809 is below every
// 64-bit integer. Integers of any length, fractions of any length and
// exponents ("1e3" is 1000) are all exact; a double given as a bound counts
// by its exact binary value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qel {

class ExactNumber {
 public:
  // [+-]? then digits with an optional fraction, or a fraction alone, then an
  // optional exponent ([eE][+-]?digits); or inf, infinity, nan in any letter
  // case. Nothing else (no blanks). An exponent beyond +-10^15 counts as
  // +-10^15, far past any value a cell can be told apart from.
  static std::optional<ExactNumber> parse(std::string_view text);
  static ExactNumber of_int(std::int64_t value);
  static ExactNumber of_uint(std::uint64_t value);
  // The double's exact binary value (0.1 is 0.1000000000000000055511...).
  static ExactNumber of_double(double value);

  bool is_nan() const { return kind_ == Kind::NaN; }
  // -1, 0 or 1; nullopt when either side is not-a-number. -0 equals 0.
  std::optional<int> compare(const ExactNumber& other) const;

  // The double nearest to the value (ties to even), as a correctly rounded
  // reading of its text gives it; +-infinity past the double range.
  double nearest_double() const { return nearest_; }

  // ceil(value x 10^scale) and floor(value x 10^scale) as 64-bit integers:
  // nullopt when the result lies above (ceil) or below (floor) the int64
  // range, so that no int64 reaches it; a result beyond the other end is
  // clamped to that end. Not-a-number gives nullopt for both.
  std::optional<std::int64_t> scaled_ceil(int scale) const;
  std::optional<std::int64_t> scaled_floor(int scale) const;

 private:
  enum class Kind { Finite, Infinite, NaN };
  // The magnitude of ceil/floor(|value| x 10^scale), or nullopt beyond 2^64 - 1.
  std::optional<std::uint64_t> scaled_magnitude(int scale, bool round_up) const;
  int sign() const;

  Kind kind_ = Kind::Finite;
  bool negative_ = false;
  // Finite: value = 0.digits_ x 10^point_, digits_ without leading or
  // trailing zeros; zero has no digits.
  std::string digits_;
  std::int64_t point_ = 0;
  double nearest_ = 0.0;
};

}  // namespace qel

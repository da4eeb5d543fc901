/*
 * Checks the difference transforms on small hand-worked columns, on extreme values where the
 * arithmetic must wrap, and through every entry of the method table. Delta keeps the first value
 * and then successive differences. Double delta keeps the first value, then x1 − 2·x0, then second
 * differences. Empty input is an error for both difference methods, but not for identity. The last
 * test pins the names of method ids 0 to 2 and checks that ids 5 and 255 are unknown.
 */
#include "optimize/difference_transforms.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "common/errors.h"
#include "optimize/method_table.h"

namespace qel::optimize {
namespace {

constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

struct Case {
  Column x;
  Column delta;
  Column ddelta;
};

TEST(DifferenceTransforms, ResidualsOfSmallColumns) {
  // For {5, 7}, double delta gives 7 − 2·5 = −3. For the ramp 3, 5, 7, …, it gives 5 − 2·3 = −1
  // and then zeros.
  const std::vector<Case> cases = {
      {{9}, {9}, {9}},
      {{5, 7}, {5, 2}, {5, -3}},
      {{4, 4, 4, 4}, {4, 0, 0, 0}, {4, -4, 0, 0}},
      {{3, 5, 7, 9, 11}, {3, 2, 2, 2, 2}, {3, -1, 0, 0, 0}},  // ramp a + b*i: [a, b - a, 0, ...]
      {{kMax, kMin}, {kMax, 1}, {kMax, kMin + 2}},  // kMin - 2*kMax wraps to kMin + 2
  };
  for (const auto& c : cases) {
    EXPECT_EQ(m_delta_e(c.x).residual, c.delta);
    EXPECT_EQ(_ddelta_pack(c.x), c.ddelta);
    EXPECT_TRUE(m_delta_e(c.x).params.empty());
    EXPECT_EQ(m_delta_d("", c.delta, c.x.size()), c.x);
    EXPECT_EQ(_ddelta_unpack(c.ddelta), c.x);
  }
}

TEST(DifferenceTransforms, EmptyColumn) {
  EXPECT_THROW(m_delta_e({}), InvalidValue);
  EXPECT_THROW(_ddelta_pack({}), InvalidValue);
  Transformed t = m_identity_e({});
  EXPECT_TRUE(t.params.empty());
  EXPECT_TRUE(t.residual.empty());
}

TEST(DifferenceTransforms, EveryMethodRebuildsExtremeColumns) {
  std::mt19937_64 rng(3);
  Column x;
  for (int i = 0; i < 2000; ++i) {
    // Half the values are kMin or kMax, so consecutive differences overflow often, and every
    // method must still rebuild the column exactly.
    switch (rng() % 4) {
      case 0: x.push_back(kMin); break;
      case 1: x.push_back(kMax); break;
      default: x.push_back(static_cast<std::int64_t>(rng()));
    }
  }
  for (const Method& m : METHODS()) {
    Transformed t = m.encode(x);
    EXPECT_EQ(t.residual.size(), x.size());
    // Decoding gets only the parameters, the residual and the length, exactly what a container
    // stores.
    EXPECT_EQ(m.decode(t.params, t.residual, x.size()), x) << m.name;
  }
}

TEST(MethodTable, IdsNamesAndUnknownIds) {
  EXPECT_EQ(method_by_id(0).name, "identity");
  EXPECT_EQ(method_by_id(1).name, "delta");
  EXPECT_EQ(method_by_id(2).name, "double_delta");
  EXPECT_THROW(method_by_id(5), KeyLookup);
  EXPECT_THROW(method_by_id(255), KeyLookup);
}

}  // namespace
}  // namespace qel::optimize

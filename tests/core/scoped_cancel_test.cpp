#include "core/scoped_cancel.hpp"

#include <gtest/gtest.h>

#include "core/extension_map.hpp"

namespace dz::core {
namespace {

TEST(ScopedCancel, TheInnermostTokenOfTheDatabaseIsInForce) {
  DatabaseCancel a, b;
  const CancelFlag wide_a = CancelFlag::make(), wide_b = CancelFlag::make();
  const CancelFlag outer = CancelFlag::make(), inner = CancelFlag::make();
  // Without any token: the empty flag.
  EXPECT_TRUE(a.in_force(&a).empty());
  b.set(wide_b);
  {
    ScopedCancel scope(&a, outer);
    // A's scoped token does not reach B, which falls back to its own.
    EXPECT_TRUE(a.in_force(&a).same_block(outer));
    EXPECT_TRUE(b.in_force(&b).same_block(wide_b));
    {
      ScopedCancel nested(&a, inner);
      EXPECT_TRUE(a.in_force(&a).same_block(inner));
      ScopedCancel other(&b, outer);
      EXPECT_TRUE(b.in_force(&b).same_block(outer));
      EXPECT_TRUE(a.in_force(&a).same_block(inner));
    }
    EXPECT_TRUE(a.in_force(&a).same_block(outer));
  }
  EXPECT_TRUE(a.in_force(&a).empty());
  a.set(wide_a);
  EXPECT_TRUE(a.in_force(&a).same_block(wide_a));
  a.set(CancelFlag());
  EXPECT_TRUE(a.in_force(&a).empty());
}

TEST(ScopedCancelDeathTest, UnbalancedNestingEndsTheProcess) {
  auto misnest = [] {
    int a = 0, b = 0;
    auto* first = new ScopedCancel(&a, CancelFlag::make());
    ScopedCancel second(&b, CancelFlag::make());
    delete first;  // pops B's entry
  };
  EXPECT_DEATH(misnest(), "properly nested");
}

TEST(ExtensionMap, EntriesAreHandedOutOnlyAsTheirType) {
  ExtensionMap map;
  int made = 0;
  auto make = [&] {
    ++made;
    return std::make_shared<std::string>("drops");
  };
  const std::string key = "vantrel-sql:internal:deferred-temp-drops:v1";
  auto a = map.get_or_insert<std::string>(key, make);
  auto b = map.get_or_insert<std::string>(key, make);
  EXPECT_EQ(a, b);
  EXPECT_EQ(made, 1);
  EXPECT_EQ(map.get_or_insert<int>(key, [] { return std::make_shared<int>(1); }), nullptr);
  EXPECT_EQ(map.get<int>(key), nullptr);
  EXPECT_EQ(map.get<std::string>(key), a);
  EXPECT_EQ(map.get<std::string>("other"), nullptr);
}

}  // namespace
}  // namespace dz::core

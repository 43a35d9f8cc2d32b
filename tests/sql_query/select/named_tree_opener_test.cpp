#include <gtest/gtest.h>

#include "select_fixture.hpp"
#include "sql/select/named_tree_opener.hpp"

namespace dz::sql::testing {
namespace {

TEST(NamedTreeOpener, RootsOfExistingTreesNothingForOthersAndTheCancelFlag) {
  SelectFixture db;
  db.create_table("CREATE TABLE t (id INTEGER PRIMARY KEY)", {{I(1)}});
  txn::ReadTxn r = db.begin_read();
  const NamedTreeOpener open = make_named_tree_opener(r);
  auto root = open("t");
  ASSERT_TRUE(root) << root.error().display();
  EXPECT_TRUE(root->has_value());
  auto missing = open("nosuch");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  const CancelFlag flag = CancelFlag::make();
  r.set_cancel_token(flag);
  flag.cancel();
  auto cancelled = open("t");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().is_interrupted());
}

}  // namespace
}  // namespace dz::sql::testing

// A statement's transaction changes hands between its writes and its
// commit (the connection takes it out of its slot); the commit must still
// take the digests of its branch copies' unchanged children from what the
// writer kept, not load each clean sibling's digest again.
#include <algorithm>
#include <random>

#include "connection_fixture.hpp"
#include "txn/merkle.hpp"

namespace dz::sql::testing {
namespace {

class SmallCommitDigestsTest : public ConnectionTest {
 protected:
  // A database beside the fixture's whose commits digest their pages.
  void SetUp() override {
    ConnectionTest::SetUp();
    core::DatabaseBuilder b((dir_ / "digesting.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Normal);
    auto h = std::move(b).create();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
  }
};

TEST_F(SmallCommitDigestsTest, OneRowStatementsLoadNoCleanSiblingDigest) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  // Rows of 200 bytes: a table whose root has some hundred children.
  ASSERT_EQ(run(*c, "CREATE TABLE t (k INTEGER PRIMARY KEY, v TEXT)"), "ok");
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  for (int64_t k = 0; k < 6000; ++k) {
    ASSERT_EQ(run_params(*c, "INSERT INTO t VALUES ($1, $2)", {Value::integer(2 * k), Value::text(std::string(200, 'a'))}),
              "ok");
  }
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  std::mt19937_64 rng(59);
  uint64_t most = 0;
  for (int i = 0; i < 40; ++i) {
    const uint64_t before = txn::merkle_clean_digest_loads();
    const int64_t k = 2 * static_cast<int64_t>(rng() % 6000) + 1;
    ASSERT_EQ(run_params(*c, "INSERT INTO t VALUES ($1, 'b')", {Value::integer(k)}), "ok");
    // The first statement digests the root copy with its children loaded.
    if (i > 0) most = std::max(most, txn::merkle_clean_digest_loads() - before);
  }
  // Only roots of trees the statement opened and left alone.
  EXPECT_LE(most, 3u);
}

}  // namespace
}  // namespace dz::sql::testing

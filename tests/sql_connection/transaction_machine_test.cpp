// The explicit-transaction state machine: each control statement in each
// state, its answer and the state it leaves.
#include "connection_fixture.hpp"

namespace dz::sql::testing {
namespace {

enum class State { Idle, ReadOnly, Writing };

const char* name(State s) {
  switch (s) {
    case State::Idle: return "Idle";
    case State::ReadOnly: return "ReadOnly";
    case State::Writing: return "Writing";
  }
  return "?";
}

State state_of(const Connection& c) {
  if (!c.in_transaction()) return State::Idle;
  return c.in_read_only_transaction() ? State::ReadOnly : State::Writing;
}

void enter(Connection& c, State s) {
  if (s == State::ReadOnly) {
    ASSERT_TRUE(c.execute("BEGIN READ ONLY"));
  }
  if (s == State::Writing) {
    ASSERT_TRUE(c.execute("BEGIN"));
  }
}

constexpr const char* kNoTxn = "no active transaction";
constexpr const char* kActive = "transaction already active";
constexpr const char* kNoSavepoint = "savepoint 'x' does not exist";

struct Case {
  const char* sql;
  State from;
  const char* answer;
  State to;
};

const Case kCases[] = {
    {"BEGIN", State::Idle, "ok", State::Writing},
    {"BEGIN", State::ReadOnly, kActive, State::ReadOnly},
    {"BEGIN", State::Writing, kActive, State::Writing},
    {"BEGIN READ ONLY", State::Idle, "ok", State::ReadOnly},
    {"BEGIN READ ONLY", State::Writing, kActive, State::Writing},
    {"COMMIT", State::Idle, kNoTxn, State::Idle},
    {"COMMIT", State::ReadOnly, "ok", State::Idle},
    {"COMMIT", State::Writing, "ok", State::Idle},
    {"ROLLBACK", State::Idle, kNoTxn, State::Idle},
    {"ROLLBACK", State::ReadOnly, "ok", State::Idle},
    {"ROLLBACK", State::Writing, "ok", State::Idle},
    {"SAVEPOINT s", State::Idle, kNoTxn, State::Idle},
    {"SAVEPOINT s", State::ReadOnly, kNoTxn, State::ReadOnly},
    {"SAVEPOINT s", State::Writing, "ok", State::Writing},
    {"RELEASE SAVEPOINT x", State::Idle, kNoTxn, State::Idle},
    {"RELEASE SAVEPOINT x", State::ReadOnly, kNoSavepoint, State::ReadOnly},
    {"RELEASE SAVEPOINT x", State::Writing, kNoSavepoint, State::Writing},
    {"ROLLBACK TO SAVEPOINT x", State::Idle, kNoTxn, State::Idle},
    {"ROLLBACK TO SAVEPOINT x", State::ReadOnly, kNoSavepoint, State::ReadOnly},
    {"ROLLBACK TO SAVEPOINT x", State::Writing, kNoSavepoint, State::Writing},
    {"SET TIME ZONE 'UTC'", State::Idle, "ok", State::Idle},
    {"SET TIME ZONE 'UTC'", State::ReadOnly, "ok", State::ReadOnly},
    {"SET TIME ZONE 'UTC'", State::Writing, "ok", State::Writing},
    {"SET LOCAL TIME ZONE 'UTC'", State::Idle, kNoTxn, State::Idle},
};

TEST_F(ConnectionTest, ControlStatementsInEveryState) {
  for (const Case& k : kCases) {
    auto c = open();
    ASSERT_NE(c, nullptr);
    enter(*c, k.from);
    EXPECT_EQ(run(*c, k.sql), k.answer) << k.sql << " in " << name(k.from);
    EXPECT_EQ(state_of(*c), k.to) << k.sql << " in " << name(k.from);
  }
}

TEST_F(ConnectionTest, WriterIsHeldOnlyByAnOpenWriteTransaction) {
  auto a = open();
  auto b = open();
  ASSERT_TRUE(a->execute("BEGIN"));
  EXPECT_EQ(run(*b, "BEGIN"), "storage error: a write transaction is already active");
  EXPECT_EQ(run(*b, "BEGIN READ ONLY"), "ok");  // snapshots never wait for the writer
  ASSERT_TRUE(b->execute("ROLLBACK"));
  ASSERT_TRUE(a->execute("ROLLBACK"));
  EXPECT_EQ(run(*b, "BEGIN"), "ok");
  // Closing a connection abandons its transaction and frees the writer.
  b.reset();
  EXPECT_EQ(run(*a, "BEGIN"), "ok");
}

TEST_F(ConnectionTest, SavepointsReleaseAndRollBackToTheNewestOfAName) {
  auto c = open();
  ASSERT_TRUE(c->execute("BEGIN"));
  for (const char* sql : {"SAVEPOINT a", "SAVEPOINT b", "SAVEPOINT a"}) ASSERT_TRUE(c->execute(sql));
  EXPECT_EQ(run(*c, "ROLLBACK TO SAVEPOINT a"), "ok");
  // The newer a stays after ROLLBACK TO; RELEASE a removes only it.
  EXPECT_EQ(run(*c, "RELEASE SAVEPOINT a"), "ok");
  EXPECT_EQ(run(*c, "RELEASE SAVEPOINT b"), "ok");
  EXPECT_EQ(run(*c, "RELEASE SAVEPOINT a"), "ok");
  EXPECT_EQ(run(*c, "RELEASE SAVEPOINT a"), "savepoint 'a' does not exist");
  ASSERT_TRUE(c->execute("COMMIT"));
}

TEST_F(ConnectionTest, ClosingWithAnOpenTransactionReleasesIt) {
  {
    auto c = open();
    ASSERT_TRUE(c->execute("BEGIN"));
  }
  auto d = open();
  EXPECT_EQ(run(*d, "BEGIN"), "ok");
}

TEST_F(ConnectionTest, ConnectionIdsDifferWithinOneMicrosecond) {
  auto a = open();
  auto b = open();
  EXPECT_NE(a->connection_id(), b->connection_id());
  EXPECT_EQ((b->connection_id() - a->connection_id()) & 0xFFFFFFFFu, 1u);
}

}  // namespace
}  // namespace dz::sql::testing

// A seeded random walk over the explicit-transaction machine against a
// small model of it: the slot, the failure mark, the lazily captured
// savepoints, the session zone with its saved copies and the rows (this
// connection's and another connection's view). Every answer, error text and
// count must match the model.
#include <algorithm>
#include <optional>
#include <random>
#include <set>

#include "connection_fixture.hpp"

namespace dz::sql::testing {
namespace {

constexpr const char* kFailed =
    "storage error: write transaction cannot be committed because an earlier mutation failed; roll it back";
constexpr const char* kReadOnly = "unsupported: cannot execute mutating statement inside a read-only transaction";
constexpr const char* kCancelled = "storage error: the operation was cancelled";

struct Model {
  enum class Slot { None, Write, Read };
  struct Capture {
    std::set<int64_t> rows;
  };
  struct Savepoint {
    std::string name;
    std::string zone;
    std::string commit_zone;
    std::optional<Capture> captured;
  };

  Slot slot = Slot::None;
  bool marked = false;
  std::set<int64_t> committed;
  std::set<int64_t> txn_rows;  // Write: the transaction's rows; Read: the snapshot
  std::vector<Savepoint> savepoints;
  std::string zone = "UTC";
  std::string rollback_zone, commit_zone;

  void end(bool committed_ok) {
    zone = committed_ok ? commit_zone : rollback_zone;
    savepoints.clear();
    slot = Slot::None;
    marked = false;
  }
  void capture() {
    for (auto& s : savepoints) {
      if (!s.captured) s.captured = Capture{txn_rows};
    }
  }
  std::optional<size_t> find(const std::string& name) const {
    for (size_t i = savepoints.size(); i-- > 0;) {
      if (savepoints[i].name == name) return i;
    }
    return std::nullopt;
  }
};

TEST_F(ConnectionTest, RandomWalkMatchesTheModel) {
  {
    auto setup = open();
    ASSERT_EQ(run(*setup, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER UNIQUE)"), "ok");
  }
  const uint32_t seed = 20261214;
  std::mt19937_64 rng(seed);
  auto c = open();
  auto other = open();
  Model m;
  int64_t next_key = 1;
  const char* zones[] = {"UTC", "Asia/Tokyo", "Europe/Paris"};
  const char* names[] = {"a", "b"};
  std::string trace;

  auto count_of = [](Connection& conn) -> int64_t {
    auto r = conn.query("SELECT count(*) FROM t", {});
    if (!r || r->rows.size() != 1) return -1;
    return r->rows[0][0].as_integer();
  };

  for (int step = 0; step < 400; ++step) {
    std::string sql;
    std::string expect = "ok";
    bool any_error = false;  // the statement's own error, text not modelled
    const int op = static_cast<int>(rng() % 13);
    using S = Model::Slot;
    switch (op) {
      case 0:
      case 1: {
        const bool read_only = op == 1;
        sql = read_only ? "BEGIN READ ONLY" : "BEGIN";
        if (m.slot == S::Write && m.marked) {
          expect = kFailed;
        } else if (m.slot != S::None) {
          expect = "transaction already active";
        } else {
          m.slot = read_only ? S::Read : S::Write;
          m.txn_rows = m.committed;
          m.rollback_zone = m.commit_zone = m.zone;
        }
        break;
      }
      case 2:
        sql = "COMMIT";
        if (m.slot == S::None) {
          expect = "no active transaction";
        } else if (m.slot == S::Write && m.marked) {
          expect = kFailed;
          m.end(false);
        } else {
          if (m.slot == S::Write) m.committed = m.txn_rows;
          m.end(true);
        }
        break;
      case 3:
        sql = "ROLLBACK";
        if (m.slot == S::None) {
          expect = "no active transaction";
        } else {
          m.end(false);
        }
        break;
      case 4: {
        const std::string n = names[rng() % 2];
        sql = "SAVEPOINT " + n;
        if (m.slot != S::Write) {
          expect = "no active transaction";
        } else {
          m.savepoints.push_back({n, m.zone, m.commit_zone, std::nullopt});
        }
        break;
      }
      case 5:
      case 6: {
        const std::string n = names[rng() % 2];
        const bool release = op == 5;
        sql = (release ? "RELEASE SAVEPOINT " : "ROLLBACK TO SAVEPOINT ") + n;
        if (m.slot == S::None) {
          expect = "no active transaction";
        } else if (auto i = m.find(n); !i) {
          expect = "savepoint '" + n + "' does not exist";
        } else if (release) {
          m.savepoints.resize(*i);
        } else {
          Model::Savepoint& e = m.savepoints[*i];
          if (e.captured) {
            m.txn_rows = e.captured->rows;
            m.marked = false;
            e.captured.reset();
          }
          m.savepoints.resize(*i + 1);
          m.zone = m.savepoints.back().zone;
          m.commit_zone = m.savepoints.back().commit_zone;
        }
        break;
      }
      case 7:
      case 8: {
        const int64_t k = next_key++;
        sql = "INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(k) + ")";
        if (m.slot == S::Write && m.marked) {
          expect = kFailed;
        } else if (m.slot == S::Read) {
          expect = kReadOnly;
        } else if (m.slot == S::Write) {
          m.capture();
          m.txn_rows.insert(k);
        } else {
          m.committed.insert(k);
        }
        break;
      }
      case 9: {
        // Fails at its second row, after the first one was written.
        const int64_t k = next_key;
        next_key += 2;
        sql = "INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(k) + "), (" +
              std::to_string(k + 1) + ", " + std::to_string(k) + ")";
        if (m.slot == S::Write && m.marked) {
          expect = kFailed;
        } else if (m.slot == S::Read) {
          expect = kReadOnly;
        } else {
          any_error = true;
          if (m.slot == S::Write) {
            m.capture();
            m.marked = true;
          }
        }
        break;
      }
      case 10: {
        const bool local = rng() % 3 == 0;
        const std::string z = zones[rng() % 3];
        sql = std::string(local ? "SET LOCAL TIME ZONE '" : "SET TIME ZONE '") + z + "'";
        if (m.slot == S::Write && m.marked) {
          expect = kFailed;
        } else if (local && m.slot == S::None) {
          expect = "no active transaction";
        } else {
          m.zone = z;
          if (!local && m.slot != S::None) m.commit_zone = z;
        }
        break;
      }
      case 11: {
        // A tripped token refuses the next statement before it runs.
        CancelFlag token = CancelFlag::make();
        token.cancel();
        db_->set_cancel(token);
        const int64_t k = next_key++;
        sql = "INSERT INTO t VALUES (" + std::to_string(k) + ", " + std::to_string(k) + ")";
        expect = (m.slot == S::Write && m.marked) ? kFailed : kCancelled;
        break;
      }
      default: {
        sql = "SELECT count(*) FROM t";
        if (m.slot == S::Write) {
          // Reads inside the write transaction are checked through COMMIT.
          if (!m.marked) continue;
          expect = kFailed;
          break;
        }
        trace += sql + "\n";
        const int64_t want = static_cast<int64_t>(m.slot == S::Read ? m.txn_rows.size() : m.committed.size());
        ASSERT_EQ(count_of(*c), want) << "seed " << seed << "\n" << trace;
        continue;
      }
    }
    trace += sql + "\n";
    const std::string got = run(*c, sql);
    db_->set_cancel(CancelFlag());
    if (any_error) {
      ASSERT_NE(got, "ok") << "seed " << seed << "\n" << trace;
    } else {
      ASSERT_EQ(got, expect) << "seed " << seed << "\n" << trace;
    }
    ASSERT_EQ(c->in_transaction(), m.slot != Model::Slot::None) << "seed " << seed << "\n" << trace;
    ASSERT_EQ(c->session_zone().name, m.zone) << "seed " << seed << "\n" << trace;
    ASSERT_EQ(count_of(*other), static_cast<int64_t>(m.committed.size())) << "seed " << seed << "\n" << trace;
  }
}

}  // namespace
}  // namespace dz::sql::testing

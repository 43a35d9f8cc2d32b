// Pins what a seeded run of single-row UPDATEs and DELETEs by primary key
// stores, through the compiled statements and through the general
// executor: every committed page image (decrypted; IVs are random, so
// frames are not comparable). The
// tables have secondary indexes (one unique) that some statements change
// and others leave alone, a table without indexes, and TEXT values whose
// lengths change, so that rows move within and between leaves. Changes
// that make these statements cheaper must keep every byte.
#include <cstdio>
#include <random>

#include "base/hash.hpp"
#include "sql_compiled/compiled_fixture.hpp"
#include "txn/manager.hpp"
#include "hex_text.hpp"

namespace dz::sql::testing {
namespace {

using test_files::hex;

const char* const kPages = "3bb074034a2ae45f304ba02cea518810d400deb41fdfdfe9350225227512a8fa";

const char* const kWrites[] = {
    "UPDATE t SET v = $1 WHERE id = $2",
    "UPDATE t SET s = $1 WHERE id = $2",
    "UPDATE t SET v = $1, s = $2 WHERE id = $3",
    "UPDATE t SET k = $1 WHERE id = $2",
    "UPDATE t SET u = $1 WHERE id = $2",
    "DELETE FROM t WHERE id = $1",
    "UPDATE p SET n = $1 WHERE id = $2",
    "UPDATE p SET s = $1 WHERE id = $2",
    "DELETE FROM p WHERE id = $1",
};

class DmlPagesGoldenTest : public ConnectionTest {
 protected:
  // The seeded workload on a fresh database; answers the digest of its
  // pages, as hex.
  std::string run_workload(bool compile) {
    std::unique_ptr<Connection> c = open();
    if (c == nullptr) return {};
    if (!compile) {
      CompileSwitches off;
      off.all = true;
      c->set_compile_switches(off);
    }
    constexpr int64_t kRows = 4000;
    std::mt19937_64 rng(58);
    int64_t next_u = kRows;
    auto ok = [&](std::string_view sql, std::vector<Value> params) {
      auto r = c->execute_params(sql, params);
      EXPECT_TRUE(r) << sql << ": " << r.error().display();
    };
    auto text = [&] { return Value::text(std::string(4 + rng() % 60, static_cast<char>('a' + rng() % 26))); };
    ok("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v REAL, s TEXT, u INTEGER)", {});
    ok("CREATE INDEX t_k ON t (k)", {});
    ok("CREATE UNIQUE INDEX t_u ON t (u)", {});
    ok("CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER, s TEXT)", {});
    ok("BEGIN", {});
    for (int64_t i = 0; i < kRows; ++i) {
      ok("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
         {Value::integer(i), Value::integer(static_cast<int64_t>(rng() % 500)), Value::real(static_cast<double>(i) / 8),
          text(), Value::integer(i)});
      ok("INSERT INTO p VALUES ($1, $2, $3)", {Value::integer(i), Value::integer(i * 3), text()});
    }
    ok("COMMIT", {});
    for (int round = 0; round < 6; ++round) {
      ok("BEGIN", {});
      for (int n = 0; n < 400; ++n) {
        const char* sql = kWrites[rng() % std::size(kWrites)];
        const Value id = Value::integer(static_cast<int64_t>(rng() % (kRows + 50)));
        const std::string_view s(sql);
        std::vector<Value> params;
        if (s.starts_with("DELETE")) {
          params = {id};
        } else if (s.find("v = $1, s") != std::string_view::npos) {
          params = {Value::real(static_cast<double>(rng() % 1000) / 4), text(), id};
        } else if (s.find("s = $1") != std::string_view::npos) {
          params = {text(), id};
        } else if (s.find("u = $1") != std::string_view::npos) {
          params = {Value::integer(next_u++), id};
        } else if (s.find("v = $1") != std::string_view::npos) {
          params = {Value::real(static_cast<double>(rng() % 1000) / 4), id};
        } else {
          params = {Value::integer(static_cast<int64_t>(rng() % 500)), id};
        }
        ok(sql, std::move(params));
      }
      ok("COMMIT", {});
    }
    c.reset();
    txn::TxnManager& mgr = db_->manager();
    const storage::CommitRecord rec = mgr.commit_record();
    Blake3 pages;
    for (txn::PageId id = 0; id < rec.high_water_mark; ++id) {
      auto frame = mgr.read_frame(id);
      EXPECT_TRUE(frame.has_value()) << "page " << id << ": " << frame.error().display();
      if (!frame) return {};
      pages.update((*frame)->bytes());
    }
    return hex(pages.finalize());
  }
};

TEST_F(DmlPagesGoldenTest, CompiledStatementsStoreTheRecordedPages) {
  CompiledCounters& c = compiled_counters();
  const uint64_t updates = read(c.update_key_runs), deletes = read(c.delete_key_runs);
  EXPECT_EQ(run_workload(true), kPages);
  EXPECT_GT(read(c.update_key_runs), updates + 1000);
  EXPECT_GT(read(c.delete_key_runs), deletes + 200);
}

TEST_F(DmlPagesGoldenTest, GeneralExecutorStoresTheRecordedPages) {
  EXPECT_EQ(run_workload(false), kPages);
}

}  // namespace
}  // namespace dz::sql::testing

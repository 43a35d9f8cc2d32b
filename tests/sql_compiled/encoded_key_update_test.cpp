// UPDATE of one row by its key on the encoded-row road (the row read once,
// patched in its own bytes and put back under its key) against the batch
// road that `id IN ($N)` takes for the same row: a seeded run of writes on
// a table with a secondary index, NULLs, values that grow, shrink and go to
// overflow pages, rows of an older layout (a column added later) and WHERE
// clauses beyond the key must give the same outcomes, rows and committed
// page images either way. Then what one such UPDATE copies: its table's
// leaf once per transaction, and no page of an index whose columns it
// leaves alone; and how often it descends its table: once, the write going
// down the path its read took.
#include <random>

#include "base/hash.hpp"
#include "sql_compiled/compiled_fixture.hpp"
#include "txn/cow_counts.hpp"
#include "txn/manager.hpp"
#include "txn/write_descents.hpp"

namespace dz::sql::testing {
namespace {

// `{K}` stands for the key condition.
const char* const kWrites[] = {
    "UPDATE t SET v = $1 WHERE {K}",
    "UPDATE t SET s = $1 WHERE {K}",
    "UPDATE t SET v = v + $1, s = $3 WHERE {K}",
    "UPDATE t SET s = $1 WHERE {K} AND k < $3",
    "UPDATE t SET n = $1 WHERE {K}",
    "UPDATE t SET k = $1 WHERE {K}",
    "DELETE FROM t WHERE {K}",
};
const char* const kAfterWidening[] = {
    "UPDATE t SET w = $1 WHERE {K}",
    "UPDATE t SET w = w * 2, v = $1 WHERE {K}",
};

std::string with_key(std::string_view sql, std::string_view key) {
  std::string out(sql);
  out.replace(out.find("{K}"), 3, key);
  return out;
}

class EncodedKeyUpdateTest : public ConnectionTest {
 protected:
  struct Outcome {
    std::string transcript;
    std::string pages;
  };

  // The seeded workload on a fresh database of its own, the key written as
  // `key` ("id = $2" or "id IN ($2)").
  Outcome run_workload(std::string_view file, std::string_view key) {
    core::DatabaseBuilder b((dir_ / std::string(file)).string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "secret";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Off);
    auto db = std::move(b).create();
    EXPECT_TRUE(db) << (db ? "" : db.error().display());
    if (!db) return {};
    auto opened = Connection::open(*db);
    EXPECT_TRUE(opened);
    if (!opened) return {};
    std::unique_ptr<Connection> c = std::move(*opened);
    Outcome out;
    auto run = [&](std::string_view sql, std::vector<Value> params) {
      auto r = c->execute_params(sql, params);
      // The statement as written with the key condition left out.
      std::string shape(sql);
      if (const size_t at = shape.find(key.find("IN") == std::string_view::npos ? "id = $" : "id IN ($");
          at != std::string::npos) {
        shape.erase(at);
      }
      out.transcript += shape + " -> ";
      if (!r) {
        out.transcript += "error: " + r.error().display() + "\n";
      } else if (r->is_rows_affected()) {
        out.transcript += std::to_string(r->affected()) + "\n";
      } else {
        out.transcript += "done\n";
      }
    };
    constexpr int64_t kRows = 1500;
    std::mt19937_64 rng(91);
    // Short and long texts, some past what a leaf cell holds, and NULLs.
    auto text = [&]() -> Value {
      switch (rng() % 8) {
        case 0: return Value::null();
        case 1: return Value::text(std::string(1900 + rng() % 3000, static_cast<char>('a' + rng() % 26)));
        default: return Value::text(std::string(rng() % 80, static_cast<char>('a' + rng() % 26)));
      }
    };
    auto real = [&]() -> Value {
      return rng() % 6 == 0 ? Value::null() : Value::real(static_cast<double>(rng() % 4000) / 8);
    };
    run("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v REAL, s TEXT, n INTEGER NOT NULL)", {});
    run("CREATE INDEX t_k ON t (k)", {});
    run("BEGIN", {});
    for (int64_t i = 0; i < kRows; ++i) {
      run("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
          {Value::integer(i), Value::integer(static_cast<int64_t>(rng() % 300)), real(), text(), Value::integer(i)});
    }
    run("COMMIT", {});
    for (int round = 0; round < 6; ++round) {
      if (round == 3) run("ALTER TABLE t ADD COLUMN w INTEGER DEFAULT 7", {});
      run("BEGIN", {});
      for (int i = 0; i < 300; ++i) {
        const bool widened = round >= 3 && rng() % 3 == 0;
        const std::string sql = widened ? with_key(kAfterWidening[rng() % std::size(kAfterWidening)], key)
                                        : with_key(kWrites[rng() % std::size(kWrites)], key);
        const Value id = Value::integer(static_cast<int64_t>(rng() % (kRows + 40)));
        std::vector<Value> params;
        if (sql.starts_with("DELETE")) {
          run(with_key("DELETE FROM t WHERE {K}", key.find("IN") == std::string_view::npos ? "id = $1" : "id IN ($1)"),
              {id});
          continue;
        }
        if (sql.find("AND k < $3") != std::string::npos) {
          params = {text(), id, Value::integer(static_cast<int64_t>(rng() % 300))};
        } else if (sql.find("SET s") != std::string::npos) {
          params = {text(), id};
        } else if (sql.find("SET n") != std::string::npos) {
          params = {rng() % 5 == 0 ? Value::null() : Value::integer(static_cast<int64_t>(rng() % 1000)), id};
        } else if (sql.find("SET k") != std::string::npos || sql.find("SET w = $1") != std::string::npos) {
          params = {Value::integer(static_cast<int64_t>(rng() % 300)), id};
        } else if (sql.find("s = $3") != std::string::npos) {
          params = {real(), id, text()};
        } else {
          params = {real(), id};
        }
        run(sql, std::move(params));
      }
      run(round % 2 == 0 ? "COMMIT" : "ROLLBACK", {});
    }
    out.transcript += render(c->execute("SELECT * FROM t"), false);
    EXPECT_EQ(out.transcript.find("parameter"), std::string::npos);
    c.reset();
    txn::TxnManager& mgr = (*db)->manager();
    const storage::CommitRecord rec = mgr.commit_record();
    Blake3 pages;
    for (txn::PageId id = 0; id < rec.high_water_mark; ++id) {
      // Overflow pages are vouched for by their chain, not on their own:
      // the refusal is compared (their bytes are in the rows read back).
      auto frame = mgr.read_frame(id);
      if (frame) {
        pages.update((*frame)->bytes());
      } else {
        const std::string refused = std::to_string(id) + frame.error().display();
        pages.update(refused.data(), refused.size());
      }
    }
    const Blake3Digest d = pages.finalize();
    out.pages.assign(d.begin(), d.end());
    return out;
  }
};

TEST_F(EncodedKeyUpdateTest, OneRowByKeyStoresWhatTheBatchRoadStores) {
  CompiledCounters& c = compiled_counters();
  const uint64_t before = read(c.update_key_runs);
  const Outcome by_key = run_workload("key.db", "id = $2");
  EXPECT_GT(read(c.update_key_runs), before + 500);
  const Outcome by_list = run_workload("list.db", "id IN ($2)");
  EXPECT_EQ(by_key.transcript, by_list.transcript);
  EXPECT_TRUE(by_key.pages == by_list.pages);
  EXPECT_NE(by_key.transcript.find("NOT NULL constraint failed"), std::string::npos);
}

TEST_F(EncodedKeyUpdateTest, AnUpdateCopiesItsLeafOnceAndNoIndexPage) {
  std::unique_ptr<Connection> c = open();
  ASSERT_NE(c, nullptr);
  // Few rows: the table and its index are one leaf each.
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v REAL NOT NULL)"), "ok");
  ASSERT_EQ(run(*c, "CREATE INDEX t_k ON t (k)"), "ok");
  ASSERT_EQ(run(*c, "INSERT INTO t VALUES (1, 10, 1.5), (2, 20, 2.5), (3, 30, 3.5)"), "ok");
  auto copies = [&](std::string_view sql, std::vector<Value> params) {
    const uint64_t before = txn::cow_page_copies();
    EXPECT_EQ(run_params(*c, sql, std::move(params)), "ok") << sql;
    return txn::cow_page_copies() - before;
  };
  struct Step {
    const char* sql;
    int64_t id;
    uint64_t copies;
  };
  const Step steps[] = {
      {"UPDATE t SET v = $1 WHERE id = $2", 1, 1},  // the table's leaf
      {"UPDATE t SET v = $1 WHERE id = $2", 1, 0},  // already this transaction's
      {"UPDATE t SET v = $1 WHERE id = $2", 3, 0},
      {"UPDATE t SET k = $1 WHERE id = $2", 2, 1},  // the index's leaf
  };
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  for (const Step& s : steps) {
    EXPECT_EQ(copies(s.sql, {Value::integer(s.id * 7), Value::integer(s.id)}), s.copies) << s.sql << " " << s.id;
  }
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  EXPECT_EQ(render(c->execute("SELECT * FROM t ORDER BY id"), true),
            "id|k|v|\n1:1|1:10|2:7.000000|\n1:2|1:14|2:2.500000|\n1:3|1:30|2:21.000000|\n");
}

TEST_F(EncodedKeyUpdateTest, AnUpdateByKeyDescendsItsTableOnce) {
  // Rows long enough that the table spans dozens of leaves under a branch;
  // the keys taken lie far apart, each in a leaf no earlier write of the
  // transaction went to (a write there would need no descent at all).
  std::unique_ptr<Connection> c = open();
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(run(*c, "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, v REAL NOT NULL, s TEXT NOT NULL)"),
            "ok");
  ASSERT_EQ(run(*c, "CREATE INDEX t_k ON t (k)"), "ok");
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  for (int64_t i = 0; i < 3000; ++i) {
    ASSERT_EQ(run_params(*c, "INSERT INTO t VALUES ($1, $2, $3, $4)",
                         {Value::integer(i), Value::integer(i % 97), Value::real(0.5), Value::text(std::string(100, 'x'))}),
              "ok");
  }
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  auto descents = [&](Connection& on, std::string_view sql, std::vector<Value> params) {
    const uint64_t before = txn::write_descents();
    EXPECT_EQ(run_params(on, sql, std::move(params)), "ok") << sql;
    return txn::write_descents() - before;
  };
  std::unique_ptr<Connection> general = open();
  ASSERT_NE(general, nullptr);
  CompileSwitches off;
  off.all = true;
  general->set_compile_switches(off);
  struct Step {
    Connection* on;
    const char* sql;
    int64_t id;
    uint64_t descents;
  };
  const Step steps[] = {
      {c.get(), "UPDATE t SET v = $1 WHERE id = $2", 300, 1},
      {c.get(), "UPDATE t SET v = $1 WHERE id = $2", 301, 1},  // the leaf the write before took
      {c.get(), "UPDATE t SET v = $1 WHERE id = $2", 2900, 1},
      {general.get(), "UPDATE t SET v = $1 WHERE id = $2", 1500, 1},
      {general.get(), "UPDATE t SET v = $1 WHERE id = $2", 2200, 1},
      // The row read, then its index entry and the row removed: no more
      // than now.
      {c.get(), "DELETE FROM t WHERE id = $1", 700, 4},
  };
  for (Connection* on : {c.get(), general.get()}) {
    ASSERT_EQ(run(*on, "BEGIN"), "ok");
    // The transaction's first write opens the table (and reads the catalog).
    ASSERT_EQ(run_params(*on, "UPDATE t SET v = $1 WHERE id = $2", {Value::real(1), Value::integer(0)}), "ok");
    for (const Step& s : steps) {
      if (s.on != on) continue;
      const std::vector<Value> params = std::string_view(s.sql).starts_with("DELETE")
                                            ? std::vector<Value>{Value::integer(s.id)}
                                            : std::vector<Value>{Value::real(2), Value::integer(s.id)};
      EXPECT_LE(descents(*on, s.sql, params), s.descents) << s.sql << " " << s.id;
    }
    ASSERT_EQ(run(*on, "COMMIT"), "ok");
  }
  EXPECT_EQ(render(c->execute("SELECT count(*) AS n, sum(v) AS total FROM t"), true),
            "n|total|\n1:2999|2:1507.500000|\n");
}

}  // namespace
}  // namespace dz::sql::testing

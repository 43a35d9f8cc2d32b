// System tables and concurrent index builds, one run:
//  - CREATE INDEX CONCURRENTLY on b of t(id INTEGER PRIMARY KEY, a INTEGER,
//    b 16-byte TEXT): total time and the time the writer is held (from the
//    end of the snapshot phase to the commit), against our plain CREATE
//    INDEX, SQLite's CREATE INDEX on the same rows (WAL) and PostgreSQL
//    15's CREATE INDEX CONCURRENTLY over loopback;
//  - SELECT * FROM information_schema.columns over 1000 tables of 10
//    columns, all rows fetched, against PostgreSQL's.
// Medians of 3 runs; ratios ours/peer (below 1: we are ahead); peak RSS.
// PostgreSQL is the server bench/json/with_postgres.sh starts (its
// connection string in DZ_BENCH_PG); without it those figures are skipped.
//
//   bench/json/with_postgres.sh build/bench/bench/sql_catalog/sql_catalog_bench [rows] [tables]
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "pg_peer.hpp"
#include "sql/connection/concurrent_ddl.hpp"
#include "sql/connection/connection.hpp"

namespace fs = std::filesystem;
namespace sql = dz::sql;
using bench::Clock;
using bench::die;
using bench::must;
using bench::seconds_since;

namespace {

constexpr int kReps = 3;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::shared_ptr<dz::core::DatabaseHandle> create_ours(const fs::path& path) {
  dz::core::DatabaseBuilder b(path.string());
  b.argon2_profile(dz::storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.sync_mode(dz::txn::SyncMode::Normal);
  return must(std::move(b).create());
}

std::vector<std::string> random_texts(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<std::string> out(n);
  static const char* hex = "0123456789abcdef";
  for (auto& s : out) {
    s.resize(16);
    for (char& c : s) c = hex[rng() % 16];
  }
  return out;
}

void sq(sqlite3* db, const std::string& text) {
  char* err = nullptr;
  if (sqlite3_exec(db, text.c_str(), nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite: ") + (err ? err : ""));
}

void line(const char* what, double ours, double peer) {
  std::printf("  %-52s %10.1f ms  peer %10.1f ms  ours/peer %6.2f\n", what, ours * 1e3, peer * 1e3, ours / peer);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t rows = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const size_t tables = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1000;
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = (fs::path(tmp ? tmp : "/tmp") / "dz-catalog-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
  const fs::path dir = tmpl;
  std::unique_ptr<dz_bench::PgPeer> pg = dz_bench::PgPeer::from_env();
  const std::vector<std::string> b = random_texts(rows);

  // ---- CREATE INDEX (CONCURRENTLY) on b ----
  auto db = create_ours(dir / "ours.db");
  auto conn = must(sql::Connection::open(db));
  must(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)"));
  must(conn->execute("BEGIN"));
  for (size_t i = 0; i < rows; ++i) {
    const std::vector<sql::Value> p{sql::Value::integer(static_cast<int64_t>(i + 1)),
                                    sql::Value::integer(static_cast<int64_t>(i % 1000)), sql::Value::text(b[i])};
    must(conn->execute_prepared("INSERT INTO t VALUES ($1, $2, $3)", p));
  }
  must(conn->execute("COMMIT"));

  std::vector<double> plain, concurrent, held;
  Clock::time_point boundary;
  sql::set_between_concurrent_phases_for_testing([&] { boundary = Clock::now(); });
  for (int r = 0; r < kReps; ++r) {
    auto t0 = Clock::now();
    must(conn->execute("CREATE INDEX ib ON t (b)"));
    plain.push_back(seconds_since(t0));
    must(conn->execute("DROP INDEX ib"));
    t0 = Clock::now();
    must(conn->execute("CREATE INDEX CONCURRENTLY ib ON t (b)"));
    concurrent.push_back(seconds_since(t0));
    held.push_back(seconds_since(boundary));
    must(conn->execute("DROP INDEX ib"));
  }
  sql::set_between_concurrent_phases_for_testing({});
  conn.reset();
  db.reset();

  sqlite3* lite = nullptr;
  if (sqlite3_open((dir / "peer.sqlite").c_str(), &lite) != SQLITE_OK) die("sqlite open");
  sq(lite, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA cache_size=-262144");
  sq(lite, "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT)");
  sq(lite, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(lite, "INSERT INTO t VALUES (?, ?, ?)", -1, &ins, nullptr);
  for (size_t i = 0; i < rows; ++i) {
    sqlite3_bind_int64(ins, 1, static_cast<int64_t>(i + 1));
    sqlite3_bind_int64(ins, 2, static_cast<int64_t>(i % 1000));
    sqlite3_bind_text(ins, 3, b[i].data(), static_cast<int>(b[i].size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sq(lite, "COMMIT");
  std::vector<double> lite_times;
  for (int r = 0; r < kReps; ++r) {
    auto t0 = Clock::now();
    sq(lite, "CREATE INDEX ib ON t (b)");
    lite_times.push_back(seconds_since(t0));
    sq(lite, "DROP INDEX ib");
  }
  sqlite3_close(lite);

  std::vector<double> pg_concurrent;
  if (pg) {
    pg->exec("DROP TABLE IF EXISTS t");
    pg->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE \"C\")");
    for (size_t from = 0; from < rows; from += 100'000) {
      std::string values;
      for (size_t i = from; i < std::min(rows, from + 100'000); ++i) {
        values += (values.empty() ? "(" : ",(") + std::to_string(i + 1) + "," + std::to_string(i % 1000) + ",'" + b[i] + "')";
      }
      pg->exec("INSERT INTO t VALUES " + values);
    }
    pg->exec("VACUUM ANALYZE t");
    for (int r = 0; r < kReps; ++r) {
      auto t0 = Clock::now();
      pg->exec("CREATE INDEX CONCURRENTLY ib ON t (b)");
      pg_concurrent.push_back(seconds_since(t0));
      pg->exec("DROP INDEX ib");
    }
  }

  std::printf("CREATE INDEX on b, %zu rows (16-byte TEXT), median of %d\n", rows, kReps);
  std::printf("  ours plain %.1f ms, CONCURRENTLY %.1f ms, writer held %.1f ms (%.0f %% of plain)\n",
              median(plain) * 1e3, median(concurrent) * 1e3, median(held) * 1e3, 100 * median(held) / median(plain));
  line("ours CONCURRENTLY vs SQLite CREATE INDEX", median(concurrent), median(lite_times));
  line("ours plain vs SQLite CREATE INDEX", median(plain), median(lite_times));
  if (pg) line("ours CONCURRENTLY vs PostgreSQL CONCURRENTLY", median(concurrent), median(pg_concurrent));

  // ---- information_schema.columns ----
  auto cat = create_ours(dir / "catalog.db");
  auto cconn = must(sql::Connection::open(cat));
  std::string columns;
  for (int c = 0; c < 10; ++c) columns += (c ? ", c" : "c") + std::to_string(c) + (c == 0 ? " INTEGER PRIMARY KEY" : " TEXT");
  must(cconn->execute("BEGIN"));
  for (size_t t = 0; t < tables; ++t) must(cconn->execute("CREATE TABLE tab" + std::to_string(t) + " (" + columns + ")"));
  must(cconn->execute("COMMIT"));
  const std::string query = "SELECT * FROM information_schema.columns";
  std::vector<double> ours_cols;
  size_t ours_rows = 0;
  for (int r = 0; r <= kReps; ++r) {
    auto t0 = Clock::now();
    auto q = must(cconn->query(query, {}));
    if (r > 0) ours_cols.push_back(seconds_since(t0));
    ours_rows = q.rows.size();
  }
  std::printf("information_schema.columns over %zu tables of 10 columns (%zu rows), median of %d warm\n", tables,
              ours_rows, kReps);
  if (pg) {
    pg->exec("DROP TABLE t");
    pg->exec("BEGIN");
    for (size_t t = 0; t < tables; ++t) pg->exec("CREATE TABLE tab" + std::to_string(t) + " (" + columns + ")");
    pg->exec("COMMIT");
    std::vector<double> pg_cols;
    size_t pg_rows = 0;
    for (int r = 0; r <= kReps; ++r) {
      auto t0 = Clock::now();
      pg_rows = pg->fetch_all(query + " WHERE table_schema = 'public'");
      if (r > 0) pg_cols.push_back(seconds_since(t0));
    }
    std::printf("  (PostgreSQL: %zu rows of the public schema)\n", pg_rows);
    line("ours vs PostgreSQL", median(ours_cols), median(pg_cols));
  } else {
    std::printf("  ours %.1f ms\n", median(ours_cols) * 1e3);
  }
  cconn.reset();
  cat.reset();

  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.0f MiB\n", ru.ru_maxrss / 1024.0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

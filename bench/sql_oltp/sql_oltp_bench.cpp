// The SQL connection's per-statement cost against SQLite, in one process,
// both on files in one scratch directory, at equal durability: our sync
// mode full (and normal, reported apart) against SQLite's WAL journal with
// synchronous FULL (NORMAL). Cases:
//   - SELECT 1: µs per call, a cached text against a reused statement;
//   - single-row literal INSERTs, each its own transaction (autocommit);
//   - the same inside one BEGIN/COMMIT;
//   - parameterised INSERTs inside one BEGIN/COMMIT;
//   - open + close against sqlite3_open_v2 + prepare + close.
// Ratios above 1: we are ahead. Arguments: [rows] [autocommit rows] [dir].
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "sql/connection/connection.hpp"

using namespace dz;
using namespace dz::sql;
namespace fs = std::filesystem;
using bench::must;
using bench::seconds_since;

namespace {

void sq(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(m);
  }
}

sqlite3_stmt* prep(sqlite3* db, const char* sql) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) throw std::runtime_error(sqlite3_errmsg(db));
  return s;
}

void step_reset(sqlite3_stmt* s) {
  const int rc = sqlite3_step(s);
  if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error("sqlite step failed");
  sqlite3_reset(s);
}

std::shared_ptr<core::DatabaseHandle> create_ours(const fs::path& path, txn::SyncMode mode) {
  core::DatabaseBuilder b(path.string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.sync_mode(mode);
  return must(std::move(b).create());
}

sqlite3* open_sqlite(const fs::path& path, bool full) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("sqlite open failed");
  }
  sq(db, "PRAGMA journal_mode=WAL");
  sq(db, full ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  return db;
}

void line(const char* what, double ours_us, double peer_us) {
  std::printf("%-44s ours %10.2f us  sqlite %10.2f us  ratio %6.2f\n", what, ours_us, peer_us, peer_us / ours_us);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 100000;
  const int64_t auto_rows = argc > 2 ? std::atoll(argv[2]) : 2000;
  fs::path dir;
  if (argc > 3) {
    dir = argv[3];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp ? tmp : "/tmp") / "dz-oltp-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  try {
    for (const bool full : {true, false}) {
      std::printf("== sync %s (SQLite WAL, synchronous %s)\n", full ? "full" : "normal", full ? "FULL" : "NORMAL");
      const fs::path ours_path = dir / (full ? "ours_full.db" : "ours_normal.db");
      const fs::path peer_path = dir / (full ? "peer_full.db" : "peer_normal.db");
      auto db = create_ours(ours_path, full ? txn::SyncMode::Full : txn::SyncMode::Normal);
      auto conn = must(Connection::open(db));
      sqlite3* peer = open_sqlite(peer_path, full);
      must(conn->execute("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)"));
      sq(peer, "CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, s TEXT)");

      // SELECT 1.
      const int64_t calls = rows;
      auto t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < calls; ++i) must(conn->execute_prepared("SELECT 1", {}));
      const double ours_select = seconds_since(t0) * 1e6 / calls;
      sqlite3_stmt* one = prep(peer, "SELECT 1");
      t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < calls; ++i) step_reset(one);
      const double peer_select = seconds_since(t0) * 1e6 / calls;
      sqlite3_finalize(one);
      line("SELECT 1 per call", ours_select, peer_select);

      // Literal INSERTs, autocommit.
      int64_t id = 0;
      t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < auto_rows; ++i) {
        ++id;
        must(conn->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7) + ", 'x')"));
      }
      const double ours_auto = seconds_since(t0) * 1e6 / auto_rows;
      int64_t pid = 0;
      t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < auto_rows; ++i) {
        ++pid;
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(pid) + ", " + std::to_string(pid * 7) + ", 'x')";
        sq(peer, sql.c_str());
      }
      const double peer_auto = seconds_since(t0) * 1e6 / auto_rows;
      line("literal INSERT, autocommit, per row", ours_auto, peer_auto);

      // Literal INSERTs in one transaction.
      t0 = std::chrono::steady_clock::now();
      must(conn->execute("BEGIN"));
      for (int64_t i = 0; i < rows; ++i) {
        ++id;
        must(conn->execute("INSERT INTO t VALUES (" + std::to_string(id) + ", " + std::to_string(id * 7) + ", 'x')"));
      }
      must(conn->execute("COMMIT"));
      const double ours_txn = seconds_since(t0) * 1e6 / rows;
      t0 = std::chrono::steady_clock::now();
      sq(peer, "BEGIN");
      for (int64_t i = 0; i < rows; ++i) {
        ++pid;
        const std::string sql = "INSERT INTO t VALUES (" + std::to_string(pid) + ", " + std::to_string(pid * 7) + ", 'x')";
        sq(peer, sql.c_str());
      }
      sq(peer, "COMMIT");
      const double peer_txn = seconds_since(t0) * 1e6 / rows;
      line("literal INSERT, one transaction, per row", ours_txn, peer_txn);

      // Parameterised INSERTs in one transaction (reused statement).
      t0 = std::chrono::steady_clock::now();
      must(conn->execute("BEGIN"));
      for (int64_t i = 0; i < rows; ++i) {
        ++id;
        const Value params[] = {Value::integer(id), Value::integer(id * 7), Value::text("x")};
        must(conn->execute_params("INSERT INTO t VALUES ($1, $2, $3)", params));
      }
      must(conn->execute("COMMIT"));
      const double ours_param = seconds_since(t0) * 1e6 / rows;
      sqlite3_stmt* ins = prep(peer, "INSERT INTO t VALUES (?1, ?2, ?3)");
      t0 = std::chrono::steady_clock::now();
      sq(peer, "BEGIN");
      for (int64_t i = 0; i < rows; ++i) {
        ++pid;
        sqlite3_bind_int64(ins, 1, pid);
        sqlite3_bind_int64(ins, 2, pid * 7);
        sqlite3_bind_text(ins, 3, "x", 1, SQLITE_STATIC);
        step_reset(ins);
      }
      sq(peer, "COMMIT");
      const double peer_param = seconds_since(t0) * 1e6 / rows;
      sqlite3_finalize(ins);
      line("parameterised INSERT, one transaction, per row", ours_param, peer_param);

      // Open + close.
      const int64_t opens = 2000;
      t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < opens; ++i) {
        auto c = must(Connection::open(db));
      }
      const double ours_open = seconds_since(t0) * 1e6 / opens;
      t0 = std::chrono::steady_clock::now();
      for (int64_t i = 0; i < opens; ++i) {
        sqlite3* d = nullptr;
        sqlite3_open_v2(peer_path.c_str(), &d, SQLITE_OPEN_READWRITE, nullptr);
        sqlite3_stmt* s = prep(d, "SELECT 1");
        sqlite3_finalize(s);
        sqlite3_close(d);
      }
      const double peer_open = seconds_since(t0) * 1e6 / opens;
      line("open + close (SQLite: open, prepare, close)", ours_open, peer_open);
      sqlite3_close(peer);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    if (argc <= 3) fs::remove_all(dir);
    return 1;
  }
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak RSS %.1f MiB (both engines in one process)\n", ru.ru_maxrss / 1024.0);
  std::printf("targets: SELECT 1 <= 0.8x SQLite's time (ratio >= 1.25); autocommit <= 1.0x (ratio >= 1)\n");
  if (argc <= 3) fs::remove_all(dir);
  return 0;
}

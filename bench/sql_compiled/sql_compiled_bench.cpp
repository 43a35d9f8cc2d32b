// Cached statements run through their compiled forms, against SQLite's C API
// with reused statements, both on files in one scratch directory (warm:
// every case runs once before it is timed). Cases, µs per call:
//   - SELECT a, b FROM t WHERE id = $1 over 1M rows, random ids;
//   - the same with one id again and again (our result cache);
//   - SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = $1
//     (o 100k rows, c 20k), random ids;
//   - the whole join grouped by c.region, and the whole join of two
//     plain columns (built at the last join as the SELECT list's values);
//   - SELECT a, id FROM t WHERE a = $1 over an index on a (about 1,000
//     rows each, written straight from the index entries), random a;
//   - a UNION of two 10k-row lists.
// Ratios above 1: we are ahead. Arguments: [rows] [calls] [dir].
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <stdexcept>
#include <string>

#include "core/builder.hpp"
#include "sql/connection/connection.hpp"

using namespace dz;
using namespace dz::sql;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

template <class T, class E>
T must(Result<T, E> r) {
  if (!r) throw std::runtime_error(r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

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

// Steps to the end, touching every column; the number of rows.
int64_t drain(sqlite3_stmt* s) {
  int64_t rows = 0;
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    for (int c = 0; c < sqlite3_column_count(s); ++c) {
      if (sqlite3_column_type(s, c) == SQLITE_TEXT) (void)sqlite3_column_text(s, c);
    }
    ++rows;
  }
  if (rc != SQLITE_DONE) throw std::runtime_error("sqlite step failed");
  sqlite3_reset(s);
  return rows;
}

std::string text16(int64_t i) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "b%015lld", static_cast<long long>(i));
  return buf;
}

void line(const char* what, double ours_us, double peer_us) {
  std::printf("%-52s ours %10.2f us  sqlite %10.2f us  ours/sqlite %6.2f\n", what, ours_us, peer_us,
              ours_us / peer_us);
}

template <class F>
double per_call_us(int64_t calls, F&& f) {
  for (int64_t i = 0; i < std::min<int64_t>(calls, 1000); ++i) f(i);  // warm
  const auto t0 = Clock::now();
  for (int64_t i = 0; i < calls; ++i) f(i);
  return seconds_since(t0) * 1e6 / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1000000;
  const int64_t calls = argc > 2 ? std::atoll(argv[2]) : 100000;
  fs::path dir;
  if (argc > 3) {
    dir = argv[3];
  } else {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp ? tmp : "/tmp") / "dz-compiled-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  try {
    core::DatabaseBuilder b((dir / "ours.db").string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "bench";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Normal);
    auto db = must(std::move(b).create());
    auto conn = must(Connection::open(db));
    sqlite3* peer = nullptr;
    if (sqlite3_open_v2((dir / "peer.db").c_str(), &peer, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) !=
        SQLITE_OK) {
      throw std::runtime_error("sqlite open failed");
    }
    sq(peer, "PRAGMA journal_mode=WAL");
    sq(peer, "PRAGMA synchronous=NORMAL");

    // ---- data ----
    const char* schema[] = {
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL)",
        "CREATE INDEX t_a ON t (a)",
        "CREATE TABLE o (id INTEGER PRIMARY KEY, cid INTEGER, amount INTEGER)",
        "CREATE TABLE c (id INTEGER PRIMARY KEY, name TEXT, region TEXT)",
        "CREATE TABLE l1 (id INTEGER PRIMARY KEY, v INTEGER)",
        "CREATE TABLE l2 (id INTEGER PRIMARY KEY, v INTEGER)",
    };
    for (const char* s : schema) {
      must(conn->execute(s));
      sq(peer, s);
    }
    std::mt19937_64 rng(42);
    auto load = [&](const char* ours_sql, const char* peer_sql, int64_t n, auto&& values) {
      must(conn->execute("BEGIN"));
      sq(peer, "BEGIN");
      sqlite3_stmt* ins = prep(peer, peer_sql);
      for (int64_t i = 0; i < n; ++i) {
        std::vector<Value> v = values(i);
        must(conn->execute_params(ours_sql, v));
        for (size_t k = 0; k < v.size(); ++k) {
          const int at = static_cast<int>(k + 1);
          if (v[k].is(ValueKind::Integer)) sqlite3_bind_int64(ins, at, v[k].as_integer());
          if (v[k].is(ValueKind::Real)) sqlite3_bind_double(ins, at, v[k].as_real());
          if (v[k].is(ValueKind::Text)) {
            sqlite3_bind_text(ins, at, v[k].as_text().data(), static_cast<int>(v[k].as_text().size()),
                              SQLITE_TRANSIENT);
          }
        }
        drain(ins);
      }
      sqlite3_finalize(ins);
      must(conn->execute("COMMIT"));
      sq(peer, "COMMIT");
    };
    const auto t_load = Clock::now();
    load("INSERT INTO t VALUES ($1, $2, $3, $4)", "INSERT INTO t VALUES (?, ?, ?, ?)", rows, [&](int64_t i) {
      return std::vector<Value>{Value::integer(i), Value::integer(static_cast<int64_t>(rng() % 1000)),
                                Value::text(text16(i)), Value::real(static_cast<double>(rng() % 10000) / 7)};
    });
    load("INSERT INTO o VALUES ($1, $2, $3)", "INSERT INTO o VALUES (?, ?, ?)", 100000, [&](int64_t i) {
      return std::vector<Value>{Value::integer(i), Value::integer(static_cast<int64_t>(rng() % 20000)),
                                Value::integer(static_cast<int64_t>(rng() % 500))};
    });
    load("INSERT INTO c VALUES ($1, $2, $3)", "INSERT INTO c VALUES (?, ?, ?)", 20000, [&](int64_t i) {
      return std::vector<Value>{Value::integer(i), Value::text("name" + std::to_string(i)),
                                Value::text("region" + std::to_string(i % 12))};
    });
    for (const char* l : {"l1", "l2"}) {
      const std::string ours = std::string("INSERT INTO ") + l + " VALUES ($1, $2)";
      const std::string theirs = std::string("INSERT INTO ") + l + " VALUES (?, ?)";
      load(ours.c_str(), theirs.c_str(), 10000, [&](int64_t i) {
        return std::vector<Value>{Value::integer(i), Value::integer(static_cast<int64_t>(rng() % 15000))};
      });
    }
    std::printf("loaded %lld rows (and the join and union tables) in %.1f s\n", static_cast<long long>(rows),
                seconds_since(t_load));

    // ---- cases ----
    std::vector<int64_t> ids(static_cast<size_t>(calls));
    for (auto& id : ids) id = static_cast<int64_t>(rng() % static_cast<uint64_t>(rows));
    std::vector<Value> param(1);
    auto ours_point = [&](const char* sql, int64_t id) {
      param[0] = Value::integer(id);
      const ExecutionResult r = must(conn->execute_params(sql, param));
      if (r.query().rows.size() > 1) throw std::runtime_error("unexpected rows");
    };
    sqlite3_stmt* point = prep(peer, "SELECT a, b FROM t WHERE id = ?");
    auto peer_point = [&](sqlite3_stmt* s, int64_t id) {
      sqlite3_bind_int64(s, 1, id);
      drain(s);
    };
    const char* point_sql = "SELECT a, b FROM t WHERE id = $1";
    line("point query, random ids", per_call_us(calls, [&](int64_t i) { ours_point(point_sql, ids[i]); }),
         per_call_us(calls, [&](int64_t i) { peer_point(point, ids[i]); }));
    // Ids among the first 10,000 rows: their leaves stay in the page cache.
    line("point query, random ids of 10k hot rows",
         per_call_us(calls, [&](int64_t i) { ours_point(point_sql, ids[i] % 10000); }),
         per_call_us(calls, [&](int64_t i) { peer_point(point, ids[i] % 10000); }));
    line("point query, the same id (result cache)",
         per_call_us(calls, [&](int64_t) { ours_point(point_sql, 4242); }),
         per_call_us(calls, [&](int64_t) { peer_point(point, 4242); }));
    sqlite3_finalize(point);

    const char* join_sql = "SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = $1";
    sqlite3_stmt* join = prep(peer, "SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = ?");
    line("keyed join, random o.id",
         per_call_us(calls, [&](int64_t i) { ours_point(join_sql, ids[i] % 100000); }),
         per_call_us(calls, [&](int64_t i) { peer_point(join, ids[i] % 100000); }));
    sqlite3_finalize(join);

    // The whole-join and UNION cases measure the compiled join and set
    // operation themselves: this connection keeps no results.
    auto bare = must(Connection::open(db));
    CompileSwitches no_result_cache;
    no_result_cache.result_cache = true;
    bare->set_compile_switches(no_result_cache);
    const int64_t few = std::max<int64_t>(calls / 1000, 20);
    const char* group_sql = "SELECT c.region, count(*), sum(o.amount) FROM o JOIN c ON o.cid = c.id GROUP BY c.region";
    sqlite3_stmt* group = prep(peer, group_sql);
    line("join of 100k x 20k grouped by region", per_call_us(few, [&](int64_t) {
           must(bare->execute_params(group_sql, {}));
         }),
         per_call_us(few, [&](int64_t) { drain(group); }));
    line("the same, repeated (result cache)", per_call_us(few, [&](int64_t) {
           must(conn->execute_params(group_sql, {}));
         }),
         per_call_us(few, [&](int64_t) { drain(group); }));
    sqlite3_finalize(group);

    const char* pairs_sql = "SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id";
    sqlite3_stmt* pairs = prep(peer, pairs_sql);
    line("join of 100k x 20k, two plain columns", per_call_us(few, [&](int64_t) {
           must(bare->execute_params(pairs_sql, {}));
         }),
         per_call_us(few, [&](int64_t) { drain(pairs); }));
    sqlite3_finalize(pairs);

    const char* covering_sql = "SELECT a, id FROM t WHERE a = $1";
    sqlite3_stmt* covering = prep(peer, "SELECT a, id FROM t WHERE a = ?");
    line("covering index scan, ~1000 rows, random a", per_call_us(few * 10, [&](int64_t i) {
           param[0] = Value::integer(ids[i] % 1000);
           must(bare->execute_params(covering_sql, param));
         }),
         per_call_us(few * 10, [&](int64_t i) {
           sqlite3_bind_int64(covering, 1, ids[i] % 1000);
           drain(covering);
         }));
    sqlite3_finalize(covering);

    const char* union_sql = "SELECT v FROM l1 UNION SELECT v FROM l2";
    sqlite3_stmt* uni = prep(peer, union_sql);
    line("UNION of two 10k-row lists", per_call_us(few * 10, [&](int64_t) {
           must(bare->execute_params(union_sql, {}));
         }),
         per_call_us(few * 10, [&](int64_t) { drain(uni); }));
    sqlite3_finalize(uni);
    bare.reset();

    sqlite3_close(peer);
    conn.reset();
    db.reset();
    struct rusage usage {};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("peak RSS %.1f MiB (both engines in this process)\n", static_cast<double>(usage.ru_maxrss) / 1024);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: %s\n", e.what());
    return 1;
  }
  if (argc <= 3) fs::remove_all(dir);
  return 0;
}

// Compiled INSERT, UPDATE and DELETE through the connection (cached
// parameterised statements) against the same statements with compiling
// switched off and against SQLite's C API with reused statements, in one
// process, rounds interleaved in a rotating order, fresh keys and values in
// every round. All three on files in one scratch directory, SQLite in WAL
// mode with synchronous FULL, ours with sync full; the first table is
// t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER) with an
// index on a, the second the plain p (id INTEGER PRIMARY KEY, n INTEGER NOT
// NULL, m INTEGER NOT NULL).
//
// Cases, each one transaction per round: INSERT of ROWS rows into t; UPDATE
// of t by primary key (2,000 statements, SET c, d); DELETE from t by
// primary key (1,000); UPDATE of p by primary key (2,000, SET n); UPDATE of
// p over a key range of 10 rows (1,000). Prints the median milliseconds of
// each and the ratios (above 1: the compiled road is ahead); statement time
// and commit time apart.
//
//   build/bench/bench/dml/compiled_dml_bench [--rows 100000] [--rounds 5] [--dir DIR]
//       [--engines compiled,general,sqlite] [--cases 0,1,2,3,4]
// (the last two narrow a run down for a profile).
#include <sqlite3.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "sql/connection/connection.hpp"

using namespace dz;
using namespace dz::sql;
namespace fs = std::filesystem;
using bench::must;
using bench::seconds_since;

namespace {

constexpr const char* kCreateT = "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, d INTEGER)";
constexpr const char* kIndexT = "CREATE INDEX t_a ON t (a)";
constexpr const char* kCreateP = "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER NOT NULL)";

void sq(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string m = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error(m);
  }
}

// One statement's parameters: integers, a real and a text.
struct Param {
  enum class Kind { Int, Real, Text } kind = Kind::Int;
  int64_t i = 0;
  double r = 0;
  std::string s;
};
using Params = std::vector<Param>;

Param pi(int64_t v) { return Param{Param::Kind::Int, v, 0, {}}; }
Param pr(double v) { return Param{Param::Kind::Real, 0, v, {}}; }
Param ps(std::string v) { return Param{Param::Kind::Text, 0, 0, std::move(v)}; }

// One engine: runs a statement text with parameters, and transaction
// control.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual void exec(const std::string& sql) = 0;
  virtual void run(const std::string& sql, const Params& params) = 0;
};

class Ours final : public Engine {
 public:
  Ours(const fs::path& path, bool compile) {
    core::DatabaseBuilder b(path.string());
    b.argon2_profile(storage::Argon2Profile::Iot);
    const std::string pass = "bench";
    b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
    b.sync_mode(txn::SyncMode::Full);
    db_ = must(std::move(b).create());
    conn_ = must(Connection::open(db_));
    if (!compile) {
      CompileSwitches off;
      off.all = true;
      conn_->set_compile_switches(off);
    }
  }
  void exec(const std::string& sql) override { must(conn_->execute(sql)); }
  void run(const std::string& sql, const Params& params) override {
    values_.clear();
    for (const Param& p : params) {
      switch (p.kind) {
        case Param::Kind::Int: values_.push_back(Value::integer(p.i)); break;
        case Param::Kind::Real: values_.push_back(Value::real(p.r)); break;
        case Param::Kind::Text: values_.push_back(Value::text(p.s)); break;
      }
    }
    must(conn_->execute_params(sql, values_));
  }

 private:
  std::shared_ptr<core::DatabaseHandle> db_;
  std::unique_ptr<Connection> conn_;
  std::vector<Value> values_;
};

class Lite final : public Engine {
 public:
  explicit Lite(const fs::path& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr) != SQLITE_OK) {
      throw std::runtime_error("sqlite open failed");
    }
    sq(db_, "PRAGMA journal_mode=WAL");
    sq(db_, "PRAGMA synchronous=FULL");
  }
  ~Lite() override {
    for (auto& [sql, s] : stmts_) sqlite3_finalize(s);
    sqlite3_close(db_);
  }
  void exec(const std::string& sql) override { sq(db_, sql.c_str()); }
  void run(const std::string& sql, const Params& params) override {
    sqlite3_stmt*& s = stmts_[sql];
    if (s == nullptr) {
      std::string text = sql;
      for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '$') text[i] = '?';
      }
      if (sqlite3_prepare_v2(db_, text.c_str(), -1, &s, nullptr) != SQLITE_OK) {
        throw std::runtime_error(sqlite3_errmsg(db_));
      }
    }
    for (size_t i = 0; i < params.size(); ++i) {
      const int at = static_cast<int>(i + 1);
      switch (params[i].kind) {
        case Param::Kind::Int: sqlite3_bind_int64(s, at, params[i].i); break;
        case Param::Kind::Real: sqlite3_bind_double(s, at, params[i].r); break;
        case Param::Kind::Text:
          sqlite3_bind_text(s, at, params[i].s.data(), static_cast<int>(params[i].s.size()), SQLITE_STATIC);
          break;
      }
    }
    const int rc = sqlite3_step(s);
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) throw std::runtime_error(sqlite3_errmsg(db_));
    sqlite3_reset(s);
  }

 private:
  sqlite3* db_ = nullptr;
  std::map<std::string, sqlite3_stmt*> stmts_;
};

// The statements of one case in one round: the same for every engine.
struct Batch {
  std::string sql;
  std::vector<Params> params;
};

struct Timing {
  double statements = 0;
  double commit = 0;
};

Timing run_batch(Engine& e, const Batch& b) {
  auto t0 = bench::Clock::now();
  e.exec("BEGIN");
  for (const Params& p : b.params) e.run(b.sql, p);
  const double statements = seconds_since(t0);
  auto t1 = bench::Clock::now();
  e.exec("COMMIT");
  return Timing{statements, seconds_since(t1)};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

// Whether `item` is in the comma list (an empty list holds everything).
bool listed(const std::string& list, const std::string& item) {
  if (list.empty()) return true;
  return ("," + list + ",").find("," + item + ",") != std::string::npos;
}

int main(int argc, char** argv) {
  int64_t rows = 100000;
  int rounds = 5;
  fs::path dir;
  std::string engine_list, case_list;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--rows") rows = std::atoll(argv[i + 1]);
    if (flag == "--rounds") rounds = std::atoi(argv[i + 1]);
    if (flag == "--dir") dir = argv[i + 1];
    if (flag == "--engines") engine_list = argv[i + 1];
    if (flag == "--cases") case_list = argv[i + 1];
  }
  const bool own_dir = dir.empty();
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = (fs::path(tmp ? tmp : "/tmp") / "dz-compiled-dml-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) return 1;
    dir = tmpl;
  }
  try {
    const char* names[] = {"compiled", "general", "sqlite"};
    std::vector<std::unique_ptr<Engine>> engines;
    engines.push_back(std::make_unique<Ours>(dir / "compiled.db", true));
    engines.push_back(std::make_unique<Ours>(dir / "general.db", false));
    engines.push_back(std::make_unique<Lite>(dir / "sqlite.db"));
    for (auto& e : engines) {
      e->exec(kCreateT);
      e->exec(kIndexT);
      e->exec(kCreateP);
    }
    const std::vector<std::string> cases = {"INSERT t, " + std::to_string(rows) + " rows",
                                            "UPDATE t by key, 2000", "DELETE t by key, 1000",
                                            "UPDATE p by key, 2000", "UPDATE p range of 10, 1000"};
    // [case][engine] -> per-round timings
    std::vector<std::vector<std::vector<Timing>>> times(cases.size(), std::vector<std::vector<Timing>>(3));
    std::vector<int64_t> live_t;
    int64_t next_t = 0;
    for (int round = 0; round < rounds; ++round) {
      std::mt19937_64 rng(static_cast<uint64_t>(round) * 7919 + 1);
      std::vector<Batch> batches(cases.size());
      batches[0].sql = "INSERT INTO t VALUES ($1, $2, $3, $4, $5)";
      for (int64_t i = 0; i < rows; ++i) {
        const int64_t id = next_t++;
        batches[0].params.push_back({pi(id), pi(static_cast<int64_t>(rng() % 1000)),
                                     ps("text " + std::to_string(rng() % 1000000)), pr((rng() % 1000) / 7.0),
                                     pi(static_cast<int64_t>(rng() >> 24))});
        live_t.push_back(id);
      }
      batches[1].sql = "UPDATE t SET c = $1, d = $2 WHERE id = $3";
      for (int i = 0; i < 2000; ++i) {
        batches[1].params.push_back({pr((rng() % 1000) / 3.0), pi(static_cast<int64_t>(rng() >> 24)),
                                     pi(live_t[rng() % live_t.size()])});
      }
      batches[2].sql = "DELETE FROM t WHERE id = $1";
      std::shuffle(live_t.begin(), live_t.end(), rng);
      for (int i = 0; i < 1000; ++i) {
        batches[2].params.push_back({pi(live_t.back())});
        live_t.pop_back();
      }
      batches[3].sql = "UPDATE p SET n = $1 WHERE id = $2";
      for (int i = 0; i < 2000; ++i) {
        batches[3].params.push_back({pi(static_cast<int64_t>(rng() % 100000)), pi(static_cast<int64_t>(rng() % rows))});
      }
      batches[4].sql = "UPDATE p SET n = n + 1 WHERE id >= $1 AND id < $2";
      for (int i = 0; i < 1000; ++i) {
        const int64_t from = static_cast<int64_t>(rng() % rows);
        batches[4].params.push_back({pi(from), pi(from + 10)});
      }
      if (round == 0) {
        // p's rows, untimed.
        Batch fill{"INSERT INTO p VALUES ($1, $2, $3)", {}};
        for (int64_t i = 0; i < rows; ++i) fill.params.push_back({pi(i), pi(0), pi(1)});
        for (size_t e = 0; e < engines.size(); ++e) {
          if (listed(engine_list, names[e])) run_batch(*engines[e], fill);
        }
      }
      for (size_t c = 0; c < cases.size(); ++c) {
        if (!listed(case_list, std::to_string(c))) continue;
        for (size_t k = 0; k < engines.size(); ++k) {
          const size_t e = (k + static_cast<size_t>(round)) % engines.size();
          if (!listed(engine_list, names[e])) continue;
          times[c][e].push_back(run_batch(*engines[e], batches[c]));
        }
      }
    }
    std::printf("rows %lld, rounds %d; median ms per round (statements + commit)\n", static_cast<long long>(rows),
                rounds);
    std::printf("%-28s %20s %20s %20s %10s %10s\n", "case", names[0], names[1], names[2], "gen/comp", "lite/comp");
    for (size_t c = 0; c < cases.size(); ++c) {
      double total[3];
      char cell[3][32];
      for (int e = 0; e < 3; ++e) {
        std::vector<double> s, m;
        for (const Timing& t : times[c][e]) s.push_back(t.statements * 1e3), m.push_back(t.commit * 1e3);
        total[e] = median(s) + median(m);
        std::snprintf(cell[e], sizeof cell[e], "%8.1f + %6.1f", median(s), median(m));
      }
      std::printf("%-28s %20s %20s %20s %10.2f %10.2f\n", cases[c].c_str(), cell[0], cell[1], cell[2],
                  total[1] / total[0], total[2] / total[0]);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "benchmark failed: %s\n", e.what());
    if (own_dir) fs::remove_all(dir);
    return 1;
  }
  if (own_dir) fs::remove_all(dir);
  return 0;
}

// Access-path benchmark, one run. The same rows (id INTEGER PRIMARY KEY,
// a 0..999 indexed, b TEXT of 12-20 bytes, c REAL, g 0..99, 1 % NULLs) are
// written as a table of ours (through a real write transaction, read
// through a snapshot) and as a SQLite table in WAL mode, both warm. Per
// query shape it prints µs per query for each side and the ratio
// ours/SQLite; ours runs the planner and the access path or fused operator
// directly (no SQL text, the statement parsed once like a prepared one).
// Rows: 1M by default, or the first argument. Figures only.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/manager.hpp"
#include "txn/write_txn.hpp"

namespace sql = dz::sql;
namespace txn = dz::txn;
using bench::Clock;
using bench::die;
using bench::must;

namespace {

sql::ColumnDef column(std::string name, sql::DataType type) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  return c;
}

sql::TableSchema make_table() {
  sql::TableSchema t;
  t.name = "t";
  t.columns = {column("id", sql::ValueKind::Integer), column("a", sql::ValueKind::Integer),
               column("b", sql::ValueKind::Text), column("c", sql::ValueKind::Real), column("g", sql::ValueKind::Integer)};
  for (size_t i = 0; i < t.columns.size(); ++i) t.columns[i].position = static_cast<uint16_t>(i);
  t.primary_key = {0};
  sql::IndexDef ia;
  ia.name = "ia";
  ia.keys.emplace_back(sql::ColumnKey{1, sql::Collation::Binary});
  ia.keys.emplace_back(sql::ColumnKey{0, sql::Collation::Binary});
  t.indexes.push_back(std::move(ia));
  return must(sql::build_column_layout(std::move(t)));
}

struct Row {
  int64_t id, a, g;
  std::string b;
  double c;
  bool a_null, c_null;
};

std::vector<Row> make_rows(size_t n) {
  std::mt19937_64 rng(42);
  std::vector<Row> rows(n);
  for (size_t i = 0; i < n; ++i) {
    Row& r = rows[i];
    r.id = static_cast<int64_t>(i) + 1;
    r.a = static_cast<int64_t>(rng() % 1000);
    r.g = static_cast<int64_t>(rng() % 100);
    r.c = static_cast<double>(rng() % 1'000'000) / 1000.0;
    const size_t len = 12 + rng() % 9;
    r.b.clear();
    for (size_t k = 0; k < len; ++k) r.b.push_back(static_cast<char>('a' + rng() % 26));
    r.a_null = rng() % 100 == 0;
    r.c_null = rng() % 100 == 0;
  }
  return rows;
}

std::unique_ptr<txn::TxnManager> load_ours(const sql::TableSchema& t, const std::vector<Row>& rows) {
  auto manager = bench::memory_engine(65536);
  auto w = must(manager->begin_write());
  if (!w) die("no write transaction");
  sql::WriteTxnCatalog cat(*w, manager->id());
  must(cat.create_table("t"));
  for (const Row& r : rows) {
    const std::vector<sql::Value> key{sql::Value::integer(r.id)};
    const std::vector<sql::Value> cells{r.a_null ? sql::Value() : sql::Value::integer(r.a), sql::Value::text(r.b),
                                        r.c_null ? sql::Value() : sql::Value::real(r.c), sql::Value::integer(r.g)};
    must(cat.table_insert("t", sql::encode_key(key), must(sql::encode_row(cells)), false));
  }
  const std::string tree = sql::index_tree_name("t", "ia");
  must(cat.create_table(tree));
  const auto ctx = must(sql::build_index(t, t.indexes[0], nullptr));
  must(sql::build_fts_index_for_table(ctx, cat, tree));
  must(std::move(*w).commit());
  return manager;
}

sqlite3* load_sqlite(const std::vector<Row>& rows, const std::string& path) {
  std::filesystem::remove(path);
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) die("sqlite open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-1000000;", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, g INTEGER); BEGIN;", nullptr,
               nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?, ?)", -1, &ins, nullptr);
  for (const Row& r : rows) {
    sqlite3_bind_int64(ins, 1, r.id);
    r.a_null ? sqlite3_bind_null(ins, 2) : sqlite3_bind_int64(ins, 2, r.a);
    sqlite3_bind_text(ins, 3, r.b.data(), static_cast<int>(r.b.size()), SQLITE_STATIC);
    r.c_null ? sqlite3_bind_null(ins, 4) : sqlite3_bind_double(ins, 4, r.c);
    sqlite3_bind_int64(ins, 5, r.g);
    sqlite3_step(ins);
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT; CREATE INDEX ia ON t(a); ANALYZE;", nullptr, nullptr, nullptr);
  return db;
}

// Runs a prepared SQLite statement with its parameters bound (the second,
// when there is one, is the first plus 99) and steps through every row.
size_t run_sqlite(sqlite3_stmt* st, std::optional<int64_t> param) {
  sqlite3_reset(st);
  if (param) {
    sqlite3_bind_int64(st, 1, *param);
    if (sqlite3_bind_parameter_count(st) > 1) sqlite3_bind_int64(st, 2, *param + 99);
  }
  size_t n = 0;
  while (sqlite3_step(st) == SQLITE_ROW) ++n;
  return n;
}

template <class F>
double micros_per_call(size_t calls, F&& f) {
  const auto start = Clock::now();
  for (size_t i = 0; i < calls; ++i) f(i);
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / static_cast<double>(calls);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1'000'000;
  const sql::TableSchema table = make_table();
  const std::vector<Row> rows = make_rows(n);
  auto manager = load_ours(table, rows);
  const std::string sqlite_path = (std::filesystem::temp_directory_path() / "sql_access_bench.db").string();
  sqlite3* lite = load_sqlite(rows, sqlite_path);
  txn::ReadTxn snapshot = manager->begin_read();
  sql::ReadScanSource source(snapshot);

  struct Shape {
    const char* name;
    const char* sql;  // $1 is the varying parameter, $2 the same plus 99
    size_t calls;
    std::function<int64_t(size_t)> param;
  };
  std::mt19937_64 rng(7);
  auto any_id = [&](size_t) { return static_cast<int64_t>(1 + rng() % n); };
  auto any_a = [&](size_t) { return static_cast<int64_t>(rng() % 1000); };
  const Shape shapes[] = {
      {"lookup by id", "SELECT * FROM t WHERE id = $1", 20000, any_id},
      {"id BETWEEN x AND x+99", "SELECT * FROM t WHERE id BETWEEN $1 AND $2", 2000, any_id},
      {"a = ?", "SELECT * FROM t WHERE a = $1", 500, any_a},
      {"a = ? ORDER BY id LIMIT 10", "SELECT * FROM t WHERE a = $1 ORDER BY id LIMIT 10", 5000, any_a},
      {"c > ? (10 %)", "SELECT * FROM t WHERE c > 900", 5, nullptr},
      {"c > ? (50 %)", "SELECT * FROM t WHERE c > 500", 5, nullptr},
      {"two conjuncts", "SELECT * FROM t WHERE c > 500 AND g = 7", 5, nullptr},
      {"a*2+1 > 10 AND b LIKE 'x%'", "SELECT * FROM t WHERE a * 2 + 1 > 10 AND b LIKE 'x%'", 5, nullptr},
      {"COUNT(*)", "SELECT COUNT(*) FROM t", 20000, nullptr},
      {"COUNT(*) WHERE c > ?", "SELECT COUNT(*) FROM t WHERE c > 500", 5, nullptr},
      {"SUM/MIN/MAX(a)", "SELECT SUM(a), MIN(a), MAX(a) FROM t", 5, nullptr},
      {"GROUP BY g", "SELECT g, COUNT(*) FROM t GROUP BY g", 5, nullptr},
      {"DISTINCT g", "SELECT DISTINCT g FROM t", 5, nullptr},
      {"ORDER BY c DESC LIMIT 10", "SELECT * FROM t ORDER BY c DESC LIMIT 10", 5, nullptr},
      {"ORDER BY c DESC LIMIT 1000", "SELECT * FROM t ORDER BY c DESC LIMIT 1000", 5, nullptr},
  };
  std::printf("%-30s %12s %12s %8s  (rows=%zu)\n", "shape", "ours µs", "sqlite µs", "ratio", n);
  for (const Shape& s : shapes) {
    const auto stmt = must(sql::parse_sql(s.sql, false));
    const sql::SelectStmt& select = *std::get<sql::Box<sql::SelectStmt>>(std::get<sql::SelectQuery>(stmt.v).body.v);
    std::string lite_sql = s.sql;
    for (size_t p; (p = lite_sql.find("$")) != std::string::npos;) lite_sql.replace(p, 1, "?");
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(lite, lite_sql.c_str(), -1, &st, nullptr) != SQLITE_OK) die(sqlite3_errmsg(lite));
    std::vector<int64_t> params(s.calls);
    for (size_t i = 0; i < s.calls; ++i) params[i] = s.param ? s.param(i) : 0;
    size_t ours_rows = 0, lite_rows = 0;
    const double ours = micros_per_call(s.calls, [&](size_t i) {
      if (s.param) sql::set_thread_parameters({sql::Value::integer(params[i]), sql::Value::integer(params[i] + 99)});
      const sql::FusedPlan plan = must(sql::choose_fused_strategy(select, table, nullptr));
      if (auto fused = must(sql::execute_fused_plan(source, plan, select, table))) {
        ours_rows = fused->rows.size();
        return;
      }
      if (auto distinct = must(sql::execute_simple_scan_select(source, select, table))) {
        ours_rows = distinct->rows.size();
        return;
      }
      const sql::Expr* where = select.where_clause ? &**select.where_clause : nullptr;
      std::optional<uint64_t> limit;
      if (const auto* k = std::get_if<sql::fused::KeyOrderLimit>(&plan)) limit = k->rows;
      const sql::AccessPath path = sql::plan_access_path(table, where, true);
      ours_rows = must(sql::execute_access_path(source, table, where, limit, path, nullptr)).rows.size();
    });
    const double theirs = micros_per_call(s.calls, [&](size_t i) {
      lite_rows = run_sqlite(st, s.param ? std::optional<int64_t>(params[i]) : std::nullopt);
    });
    sqlite3_finalize(st);
    std::printf("%-30s %12.2f %12.2f %8.2f  rows %zu / %zu\n", s.name, ours, theirs, ours / theirs, ours_rows, lite_rows);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS of the run (both sides): %ld MiB\n", usage.ru_maxrss / 1024);
  sqlite3_close(lite);
  std::filesystem::remove(sqlite_path);
  return 0;
}

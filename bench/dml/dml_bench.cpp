// UPDATE and DELETE against SQLite, in one process, one transaction per
// case, on the same rows: SQLite in WAL mode with synchronous NORMAL and
// foreign keys on (its file in /dev/shm), ours in memory without syncing.
//   - UPDATE t SET n = n + 1 over every row (an index on another column);
//   - an indexed and an unindexed column, with 1 and with 3 indexes;
//   - a full-text-indexed column (a tenth of the rows);
//   - DELETE ... WHERE a = $1 through an index (a tenth of the rows);
//   - DELETE FROM t, direct and row by row;
//   - parents with ten children each, ON DELETE CASCADE, direct and general;
//   - UPDATE ... SET n = n + 1 on a plain table: in place (an exact key range
//     over a NOT NULL column), in batch (a nullable column) and through the
//     general path with the encoded-row paths off;
//   - upsert counters (ON CONFLICT (k) DO UPDATE SET n = n + 1, 1000 rows a
//     statement) over 10k and over as many keys as rows, single pass with
//     in-place increments and the general conflict update.
// Prints seconds per case, SQLite's time over ours (above 1: we are ahead)
// and the peak RSS. Rows per case: 1M, or the first argument.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "bench_common.hpp"
#include "sql/ddl/ddl_scope.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/write/delete_executor.hpp"
#include "sql/write/encoded_row_update.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"
#include "sql/write/referential_actions.hpp"
#include "sql/write/update_executor.hpp"
#include "sql/write/upsert_single_pass.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/manager.hpp"

using namespace dz;
using namespace dz::sql;
using bench::must;
using bench::seconds_since;

namespace {

int64_t kRows = 1'000'000;

struct Ours {
  std::unique_ptr<txn::TxnManager> manager;
  std::optional<txn::WriteTxn> txn;
  std::optional<WriteTxnCatalog> catalog;
  Schema schema;
  InsertScratch scratch;

  Ours() {
    manager = bench::memory_engine();
    txn::ReadTxn r = manager->begin_read();
    ReadTxnCatalog snapshot(r);
    schema = must(Schema::load_from_snapshot(nullptr, snapshot, manager->generation()));
    begin();
  }
  void begin() {
    auto w = must(manager->begin_write());
    txn.emplace(std::move(*w));
    catalog.emplace(*txn, manager->id());
  }
  void commit() {
    must(ensure_catalog_trees(*catalog));
    catalog.reset();
    txn::WriteTxn done = std::move(*txn);
    txn.reset();
    must(std::move(done).commit());
    begin();
  }
  WriteContext ctx(std::span<const Value> params = {}) {
    return WriteContext{*txn, schema, params, std::nullopt, nullptr};
  }

  uint64_t run(const std::string& sql, std::span<const Value> params = {}) {
    Statement s = must(parse_sql(sql, false));
    set_thread_parameters(std::vector<Value>(params.begin(), params.end()));
    ddl::DdlScope scope{*catalog, schema};
    ExecutionResult r = must(std::visit(
        [&](auto& node) -> Result<ExecutionResult, SqlError> {
          using T = std::decay_t<decltype(node)>;
          if constexpr (std::is_same_v<T, CreateTableStmt>) return ddl::create_table(scope, node);
          else if constexpr (std::is_same_v<T, CreateIndexStmt>) return ddl::create_index_statement(scope, node);
          else if constexpr (std::is_same_v<T, InsertStmt>) return execute_insert(ctx(params), node, scratch, nullptr);
          else if constexpr (std::is_same_v<T, UpdateStmt>) return execute_update(ctx(params), node, nullptr);
          else if constexpr (std::is_same_v<T, DeleteStmt>) return execute_delete(ctx(params), node, nullptr);
          else return fail(SqlError::unsupported("not in this benchmark"));
        },
        s.v));
    return r.is_rows_affected() ? r.affected() : 0;
  }
};

struct Lite {
  sqlite3* db = nullptr;
  std::string path;
  Lite() {
    path = "/dev/shm/dz-dml-bench-" + std::to_string(::getpid()) + ".db";
    std::remove(path.c_str());
    sqlite3_open(path.c_str(), &db);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
    exec("PRAGMA foreign_keys=ON");
  }
  ~Lite() {
    sqlite3_close(db);
    for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
  }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) throw std::runtime_error(err);
  }
};

// The same schema and rows in both: t (id, n, a, b, c, body) with the
// statements `ddl` run first; `fill_rows` rows of (i, i, i % 10, i % 7, i % 13, text).
void fill(Ours& o, Lite& l, const std::vector<std::string>& ddl, int64_t rows, bool body) {
  const std::string create = "CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, a INTEGER, b INTEGER, c INTEGER, "
                             "body TEXT)";
  o.run(create);
  l.exec(create);
  for (const std::string& s : ddl) {
    o.run(s);
    l.exec(s);
  }
  const char* words[] = {"apple", "pear", "plum", "fig", "kiwi", "lime"};
  l.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(l.db, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?)", -1, &st, nullptr);
  std::vector<Value> params(6);
  for (int64_t i = 0; i < rows; ++i) {
    const std::string text = body ? std::string(words[i % 6]) + " " + words[(i / 6) % 6] + " tree" : "x";
    params = {Value::integer(i), Value::integer(i), Value::integer(i % 10), Value::integer(i % 7),
              Value::integer(i % 13), Value::text(text)};
    o.run("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6)", params);
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_bind_int64(st, 3, i % 10);
    sqlite3_bind_int64(st, 4, i % 7);
    sqlite3_bind_int64(st, 5, i % 13);
    sqlite3_bind_text(st, 6, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  l.exec("COMMIT");
  o.commit();
}

double time_ours(Ours& o, const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  o.commit();
  return seconds_since(t0);
}

double time_lite(Lite& l, const std::function<void()>& f) {
  const auto t0 = std::chrono::steady_clock::now();
  l.exec("BEGIN");
  f();
  l.exec("COMMIT");
  return seconds_since(t0);
}

void report(const std::string& name, double ours, double lite) {
  std::printf("%-58s ours %7.3f s   sqlite %7.3f s   sqlite/ours %5.2f\n", name.c_str(), ours, lite, lite / ours);
  std::fflush(stdout);
}

// One statement on the same data in both.
void single(const std::string& name, const std::vector<std::string>& ddl, int64_t rows, bool body,
            const std::string& sql, bool direct = true) {
  Ours o;
  Lite l;
  fill(o, l, ddl, rows, body);
  set_direct_delete_paths(direct);
  const double ours = time_ours(o, [&] { o.run(sql); });
  set_direct_delete_paths(true);
  const double lite = time_lite(l, [&] { l.exec(sql); });
  report(name, ours, lite);
}

void cascade(const std::string& name, bool direct) {
  const int64_t parents = std::max<int64_t>(1, kRows / 100);
  Ours o;
  Lite l;
  for (const char* s : {"CREATE TABLE p (id INTEGER PRIMARY KEY)",
                        "CREATE TABLE c (id INTEGER PRIMARY KEY, pid INTEGER REFERENCES p(id) ON DELETE CASCADE)",
                        "CREATE INDEX c_pid ON c (pid)"}) {
    o.run(s);
    l.exec(s);
  }
  l.exec("BEGIN");
  for (int64_t i = 0; i < parents; ++i) {
    o.run("INSERT INTO p VALUES ($1)", std::vector<Value>{Value::integer(i)});
    l.exec("INSERT INTO p VALUES (" + std::to_string(i) + ")");
    for (int64_t j = 0; j < 10; ++j) {
      const int64_t id = i * 10 + j;
      o.run("INSERT INTO c VALUES ($1, $2)", std::vector<Value>{Value::integer(id), Value::integer(i)});
      l.exec("INSERT INTO c VALUES (" + std::to_string(id) + ", " + std::to_string(i) + ")");
    }
  }
  l.exec("COMMIT");
  o.commit();
  set_direct_delete_paths(direct);
  const double ours = time_ours(o, [&] { o.run("DELETE FROM p"); });
  set_direct_delete_paths(true);
  const double lite = time_lite(l, [&] { l.exec("DELETE FROM p"); });
  report(name + " (" + std::to_string(parents) + " parents x 10)", ours, lite);
}

// `n = n + 1` over every row of a plain table of (id, n NOT NULL, m): in
// place through the key range, in batch on the nullable m, and both again
// through the general path.
void plain_update(const std::string& name, const std::string& sql, bool fast) {
  Ours o;
  Lite l;
  const std::string create = "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL, m INTEGER)";
  o.run(create);
  l.exec(create);
  l.exec("BEGIN");
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(l.db, "INSERT INTO p VALUES (?, ?, ?)", -1, &st, nullptr);
  for (int64_t i = 0; i < kRows; ++i) {
    o.run("INSERT INTO p VALUES ($1, $2, $3)", std::vector<Value>{Value::integer(i), Value::integer(i), Value::integer(i)});
    sqlite3_bind_int64(st, 1, i);
    sqlite3_bind_int64(st, 2, i);
    sqlite3_bind_int64(st, 3, i);
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  l.exec("COMMIT");
  o.commit();
  set_encoded_row_paths(fast);
  const double ours = time_ours(o, [&] { o.run(sql); });
  set_encoded_row_paths(true);
  const double lite = time_lite(l, [&] { l.exec(sql); });
  report(name, ours, lite);
}

// Upsert statements of 1000 rows each (no key twice in one statement),
// keys cycling over `keys`; the same statement texts in SQLite.
void upsert_counters(const std::string& name, int64_t keys, bool single_pass) {
  Ours o;
  Lite l;
  const std::string create = "CREATE TABLE kv (k INTEGER PRIMARY KEY, n INTEGER NOT NULL)";
  o.run(create);
  l.exec(create);
  o.commit();
  std::vector<std::string> statements;
  for (int64_t i = 0; i < kRows; i += 1000) {
    std::string sql = "INSERT INTO kv VALUES ";
    for (int64_t j = i; j < std::min(kRows, i + 1000); ++j) {
      sql += (j == i ? "(" : ", (") + std::to_string((j * 7919) % keys) + ", 1)";
    }
    statements.push_back(sql + " ON CONFLICT (k) DO UPDATE SET n = n + 1");
  }
  set_single_pass_upsert(single_pass);
  const double ours = time_ours(o, [&] {
    for (const std::string& sql : statements) o.run(sql);
  });
  set_single_pass_upsert(true);
  const double lite = time_lite(l, [&] {
    for (const std::string& sql : statements) l.exec(sql);
  });
  report(name, ours, lite);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRows = std::stoll(argv[1]);
  const std::string n = std::to_string(kRows);
  // A second argument "upsert" runs only the encoded-row and upsert cases.
  const bool only_fast_paths = argc > 2 && std::string(argv[2]) == "upsert";
  if (!only_fast_paths) {
  single("UPDATE t SET n = n + 1, index on a (" + n + ")", {"CREATE INDEX t_a ON t (a)"}, kRows, false,
         "UPDATE t SET n = n + 1");
  single("UPDATE unindexed column, 1 index", {"CREATE INDEX t_a ON t (a)"}, kRows, false, "UPDATE t SET c = c + 1");
  single("UPDATE indexed column, 1 index", {"CREATE INDEX t_a ON t (a)"}, kRows, false, "UPDATE t SET a = a + 1");
  const std::vector<std::string> three = {"CREATE INDEX t_a ON t (a)", "CREATE INDEX t_b ON t (b)",
                                          "CREATE INDEX t_ab ON t (a, b)"};
  single("UPDATE unindexed column, 3 indexes", three, kRows, false, "UPDATE t SET c = c + 1");
  single("UPDATE indexed column, 3 indexes", three, kRows, false, "UPDATE t SET a = a + 1");
  {
    // SQLite has no full-text index on a plain table column: it updates the
    // text with its B-tree index on the column instead.
    const int64_t rows = std::max<int64_t>(1, kRows / 10);
    Ours o;
    Lite l;
    fill(o, l, {}, rows, true);
    o.run("CREATE INDEX t_fts ON t USING fts (body)");
    o.commit();
    l.exec("CREATE INDEX t_body ON t (body)");
    const std::string sql = "UPDATE t SET body = body || ' leaf'";
    const double ours = time_ours(o, [&] { o.run(sql); });
    const double lite = time_lite(l, [&] { l.exec(sql); });
    report("UPDATE full-text column (" + std::to_string(rows) + "; sqlite: b-tree)", ours, lite);
  }
  single("DELETE WHERE a = 3 through an index (10 %)", {"CREATE INDEX t_a ON t (a)"}, kRows, false,
         "DELETE FROM t WHERE a = 3");
  single("DELETE FROM t, direct", {"CREATE INDEX t_a ON t (a)"}, kRows, false, "DELETE FROM t", true);
  single("DELETE FROM t, row by row", {"CREATE INDEX t_a ON t (a)"}, kRows, false, "DELETE FROM t", false);
  cascade("DELETE cascade, direct", true);
  cascade("DELETE cascade, general", false);
  }
  plain_update("UPDATE p SET n = n + 1 WHERE id >= 0, in place (" + n + ")", "UPDATE p SET n = n + 1 WHERE id >= 0", true);
  plain_update("UPDATE p SET n = n + 1 WHERE id >= 0, general path", "UPDATE p SET n = n + 1 WHERE id >= 0", false);
  plain_update("UPDATE p SET m = m + 1, batch (" + n + ")", "UPDATE p SET m = m + 1", true);
  plain_update("UPDATE p SET m = m + 1, general path", "UPDATE p SET m = m + 1", false);
  upsert_counters("upsert counters, 10k keys, single pass (" + n + " rows)", 10'000, true);
  upsert_counters("upsert counters, 10k keys, general", 10'000, false);
  upsert_counters("upsert counters, " + n + " keys, single pass", kRows, true);
  upsert_counters("upsert counters, " + n + " keys, general", kRows, false);
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

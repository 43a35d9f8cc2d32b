// Reads inside a write transaction against the same reads on a read
// snapshot, and a correlated DELETE ... WHERE EXISTS against SQLite, in one
// process on the same rows (SQLite in WAL mode, synchronous NORMAL, its
// file in /dev/shm; ours in memory without syncing):
//   - SELECT COUNT(*), SUM(n), and SUM(n) GROUP BY a, each inside the write
//     transaction that has just written a tenth of the rows, and on a read
//     snapshot after that transaction committed (target: write side at
//     most 1.1x the read side);
//   - DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x) with u
//     a tenth of t (an index on u.a in both): the key lookup, the same
//     clause row by row (under CASE), and SQLite.
// Prints seconds per case and the ratios, then the peak RSS. Rows of t:
// 1M, or the first argument.
#include <sqlite3.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>

#include "sql/ddl/ddl_scope.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "sql/select/query_entry.hpp"
#include "sql/write/delete_executor.hpp"
#include "sql/write/dml_services.hpp"
#include "sql/write/insert_executor.hpp"
#include "sql/write/insert_scratch.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/manager.hpp"

using namespace dz;
using namespace dz::sql;

namespace {

int64_t kRows = 1'000'000;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

template <class T, class E>
T must(Result<T, E> r) {
  if (!r) throw std::runtime_error(r.error().display());
  return std::move(*r);
}

storage::Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return storage::Key32(std::span<const uint8_t, 32>(b));
}

struct Ours {
  std::unique_ptr<txn::TxnManager> manager;
  std::optional<txn::WriteTxn> txn;
  std::optional<WriteTxnCatalog> catalog;
  Schema schema;
  InsertScratch scratch;

  Ours() {
    const storage::Key32 data = key_of(1), mac = key_of(2);
    manager = must(txn::TxnManager::create(std::make_unique<storage::MemoryIo>(), data, mac, 7, 1,
                                           storage::hmac_sha256_key_over_32(mac, data), 4096, txn::SyncMode::Off));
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
          else if constexpr (std::is_same_v<T, DeleteStmt>) return execute_delete(ctx(params), node, nullptr);
          else return fail(SqlError::unsupported("not in this benchmark"));
        },
        s.v));
    return r.is_rows_affected() ? r.affected() : 0;
  }
  size_t select_in_write(const std::string& sql) {
    Statement s = must(parse_sql(sql, false));
    const CteMap ctes;
    const SelectContext<txn::WriteTxn> c{*txn, schema, ctes, nullptr};
    return must(execute_query(c, std::get<SelectQuery>(s.v))).take_query().rows.size();
  }
  size_t select_on_snapshot(const std::string& sql) {
    Statement s = must(parse_sql(sql, false));
    txn::ReadTxn snapshot = manager->begin_read();
    const CteMap ctes;
    const SelectContext<txn::ReadTxn> c{snapshot, schema, ctes, nullptr};
    return must(execute_query(c, std::get<SelectQuery>(s.v))).take_query().rows.size();
  }
};

struct Lite {
  sqlite3* db = nullptr;
  std::string path;
  Lite() {
    path = "/dev/shm/dz-write-select-bench-" + std::to_string(::getpid()) + ".db";
    std::remove(path.c_str());
    sqlite3_open(path.c_str(), &db);
    exec("PRAGMA journal_mode=WAL");
    exec("PRAGMA synchronous=NORMAL");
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

void insert_rows(Ours& o, int64_t from, int64_t to) {
  std::vector<Value> params(3);
  for (int64_t i = from; i < to; ++i) {
    params = {Value::integer(i), Value::integer(i % 1000), Value::integer(i % 100)};
    o.run("INSERT INTO t VALUES ($1, $2, $3)", params);
  }
}

double best_of(int runs, const std::function<void()>& f) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    f();
    best = std::min(best, seconds_since(t0));
  }
  return best;
}

void reads_inside_and_outside() {
  Ours o;
  o.run("CREATE TABLE t (id INTEGER PRIMARY KEY, n INTEGER, a INTEGER)");
  o.commit();
  insert_rows(o, 0, kRows - kRows / 10);
  o.commit();
  insert_rows(o, kRows - kRows / 10, kRows);
  const char* queries[] = {"SELECT COUNT(*) FROM t", "SELECT SUM(n) FROM t", "SELECT a, SUM(n) FROM t GROUP BY a"};
  double inside[3];
  for (int q = 0; q < 3; ++q) inside[q] = best_of(3, [&] { o.select_in_write(queries[q]); });
  o.commit();
  for (int q = 0; q < 3; ++q) {
    const double outside = best_of(3, [&] { o.select_on_snapshot(queries[q]); });
    std::printf("%-44s write %7.4f s   read %7.4f s   write/read %5.2f\n", queries[q], inside[q], outside,
                inside[q] / outside);
    std::fflush(stdout);
  }
}

void correlated_delete() {
  const int64_t inner = std::max<int64_t>(1, kRows / 10);
  const std::string lookup = "DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x)";
  const std::string per_row = "DELETE FROM t WHERE CASE WHEN 1 THEN EXISTS (SELECT 1 FROM u WHERE u.a = t.x) END";
  double ours[2];
  for (int form = 0; form < 2; ++form) {
    Ours o;
    o.run("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
    o.run("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER)");
    o.run("CREATE INDEX u_a ON u (a)");
    std::vector<Value> params(2);
    for (int64_t i = 0; i < kRows; ++i) {
      params = {Value::integer(i), Value::integer(i * 7 % (kRows * 2))};
      o.run("INSERT INTO t VALUES ($1, $2)", params);
    }
    for (int64_t k = 0; k < inner; ++k) {
      params = {Value::integer(k), Value::integer(k * 3)};
      o.run("INSERT INTO u VALUES ($1, $2)", params);
    }
    o.commit();
    const auto t0 = std::chrono::steady_clock::now();
    o.run(form == 0 ? lookup : per_row);
    o.commit();
    ours[form] = seconds_since(t0);
  }
  Lite l;
  l.exec("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)");
  l.exec("CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER)");
  l.exec("CREATE INDEX u_a ON u (a)");
  l.exec("BEGIN");
  for (int64_t i = 0; i < kRows; ++i) {
    l.exec("INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 7 % (kRows * 2)) + ")");
  }
  for (int64_t k = 0; k < inner; ++k) {
    l.exec("INSERT INTO u VALUES (" + std::to_string(k) + ", " + std::to_string(k * 3) + ")");
  }
  l.exec("COMMIT");
  const auto t0 = std::chrono::steady_clock::now();
  l.exec("BEGIN");
  l.exec(lookup);
  l.exec("COMMIT");
  const double lite = seconds_since(t0);
  std::printf("DELETE ... WHERE EXISTS (%lld x %lld): lookup %7.3f s   per row %7.3f s   sqlite %7.3f s   "
              "per-row/lookup %5.2f   sqlite/lookup %5.2f\n",
              static_cast<long long>(inner), static_cast<long long>(kRows), ours[0], ours[1], lite, ours[1] / ours[0],
              lite / ours[0]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRows = std::stoll(argv[1]);
  install_dml_services();
  reads_inside_and_outside();
  correlated_delete();
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  return 0;
}

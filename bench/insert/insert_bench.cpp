// INSERT throughput of the executor against SQLite, in one process, one
// transaction per case, both databases in memory and never synced:
//   - 1M single-row INSERTs, parameterised (parsed once) and literal
//     (parsed every time);
//   - 1M-row INSERT ... SELECT * (stored rows copied) and the same with the
//     copy switched off (rows through the query runner);
//   - 1M upserts ON CONFLICT (k) DO UPDATE SET n = n + 1, half new keys.
// Prints seconds per case, SQLite's time over ours (above 1: we are ahead)
// and the peak RSS.
#include <sqlite3.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>

#include "bench_common.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/write/insert_copy.hpp"
#include "sql/write/insert_executor.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/manager.hpp"
#include "txn/write_visit.hpp"

using namespace dz;
using namespace dz::sql;
using bench::must;
using bench::seconds_since;

namespace {

// Rows per case: 1M, or the first argument.
int64_t kRows = 1'000'000;

struct Ours {
  std::unique_ptr<txn::TxnManager> manager;
  std::optional<txn::WriteTxn> txn;
  Schema schema;

  Ours() {
    manager = bench::memory_engine();
    auto w = manager->begin_write();
    if (!w || !*w) throw std::runtime_error("no writer");
    txn.emplace(std::move(**w));
  }

  void table(const std::string& name, bool text_key) {
    TableSchema t;
    t.name = name;
    ColumnDef k;
    k.name = "k";
    k.data_type = DataType(text_key ? ValueKind::Text : ValueKind::Integer);
    k.nullable = false;
    ColumnDef n;
    n.name = "n";
    n.data_type = DataType(ValueKind::Integer);
    n.position = 1;
    ColumnDef s;
    s.name = "s";
    s.data_type = DataType(ValueKind::Text);
    s.position = 2;
    t.columns = {k, n, s};
    t.primary_key = {0};
    if (!txn->create_table(name)) throw std::runtime_error("create");
    schema.register_table(must(build_column_layout(std::move(t))));
  }

  WriteContext ctx(std::span<const Value> params = {}) { return WriteContext{*txn, schema, params, std::nullopt, nullptr}; }

  uint64_t run(const InsertStmt& stmt, std::span<const Value> params, InsertScratch& scratch) {
    return must(execute_insert(ctx(params), stmt, scratch, nullptr)).affected();
  }
};

// The query runner for INSERT ... SELECT * FROM x when the copy is off.
Result<QueryResult, SqlError> select_all(const WriteContext& ctx, const SelectBody& body, const CteMap*) {
  const SelectStmt& s = *std::get<Box<SelectStmt>>(body.v);
  const TableSchema* t = ctx.schema.table(s.from);
  std::vector<size_t> all(t->columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  const PreparedIndex plan = PreparedIndex::make(*t, all);
  QueryResult out;
  for (const ColumnDef& c : t->columns) out.columns.push_back(c.name);
  DZ_CHECK(ctx.txn.table_for_each<SqlError>(t->name, [&](txn::ByteView key, txn::ByteView row) -> Result<void, SqlError> {
    std::vector<Value> values;
    DZ_CHECK(index_key_values_from_row(plan, key, row, values, nullptr));
    out.rows.push_back(std::move(values));
    return {};
  }));
  return out;
}

struct Lite {
  sqlite3* db = nullptr;
  Lite() {
    sqlite3_open(":memory:", &db);
    exec("PRAGMA synchronous=OFF");
    exec("PRAGMA journal_mode=MEMORY");
  }
  ~Lite() { sqlite3_close(db); }
  void exec(const char* sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) throw std::runtime_error(err);
  }
};

void report(const char* name, double ours, double lite) {
  std::printf("%-44s ours %7.3f s   sqlite %7.3f s   sqlite/ours %5.2f\n", name, ours, lite, lite / ours);
}

InsertStmt parse_insert(const std::string& sql) { return std::get<InsertStmt>(must(parse_sql(sql, false)).v); }

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) kRows = std::stoll(argv[1]);
  WriteServices services;
  services.select_in_write_txn = &select_all;
  install_write_services(services);
  InsertScratchLease lease;
  InsertScratch& scratch = lease.get();

  {  // single-row, parameterised
    Ours o;
    o.table("t", false);
    const InsertStmt stmt = parse_insert("INSERT INTO t VALUES ($1, $2, $3)");
    auto t0 = std::chrono::steady_clock::now();
    std::vector<Value> params(3);
    for (int64_t i = 0; i < kRows; ++i) {
      params[0] = Value::integer(i);
      params[1] = Value::integer(i * 7);
      params[2] = Value::text("row text");
      o.run(stmt, params, scratch);
    }
    const double ours = seconds_since(t0);
    Lite l;
    l.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
    l.exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(l.db, "INSERT INTO t VALUES (?, ?, ?)", -1, &st, nullptr);
    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_bind_int64(st, 2, i * 7);
      sqlite3_bind_text(st, 3, "row text", -1, SQLITE_STATIC);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    l.exec("COMMIT");
    report("1M single-row INSERT, parameterised", ours, seconds_since(t0));
    sqlite3_finalize(st);
  }
  {  // single-row, literal text parsed every time
    Ours o;
    o.table("t", false);
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 7) + ", 'row text')";
      o.run(parse_insert(sql), {}, scratch);
    }
    const double ours = seconds_since(t0);
    Lite l;
    l.exec("CREATE TABLE t (k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
    l.exec("BEGIN");
    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      const std::string sql = "INSERT INTO t VALUES (" + std::to_string(i) + ", " + std::to_string(i * 7) + ", 'row text')";
      l.exec(sql.c_str());
    }
    l.exec("COMMIT");
    report("1M single-row INSERT, literal", ours, seconds_since(t0));
  }
  for (bool copy : {true, false}) {  // INSERT ... SELECT
    Ours o;
    o.table("src", false);
    o.table("dst", false);
    const InsertStmt fill = parse_insert("INSERT INTO src VALUES ($1, $2, $3)");
    std::vector<Value> params(3);
    for (int64_t i = 0; i < kRows; ++i) {
      params[0] = Value::integer(i);
      params[1] = Value::integer(i);
      params[2] = Value::text("row text");
      o.run(fill, params, scratch);
    }
    set_encoded_copy_disabled(!copy);
    const InsertStmt stmt = parse_insert("INSERT INTO dst SELECT * FROM src");
    auto t0 = std::chrono::steady_clock::now();
    o.run(stmt, {}, scratch);
    const double ours = seconds_since(t0);
    set_encoded_copy_disabled(false);
    Lite l;
    l.exec("CREATE TABLE src (k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
    l.exec("CREATE TABLE dst (k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
    l.exec("BEGIN");
    const std::string fill_lite = "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM c WHERE i < " +
                                  std::to_string(kRows - 1) + ") INSERT INTO src SELECT i, i, 'row text' FROM c";
    l.exec(fill_lite.c_str());
    t0 = std::chrono::steady_clock::now();
    l.exec("INSERT INTO dst SELECT * FROM src");
    l.exec("COMMIT");
    report(copy ? "1M-row INSERT ... SELECT *, copy" : "1M-row INSERT ... SELECT *, general", ours, seconds_since(t0));
  }
  {  // upsert, half new keys
    Ours o;
    o.table("u", false);
    const InsertStmt stmt = parse_insert("INSERT INTO u VALUES ($1, 1, 'x') ON CONFLICT (k) DO UPDATE SET n = n + 1");
    std::vector<Value> params(1);
    for (int64_t i = 0; i < kRows; i += 2) {
      params[0] = Value::integer(i);
      o.run(stmt, params, scratch);
    }
    auto t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      params[0] = Value::integer(i);
      o.run(stmt, params, scratch);
    }
    const double ours = seconds_since(t0);
    Lite l;
    l.exec("CREATE TABLE u (k INTEGER PRIMARY KEY, n INTEGER, s TEXT)");
    l.exec("BEGIN");
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(l.db, "INSERT INTO u VALUES (?, 1, 'x') ON CONFLICT (k) DO UPDATE SET n = n + 1", -1, &st,
                       nullptr);
    for (int64_t i = 0; i < kRows; i += 2) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    t0 = std::chrono::steady_clock::now();
    for (int64_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(st, 1, i);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    l.exec("COMMIT");
    report("1M upsert DO UPDATE SET n = n + 1, half new", ours, seconds_since(t0));
    sqlite3_finalize(st);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB\n", usage.ru_maxrss / 1024.0);
  return 0;
}

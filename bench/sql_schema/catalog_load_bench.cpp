// Catalog load: the same tables (six columns, a DEFAULT, a CHECK and two
// indexes each) stored in our file and in a SQLite file. A cold load is a
// freshly opened engine reading and decoding every definition; SQLite's
// counterpart is a fresh connection's first prepare, which reads and parses
// its whole schema. Then the reuse checks a connection runs before each
// statement once its catalog is loaded.
#include "catalog_load_bench.hpp"

#include <cstdio>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace bench {

namespace {

namespace sql = dz::sql;

constexpr size_t kQuickReuseCalls = 10'000'000;
constexpr size_t kRevalidateCalls = 200'000;

std::string table_name(size_t i) { return "t" + std::to_string(i); }

sql::Expr parse_expr(const std::string& text) {
  auto e = sql::parse_expression_sql(text);
  if (!e) die("expression " + text + ": " + e.error().display());
  return std::move(*e);
}

sql::ColumnDef column(std::string name, sql::DataType type, bool nullable = true) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.data_type = type;
  c.nullable = nullable;
  return c;
}

sql::IndexDef index_on(std::string name, std::vector<uint16_t> positions) {
  sql::IndexDef idx;
  idx.name = std::move(name);
  for (uint16_t p : positions) idx.keys.emplace_back(sql::ColumnKey{p, sql::Collation::Binary});
  return idx;
}

// The table SQLite creates from `sqlite_ddl(i)`.
sql::TableSchema our_table(size_t i) {
  const std::string name = table_name(i);
  sql::TableSchema t;
  t.name = name;
  t.columns.push_back(column("id", sql::ValueKind::Integer, false));
  sql::ColumnDef a = column("a", sql::ValueKind::Integer);
  a.default_sql = "0";
  a.default_expr = sql::Box<sql::Expr>(parse_expr(*a.default_sql));
  t.columns.push_back(std::move(a));
  t.columns.push_back(column("b", sql::ValueKind::Text));
  t.columns.push_back(column("c", sql::ValueKind::Real));
  t.columns.push_back(column("d", sql::ValueKind::Text));
  sql::ColumnDef e = column("e", sql::ValueKind::Integer);
  e.check_sql = "e >= 0";
  e.check_expr = sql::Box<sql::Expr>(parse_expr(*e.check_sql));
  t.columns.push_back(std::move(e));
  for (size_t p = 0; p < t.columns.size(); ++p) t.columns[p].position = static_cast<uint16_t>(p);
  t.primary_key = {0};
  t.indexes.push_back(index_on(name + "_a", {1}));
  t.indexes.push_back(index_on(name + "_bd", {2, 4}));
  auto built = sql::build_column_layout(std::move(t));
  if (!built) die("layout of " + name + ": " + built.error().display());
  return std::move(*built);
}

std::string sqlite_ddl(size_t i) {
  const std::string n = table_name(i);
  return "CREATE TABLE " + n +
         "(id INTEGER PRIMARY KEY, a INTEGER DEFAULT 0, b TEXT, c REAL, d TEXT, e INTEGER CHECK (e >= 0));"
         "CREATE INDEX " + n + "_a ON " + n + "(a);"
         "CREATE INDEX " + n + "_bd ON " + n + "(b, d);";
}

template <class T>
T ok(dz::Result<T, sql::SqlError> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

void store_our_catalog(const std::string& path, const Options& o) {
  auto m = create_engine(path, o);
  auto w = m->begin_write();
  if (!w || !*w) die("begin write");
  sql::WriteTxnCatalog txn(**w, m->id());
  ok(sql::ensure_catalog_trees(txn), "catalog trees");
  for (size_t i = 0; i < o.tables; ++i) {
    const sql::TableSchema t = our_table(i);
    ok(sql::Schema::store_table(txn, t), "store " + t.name);
    ok(txn.create_table(t.name), "create " + t.name);
    for (const sql::IndexDef& idx : t.indexes) ok(txn.create_table(sql::index_tree_name(t.name, idx.name)), "index tree");
  }
  auto committed = std::move(**w).commit();
  if (!committed) die("commit: " + committed.error().display());
}

void store_sqlite_catalog(const std::string& path, const Options& o) {
  Sqlite db(path, o, true);
  db.exec("BEGIN");
  for (size_t i = 0; i < o.tables; ++i) db.exec(sqlite_ddl(i));
  db.exec("COMMIT");
}

struct ColdFigures {
  double open_and_load = 0;
  double load = 0;
};

ColdFigures our_cold_load(const std::string& path, const Options& o) {
  std::vector<double> total, load;
  for (int rep = 0; rep < o.reps; ++rep) {
    const Clock::time_point start = Clock::now();
    auto m = open_engine(path, o);
    const Clock::time_point opened = Clock::now();
    dz::txn::ReadTxn r = m->begin_read();
    sql::ReadTxnCatalog snap(r);
    sql::Schema s = ok(sql::Schema::load_from_snapshot(nullptr, snap, r.generation()), "load");
    const Clock::time_point end = Clock::now();
    if (s.tables.size() != o.tables) die("ours loaded " + std::to_string(s.tables.size()) + " tables");
    total.push_back(std::chrono::duration<double>(end - start).count());
    load.push_back(std::chrono::duration<double>(end - opened).count());
  }
  return {median(total), median(load)};
}

ColdFigures sqlite_cold_prepare(const std::string& path, const Options& o) {
  const std::string query = "SELECT a, b FROM " + table_name(o.tables - 1) + " WHERE id = ?";
  std::vector<double> total, prepare;
  for (int rep = 0; rep < o.reps; ++rep) {
    const Clock::time_point start = Clock::now();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) die("SQLite open");
    const Clock::time_point opened = Clock::now();
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, query.c_str(), -1, &stmt, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
    const Clock::time_point end = Clock::now();
    sqlite3_finalize(stmt);
    sqlite3_close_v2(db);
    total.push_back(std::chrono::duration<double>(end - start).count());
    prepare.push_back(std::chrono::duration<double>(end - opened).count());
  }
  return {median(total), median(prepare)};
}

struct ReuseFigures {
  double quick_ns = 0;
  double revalidate_ns = 0;
};

// A loaded Schema asked again at the same commit (the quick reuse), and at
// a later commit that changed no catalog tree (the states are read and
// compared). The second is forced by moving the validated generation back,
// which is exactly what a commit elsewhere looks like to the check.
ReuseFigures reuse(const std::string& path, const Options& o) {
  auto m = open_engine(path, o);
  dz::txn::ReadTxn r = m->begin_read();
  sql::ReadTxnCatalog snap(r);
  const sql::CatalogDatabase db{m->id(), m->generation(), nullptr};
  sql::Schema s;
  ok(s.load_cached(db, snap), "first load");
  const uint64_t generation = s.generation;
  std::vector<double> quick, revalidate;
  for (int rep = 0; rep < o.reps; ++rep) {
    Clock::time_point start = Clock::now();
    for (size_t i = 0; i < kQuickReuseCalls; ++i) {
      if (!s.load_cached(db, snap)) die("quick reuse failed");
    }
    quick.push_back(seconds_since(start) * 1e9 / kQuickReuseCalls);
    start = Clock::now();
    for (size_t i = 0; i < kRevalidateCalls; ++i) {
      s.validation.commit_generation = ~uint64_t{0};
      if (!s.load_cached(db, snap)) die("revalidation failed");
    }
    revalidate.push_back(seconds_since(start) * 1e9 / kRevalidateCalls);
  }
  if (s.generation != generation) die("a reuse rebuilt the catalog");
  return {median(quick), median(revalidate)};
}

}  // namespace

void run_catalog_load(const Options& o) {
  const std::string ours_path = o.dir + "/catalog.dz";
  const std::string sqlite_path = o.dir + "/catalog.sqlite";
  Clock::time_point start = Clock::now();
  store_our_catalog(ours_path, o);
  const double ours_store = seconds_since(start);
  start = Clock::now();
  store_sqlite_catalog(sqlite_path, o);
  const double sqlite_store = seconds_since(start);

  std::printf("\n== Catalog load: %zu tables (6 columns, a DEFAULT, a CHECK, 2 indexes each), medians of %d ==\n",
              o.tables, o.reps);
  std::printf("creating the catalog in one transaction: ours %.1f ms, SQLite %.1f ms\n", ours_store * 1e3,
              sqlite_store * 1e3);
  const ColdFigures ours = our_cold_load(ours_path, o);
  const ColdFigures lite = sqlite_cold_prepare(sqlite_path, o);
  std::printf("%-44s %10s %10s %8s\n", "", "ours ms", "SQLite ms", "ratio");
  std::printf("%-44s %10.2f %10.2f %7.2fx\n", "load_from_snapshot vs first prepare", ours.load * 1e3, lite.load * 1e3,
              ours.load / lite.load);
  std::printf("%-44s %10.2f %10.2f %7.2fx\n", "open + load vs open + first prepare", ours.open_and_load * 1e3,
              lite.open_and_load * 1e3, ours.open_and_load / lite.open_and_load);
  std::printf("(cold = fresh engine or connection, the file in the OS cache)\n");
  const ReuseFigures r = reuse(ours_path, o);
  std::printf("quick reuse (same commit): %.1f ns per check\n", r.quick_ns);
  std::printf("revalidation (later commit, catalog unchanged: states read and compared): %.0f ns per check\n",
              r.revalidate_ns);
}

}  // namespace bench

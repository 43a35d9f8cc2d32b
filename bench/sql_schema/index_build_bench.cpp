// Index builds: one table t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT,
// c TEXT COLLATE NOCASE) with the same rows in our file and in a SQLite file
// (a random integers with repeats, b unique 16-byte texts, c mixed-case
// words). Three indexes in turn, each timed as a whole statement would run:
// ours creates the tree, fills it from the table, stores the new definition
// and commits; SQLite runs CREATE INDEX in autocommit. Both sides sync alike.
// Memory is the rise of the resident-set high-water mark over what was
// resident before the build; ours is also set against the encoded size of
// the index (key and value bytes of its entries).
#include "index_build_bench.hpp"
#include "index_build_phases.hpp"

#include <cstdio>

#include "base/chacha.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/index_build.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace bench {

namespace {

namespace sql = dz::sql;

constexpr std::string_view kTable = "t";

template <class T>
T ok(dz::Result<T, sql::SqlError> r, const std::string& what) {
  if (!r) die(what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

sql::ColumnDef column(std::string name, sql::ValueKind kind, uint16_t position) {
  sql::ColumnDef c;
  c.name = std::move(name);
  c.data_type = kind;
  c.position = position;
  return c;
}

sql::TableSchema our_table() {
  sql::TableSchema t;
  t.name = std::string(kTable);
  t.columns.push_back(column("id", sql::ValueKind::Integer, 0));
  t.columns.back().nullable = false;
  t.columns.push_back(column("a", sql::ValueKind::Integer, 1));
  t.columns.push_back(column("b", sql::ValueKind::Text, 2));
  t.columns.push_back(column("c", sql::ValueKind::Text, 3));
  t.columns.back().collation = sql::Collation::NoCase;
  t.primary_key = {0};
  auto built = sql::build_column_layout(std::move(t));
  if (!built) die("layout: " + built.error().display());
  return std::move(*built);
}

struct IndexCase {
  const char* label;
  const char* sqlite_sql;
  sql::IndexDef def;
};

std::vector<IndexCase> index_cases() {
  auto def = [](const char* name, uint16_t position, bool unique, sql::Collation collation) {
    sql::IndexDef idx;
    idx.name = name;
    idx.unique = unique;
    idx.keys.emplace_back(sql::ColumnKey{position, collation});
    return idx;
  };
  std::vector<IndexCase> cases;
  cases.push_back({"INTEGER a", "CREATE INDEX ia ON t(a)", def("ia", 1, false, sql::Collation::Binary)});
  cases.push_back({"UNIQUE TEXT b (16 bytes)", "CREATE UNIQUE INDEX ib ON t(b)", def("ib", 2, true, sql::Collation::Binary)});
  cases.push_back({"NOCASE TEXT c", "CREATE INDEX ic ON t(c)", def("ic", 3, false, sql::Collation::NoCase)});
  return cases;
}

void commit(dz::txn::WriteTxn& w) {
  auto c = std::move(w).commit();
  if (!c) die("commit: " + c.error().display());
}

void fill_ours(dz::txn::TxnManager& m, const sql::TableSchema& table, const Rows& rows) {
  {
    auto w = m.begin_write();
    if (!w || !*w) die("begin write");
    sql::WriteTxnCatalog txn(**w, m.id());
    ok(sql::ensure_catalog_trees(txn), "catalog trees");
    ok(sql::Schema::store_table(txn, table), "store table");
    ok(txn.create_table(table.name), "create table");
    commit(**w);
  }
  std::vector<sql::Value> key(1), cells(sql::physical_column_count(table)), full(table.columns.size());
  std::vector<uint8_t> row;
  for (size_t from = 0; from < rows.size(); from += kRowsPerCommit) {
    auto w = m.begin_write();
    if (!w || !*w) die("begin write");
    for (size_t i = from; i < std::min(rows.size(), from + kRowsPerCommit); ++i) {
      full[0] = sql::Value::integer(static_cast<int64_t>(i + 1));
      full[1] = sql::Value::integer(rows.a[i]);
      full[2] = sql::Value::text(rows.b_at(i));
      full[3] = sql::Value::text(rows.c_at(i));
      key[0] = full[0];
      for (size_t v = 0; v < table.value_columns.size(); ++v) {
        cells[table.value_physical_positions[v]] = full[table.value_columns[v]];
      }
      row.clear();
      ok(sql::encode_row_into(cells, row), "encode row");
      auto inserted = (*w)->table_insert(kTable, sql::encode_key(key), row);
      if (!inserted) die("insert: " + inserted.error().display());
    }
    commit(**w);
  }
}

struct BuildFigures {
  double seconds = 0;
  double commit_seconds = 0;  // ours: the commit alone
  uint64_t peak_rise = 0;     // bytes of resident-set peak over the resident set before
  uint64_t anon_rise = 0;     // the same for anonymous memory, sampled
  uint64_t index_bytes = 0;   // ours: encoded entries; SQLite: file growth
  uint64_t entries = 0;       // ours
};

// CREATE INDEX as one statement: tree, build, new definition, commit.
BuildFigures build_ours(dz::txn::TxnManager& m, sql::TableSchema& table, const sql::IndexDef& def) {
  reset_peak();
  const uint64_t before = current_rss();
  RssSampler sampler;
  BuildFigures f;
  const Clock::time_point start = Clock::now();
  sql::TableSchema updated = table.clone();
  updated.indexes.push_back(def.clone());
  const std::string tree = sql::index_tree_name(updated.name, def.name);
  {
    auto w = m.begin_write();
    if (!w || !*w) die("begin write");
    sql::WriteTxnCatalog txn(**w, m.id());
    ok(txn.create_table(tree), "create index tree");
    const sql::IndexBuildContext ctx = ok(sql::build_index(updated, updated.indexes.back(), txn.cancel_flag()),
                                          "prepare build");
    ok(sql::build_fts_index_for_table(ctx, txn, tree), "build " + def.name);
    ok(sql::Schema::store_table(txn, updated), "store definition");
    const Clock::time_point commit_start = Clock::now();
    commit(**w);
    f.commit_seconds = seconds_since(commit_start);
  }
  f.seconds = seconds_since(start);
  f.peak_rise = peak_rss() - before;
  sampler.stop();
  f.anon_rise = sampler.anon_rise();
  table = std::move(updated);

  dz::txn::ReadTxn r = m.begin_read();
  sql::ReadTxnCatalog snap(r);
  ok(snap.scan_tree(tree, [&](sql::ByteSpan key, sql::ByteSpan value) -> dz::Result<void, sql::SqlError> {
       f.index_bytes += key.size() + value.size();
       ++f.entries;
       return {};
     }),
     "scan index");
  return f;
}

BuildFigures build_sqlite(Sqlite& db, const char* create_sql) {
  const int64_t page_size = db.query_int("PRAGMA page_size");
  const int64_t pages_before = db.query_int("PRAGMA page_count");
  reset_peak();
  const uint64_t before = current_rss();
  RssSampler sampler;
  const Clock::time_point start = Clock::now();
  db.exec(create_sql);
  BuildFigures f;
  f.seconds = seconds_since(start);
  f.peak_rise = peak_rss() - before;
  sampler.stop();
  f.anon_rise = sampler.anon_rise();
  f.index_bytes = static_cast<uint64_t>((db.query_int("PRAGMA page_count") - pages_before) * page_size);
  return f;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

}  // namespace

void run_index_build(const Options& o) {
  std::printf("\n== Index build over %zu rows, sync %s, %zu-page caches (8 KiB pages) ==\n", o.rows,
              sync_name(o.sync), o.cache_pages);
  Clock::time_point start = Clock::now();
  const Rows rows = make_rows(o.rows, 0x5C4E3A);
  std::printf("rows generated in %.2f s\n", seconds_since(start));

  const std::string ours_path = o.dir + "/index.dz";
  const std::string sqlite_path = o.dir + "/index.sqlite";
  auto m = create_engine(ours_path, o);
  sql::TableSchema table = our_table();
  start = Clock::now();
  fill_ours(*m, table, rows);
  const double ours_fill = seconds_since(start);
  Sqlite db(sqlite_path, o, true);
  start = Clock::now();
  fill_sqlite(db, rows);
  const double sqlite_fill = seconds_since(start);
  std::printf("table filled (%zu rows per commit): ours %.2f s, SQLite %.2f s\n", kRowsPerCommit, ours_fill,
              sqlite_fill);
  if (!reset_peak()) std::printf("(the kernel refused to reset the peak: memory figures cover the whole run)\n");

  std::vector<BuildFigures> ours, lite;
  const std::vector<IndexCase> cases = index_cases();
  for (const IndexCase& c : cases) {
    ours.push_back(build_ours(*m, table, c.def));
    lite.push_back(build_sqlite(db, c.sqlite_sql));
    if (ours.back().entries != o.rows) {
      std::printf("note: our index %s holds %llu entries for %zu rows\n", c.def.name.c_str(),
                  static_cast<unsigned long long>(ours.back().entries), o.rows);
    }
  }

  std::printf("\ntime (build + commit against CREATE INDEX):\n");
  std::printf("%-26s %9s %9s %8s %10s\n", "index", "ours s", "SQLite s", "ratio", "ours commit");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-26s %9.2f %9.2f %7.2fx %10.2f\n", cases[i].label, ours[i].seconds, lite[i].seconds,
                ours[i].seconds / lite[i].seconds, ours[i].commit_seconds);
  }

  std::printf("\nmemory, MB (rise over the resident set before the build):\n");
  std::printf("%-26s %9s %9s %9s %9s | %9s %9s %9s\n", "index", "ours peak", "ours anon", "index", "anon/idx",
              "SQLite pk", "SQLite an", "SQLite ix");
  for (size_t i = 0; i < cases.size(); ++i) {
    std::printf("%-26s %9.1f %9.1f %9.1f %8.2fx | %9.1f %9.1f %9.1f\n", cases[i].label, mb(ours[i].peak_rise),
                mb(ours[i].anon_rise), mb(ours[i].index_bytes),
                static_cast<double>(ours[i].anon_rise) / static_cast<double>(ours[i].index_bytes),
                mb(lite[i].peak_rise), mb(lite[i].anon_rise), mb(lite[i].index_bytes));
  }
  std::printf("(peak: the kernel's high-water mark, file pages of our mapping included; anon: anonymous\n"
              " memory sampled every ms; index: key and value bytes of our entries, SQLite's file growth)\n");

  std::printf("\nour build by phase, s (each in a dropped transaction):\n");
  std::printf("%-26s %9s %15s %15s\n", "index", "collect", "write as found", "write in order");
  for (size_t i = 0; i < cases.size(); ++i) {
    const PhaseFigures p = measure_phases(*m, table, *table.find_index(cases[i].def.name));
    std::printf("%-26s %9.2f %15.2f %15.2f\n", cases[i].label, p.collect, p.write_collected_order,
                p.write_key_order);
  }
}

}  // namespace bench

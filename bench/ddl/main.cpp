// DDL benchmark, one run against SQLite on the same schema and data, files
// on disk, the same sync level and cache size:
//  - CREATE INDEX over t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT,
//    c TEXT COLLATE NOCASE): a integers with repeats, b unique 16-byte
//    texts, c mixed-case words; each timed as a whole statement (parse,
//    executor, commit) with the rise of the resident set it causes, ours
//    also set against the encoded size of the index;
//  - ALTER TABLE ... ADD COLUMN d INTEGER DEFAULT 7 on the same table;
//  - PostgreSQL 15 over loopback beside both when run through
//    bench/json/with_postgres.sh (client-side time of each statement).
// Prints figures and ratios; it checks nothing.
//
// Options: --rows N (1000000), --cache-pages N (2048), --sync
// full|normal|off (full), --dir PATH (a fresh directory under the system's
// temporary directory, removed at the end).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/chacha.hpp"
#include "bench_support.hpp"
#include "pg_peer.hpp"
#include "sql/ddl/alter_table.hpp"
#include "sql/ddl/index_ddl.hpp"
#include "sql/ddl/table_ddl.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/catalog_load.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/read_txn_catalog.hpp"
#include "sql/schema/write_txn_catalog.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace {

namespace sql = dz::sql;
using bench::Clock;
using bench::fill_sqlite;
using bench::kRowsPerCommit;
using bench::make_rows;
using bench::Rows;

template <class T>
T ok(dz::Result<T, sql::SqlError> r, const std::string& what) {
  if (!r) bench::die(what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

// One DDL statement as the connection runs it: its own write transaction,
// the executor, the catalog trees, the commit.
void run_ddl(dz::txn::TxnManager& m, sql::Schema& schema, const std::string& text) {
  const sql::Statement statement = ok(sql::parse_sql(text, false), text);
  auto w = m.begin_write();
  if (!w || !*w) bench::die("begin write");
  sql::WriteTxnCatalog catalog(**w, m.id());
  sql::ddl::DdlScope scope{catalog, schema};
  std::visit(
      [&](const auto& node) {
        using T = std::decay_t<decltype(node)>;
        if constexpr (std::is_same_v<T, sql::CreateTableStmt>) ok(sql::ddl::create_table(scope, node), text);
        else if constexpr (std::is_same_v<T, sql::CreateIndexStmt>) ok(sql::ddl::create_index_statement(scope, node), text);
        else if constexpr (std::is_same_v<T, sql::AlterTableStmt>) ok(sql::ddl::alter_table_statement(scope, node), text);
        else bench::die("not a statement of this benchmark: " + text);
      },
      statement.v);
  ok(sql::ensure_catalog_trees(catalog), "catalog trees");
  auto committed = std::move(**w).commit();
  if (!committed) bench::die("commit: " + committed.error().display());
}

void fill_ours(dz::txn::TxnManager& m, sql::Schema& schema, const Rows& rows) {
  run_ddl(m, schema, bench::kCreateIndexTable);
  const sql::TableSchema& table = *schema.table("t");
  std::vector<sql::Value> key(1), cells(table.physical_to_logical.size()), full(table.columns.size());
  std::vector<uint8_t> row;
  for (size_t from = 0; from < rows.size(); from += kRowsPerCommit) {
    auto w = m.begin_write();
    if (!w || !*w) bench::die("begin write");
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
      if (!(*w)->table_insert("t", sql::encode_key(key), row)) bench::die("insert");
    }
    if (!std::move(**w).commit()) bench::die("commit");
  }
}

struct Figures {
  double seconds = 0;
  uint64_t anon_rise = 0;
  uint64_t index_bytes = 0;
};

template <class F>
Figures measure(F&& statement) {
  bench::reset_peak();
  bench::RssSampler sampler;
  const Clock::time_point start = Clock::now();
  statement();
  Figures f;
  f.seconds = bench::seconds_since(start);
  sampler.stop();
  f.anon_rise = sampler.anon_rise();
  return f;
}

uint64_t encoded_bytes(dz::txn::TxnManager& m, const std::string& tree) {
  dz::txn::ReadTxn r = m.begin_read();
  sql::ReadTxnCatalog snap(r);
  uint64_t bytes = 0;
  ok(snap.scan_tree(tree, [&](sql::ByteSpan key, sql::ByteSpan value) -> dz::Result<void, sql::SqlError> {
       bytes += key.size() + value.size();
       return {};
     }),
     "scan " + tree);
  return bytes;
}

double mb(uint64_t bytes) { return static_cast<double>(bytes) / 1e6; }

bench::Options parse_options(int argc, char** argv) {
  bench::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) bench::die("missing value after " + arg);
    const std::string value = argv[++i];
    if (arg == "--rows") {
      o.rows = std::stoull(value);
    } else if (arg == "--cache-pages") {
      o.cache_pages = std::stoull(value);
    } else if (arg == "--sync") {
      if (value == "full") o.sync = dz::txn::SyncMode::Full;
      else if (value == "normal") o.sync = dz::txn::SyncMode::Normal;
      else if (value == "off") o.sync = dz::txn::SyncMode::Off;
      else bench::die("--sync takes full, normal or off");
    } else if (arg == "--dir") {
      o.dir = value;
    } else {
      bench::die("unknown option " + arg);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options o = parse_options(argc, argv);
  const bool own_dir = o.dir.empty();
  if (own_dir) o.dir = (std::filesystem::temp_directory_path() / ("dz_ddl_bench_" + std::to_string(::getpid()))).string();
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) bench::die("cannot create " + o.dir + ": " + ec.message());
  std::printf("ddl_bench: %zu rows, files in %s, sync %s, %zu-page caches, SQLite %s\n", o.rows, o.dir.c_str(),
              bench::sync_name(o.sync), o.cache_pages, sqlite3_libversion());

  const Rows rows = make_rows(o.rows, 0xDD1);
  auto m = bench::create_engine(o.dir + "/ddl.dz", o);
  sql::Schema schema;
  fill_ours(*m, schema, rows);
  bench::Sqlite lite(o.dir + "/ddl.sqlite", o, true);
  fill_sqlite(lite, rows);

  // PostgreSQL 15 over loopback when with_postgres.sh started one: the same
  // rows through COPY; its NOCASE peer is an index on lower(c).
  std::unique_ptr<dz_bench::PgPeer> pg = dz_bench::PgPeer::from_env();
  if (pg) {
    pg->exec("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT COLLATE \"C\", c TEXT)");
    std::vector<std::string> lines;
    lines.reserve(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      lines.push_back(std::to_string(i + 1) + "\t" + std::to_string(rows.a[i]) + "\t" +
                      dz_bench::copy_text(rows.b_at(i)) + "\t" + dz_bench::copy_text(rows.c_at(i)));
    }
    pg->copy_lines("COPY t FROM STDIN", lines);
    pg->exec("VACUUM ANALYZE t");
  }

  struct Case {
    const char* label;
    const char* sql;
    const char* tree;
    const char* pg_sql;
  };
  const Case cases[] = {
      {"CREATE INDEX INTEGER a", "CREATE INDEX ia ON t(a)", "__idx_t_ia", "CREATE INDEX ia ON t(a)"},
      {"CREATE UNIQUE INDEX TEXT b", "CREATE UNIQUE INDEX ib ON t(b)", "__idx_t_ib", "CREATE UNIQUE INDEX ib ON t(b)"},
      {"CREATE INDEX NOCASE TEXT c", "CREATE INDEX ic ON t(c)", "__idx_t_ic", "CREATE INDEX ic ON t(lower(c))"},
      {"ADD COLUMN DEFAULT 7", "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7", nullptr,
       "ALTER TABLE t ADD COLUMN d INTEGER DEFAULT 7"},
  };
  std::printf("\n%-28s %9s %9s %8s %9s %8s | %10s %10s %9s %9s\n", "statement", "ours s", "SQLite s", "ratio",
              "PG s", "ratio", "ours anon", "index MB", "anon/idx", "SQLite an");
  for (const Case& c : cases) {
    const Figures ours = measure([&] { run_ddl(*m, schema, c.sql); });
    const Figures theirs = measure([&] { lite.exec(c.sql); });
    const uint64_t index = c.tree != nullptr ? encoded_bytes(*m, c.tree) : 0;
    double pg_seconds = 0;
    if (pg) {
      const Clock::time_point start = Clock::now();
      pg->exec(c.pg_sql);
      pg_seconds = bench::seconds_since(start);
    }
    std::printf("%-28s %9.3f %9.3f %7.2fx %9.3f %7.2fx | %10.1f %10.1f %8.2fx %9.1f\n", c.label, ours.seconds,
                theirs.seconds, ours.seconds / theirs.seconds, pg_seconds, pg ? ours.seconds / pg_seconds : 0.0,
                mb(ours.anon_rise), mb(index),
                index ? static_cast<double>(ours.anon_rise) / static_cast<double>(index) : 0.0,
                mb(theirs.anon_rise));
  }
  std::printf("(anon: rise of anonymous resident memory, sampled every ms; index: key and value bytes of our entries)\n");
  if (own_dir) std::filesystem::remove_all(o.dir, ec);
  return 0;
}

// Catalog benchmark, one run against SQLite on the same schema and data:
//  - the cold load of a catalog of many tables against a fresh SQLite
//    connection's first prepare, and the reuse checks of a loaded catalog;
//  - index builds over one large table against SQLite's CREATE INDEX
//    (file-backed, the same sync level), with the memory they take.
// Prints figures and ratios; it checks nothing.
//
// Options: --tables N (1000), --rows N (1000000), --reps N (7),
// --cache-pages N (2048), --sync full|normal|off (full), --dir PATH (a fresh
// directory under the system's temporary directory, removed at the end),
// --only catalog|index.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "catalog_load_bench.hpp"
#include "index_build_bench.hpp"

namespace {

size_t count_arg(const std::string& name, const char* text) {
  char* end = nullptr;
  const unsigned long long v = std::strtoull(text, &end, 10);
  if (end == text || *end != '\0' || v == 0) bench::die(name + " needs a positive number");
  return static_cast<size_t>(v);
}

bench::Options parse_options(int argc, char** argv) {
  bench::Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (i + 1 >= argc) bench::die("missing value after " + arg);
    const char* value = argv[++i];
    if (arg == "--tables") {
      o.tables = count_arg(arg, value);
    } else if (arg == "--rows") {
      o.rows = count_arg(arg, value);
    } else if (arg == "--reps") {
      o.reps = static_cast<int>(count_arg(arg, value));
    } else if (arg == "--cache-pages") {
      o.cache_pages = count_arg(arg, value);
    } else if (arg == "--sync") {
      const std::string s = value;
      if (s == "full") o.sync = dz::txn::SyncMode::Full;
      else if (s == "normal") o.sync = dz::txn::SyncMode::Normal;
      else if (s == "off") o.sync = dz::txn::SyncMode::Off;
      else bench::die("--sync takes full, normal or off");
    } else if (arg == "--dir") {
      o.dir = value;
    } else if (arg == "--only") {
      const std::string s = value;
      if (s != "catalog" && s != "index") bench::die("--only takes catalog or index");
      o.catalog = s == "catalog";
      o.index = s == "index";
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
  if (own_dir) {
    o.dir = (std::filesystem::temp_directory_path() / ("dz_sql_schema_bench_" + std::to_string(::getpid()))).string();
  }
  std::error_code ec;
  std::filesystem::create_directories(o.dir, ec);
  if (ec) bench::die("cannot create " + o.dir + ": " + ec.message());
  std::printf("sql_schema_bench: files in %s, SQLite %s\n", o.dir.c_str(), sqlite3_libversion());
  if (o.catalog) bench::run_catalog_load(o);
  if (o.index) bench::run_index_build(o);
  if (own_dir) std::filesystem::remove_all(o.dir, ec);
  return 0;
}

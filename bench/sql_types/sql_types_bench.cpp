// SQL value benchmark, one run (medians of a few repetitions). Prints:
//  - order-preserving key encode/decode rates (INTEGER, REAL, 16-byte TEXT,
//    a 3-column composite) against the per-core targets;
//  - row decode of 1M 20-slot rows, slot 19 alone and the whole row, against
//    SQLite reading the same column / all columns of the same table;
//  - ORDER BY of 1M values (INTEGER, REAL, TEXT BINARY and NOCASE, 3 keys),
//    with and without a cancel flag, against SQLite's sort cost (ORDER BY
//    minus the plain scan, in memory, same values), std::stable_sort as floor;
//  - top-k (LIMIT 10 and 1000 of 1M), both roads, against SQLite's
//    ORDER BY ... LIMIT k minus the scan.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/sort/order_by.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/value.hpp"

using namespace dz::sql;
using dz::fail;
using dz::Result;
using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kN = 1'000'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sql_types_bench: %s\n", what.c_str());
  std::exit(1);
}

double median_seconds(int reps, const std::function<void()>& body) {
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    auto start = Clock::now();
    body();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

// Keeps the optimiser from dropping a measured loop.
volatile uint64_t g_sink = 0;

std::string random_word(std::mt19937_64& rng, size_t len) {
  std::string s(len, 'a');
  for (auto& c : s) {
    uint64_t r = rng();
    c = static_cast<char>((r & 32 ? 'A' : 'a') + (r >> 8) % 26);
  }
  return s;
}

// ---------------------------------------------------------------- key codec

// `keys` holds the keys one after another, `width` values each.
void key_codec_case(const char* name, const std::vector<Value>& keys, size_t width, size_t payload_bytes,
                    double encode_target, double decode_target) {
  const size_t count = keys.size() / width;
  std::vector<uint8_t> out;
  out.reserve(256);
  double enc = median_seconds(5, [&] {
    uint64_t total = 0;
    for (size_t i = 0; i < keys.size(); i += width) {
      out.clear();
      for (size_t c = 0; c < width; ++c) encode_key_value(out, keys[i + c]);
      total += out.size();
    }
    g_sink = g_sink + total;
  });
  std::vector<uint8_t> all;
  std::vector<uint32_t> starts;
  for (size_t i = 0; i < keys.size(); i += width) {
    starts.push_back(static_cast<uint32_t>(all.size()));
    for (size_t c = 0; c < width; ++c) encode_key_value(all, keys[i + c]);
  }
  starts.push_back(static_cast<uint32_t>(all.size()));
  double dec = median_seconds(5, [&] {
    uint64_t total = 0;
    for (size_t i = 0; i + 1 < starts.size(); ++i) {
      std::span<const uint8_t> key(all.data() + starts[i], starts[i + 1] - starts[i]);
      for (size_t c = 0; c < width; ++c) {
        auto d = decode_key_value(key);
        if (!d) die("decode_key_value: " + d.error().display());
        total += d->used;
        key = key.subspan(d->used);
      }
    }
    g_sink = g_sink + total;
  });
  const double n = static_cast<double>(count);
  std::printf("  %-22s encode %7.1f M/s (%.2fx target %.0f M/s)  decode %7.1f M/s (%.2fx target %.0f M/s)", name,
              n / enc / 1e6, n / enc / encode_target, encode_target / 1e6, n / dec / 1e6, n / dec / decode_target,
              decode_target / 1e6);
  if (payload_bytes) {
    const double bytes = static_cast<double>(payload_bytes);
    std::printf("  text encode %.2f GB/s decode %.2f GB/s (target 1 GB/s)", bytes / enc / 1e9, bytes / dec / 1e9);
  }
  std::printf("\n");
}

void bench_key_codec(std::mt19937_64& rng) {
  std::printf("key encode/decode, %zu keys, one core:\n", kN);
  std::vector<Value> ints, reals, texts, composite;
  size_t text_bytes = 0;
  for (size_t i = 0; i < kN; ++i) {
    int64_t x = static_cast<int64_t>(rng()) >> (rng() % 60);
    ints.push_back(Value::integer(x));
    reals.push_back(Value::real(static_cast<double>(x) / 7.0));
    std::string w = random_word(rng, 16);
    text_bytes += w.size();
    texts.push_back(Value::text(w));
    composite.push_back(Value::integer(x % 1000));
    composite.push_back(Value::text(random_word(rng, 8)));
    composite.push_back(Value::real(static_cast<double>(x) * 0.5));
  }
  key_codec_case("INTEGER", ints, 1, 0, 150e6, 100e6);
  key_codec_case("REAL", reals, 1, 0, 150e6, 100e6);
  key_codec_case("TEXT (16 bytes)", texts, 1, text_bytes, 1e9 / 16, 1e9 / 16);
  key_codec_case("INTEGER,TEXT,REAL", composite, 3, 0, 150e6 / 3, 100e6 / 3);
}

// ---------------------------------------------------------------- SQLite

struct Sqlite {
  sqlite3* db = nullptr;
  Sqlite() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite open");
    exec("PRAGMA cache_size=-2000000");
    exec("PRAGMA temp_store=MEMORY");
  }
  ~Sqlite() { sqlite3_close(db); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string msg = err ? err : "?";
      sqlite3_free(err);
      die("sqlite: " + sql + ": " + msg);
    }
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) die("sqlite prepare: " + sql);
    return s;
  }
  // Binds one value per column and inserts every row in one transaction.
  void load(const std::string& table, size_t columns, const std::vector<Row>& rows) {
    std::string cols, marks;
    for (size_t c = 0; c < columns; ++c) {
      cols += (c ? ", c" : "c") + std::to_string(c);
      marks += c ? ", ?" : "?";
    }
    exec("CREATE TABLE " + table + "(" + cols + ")");
    exec("BEGIN");
    sqlite3_stmt* ins = prepare("INSERT INTO " + table + " VALUES (" + marks + ")");
    for (const Row& r : rows) {
      for (size_t c = 0; c < columns; ++c) {
        const Value& v = r[c];
        int at = static_cast<int>(c + 1);
        if (v.is(ValueKind::Integer)) sqlite3_bind_int64(ins, at, v.as_integer());
        else if (v.is(ValueKind::Real)) sqlite3_bind_double(ins, at, v.as_real());
        else if (v.is(ValueKind::Text))
          sqlite3_bind_text(ins, at, v.as_text().data(), static_cast<int>(v.as_text().size()), SQLITE_TRANSIENT);
        else sqlite3_bind_null(ins, at);
      }
      if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
  }
  // Steps the query to the end, reading the given columns of every row.
  double run(const std::string& sql, int reps, std::span<const int> read_columns) {
    sqlite3_stmt* s = prepare(sql);
    double t = median_seconds(reps, [&] {
      uint64_t acc = 0;
      while (sqlite3_step(s) == SQLITE_ROW) {
        for (int c : read_columns) {
          switch (sqlite3_column_type(s, c)) {
            case SQLITE_INTEGER: acc += static_cast<uint64_t>(sqlite3_column_int64(s, c)); break;
            case SQLITE_FLOAT: acc += static_cast<uint64_t>(sqlite3_column_double(s, c)); break;
            case SQLITE_TEXT: acc += static_cast<uint64_t>(sqlite3_column_bytes(s, c)); break;
            default: break;
          }
        }
      }
      sqlite3_reset(s);
      g_sink = g_sink + acc;
    });
    sqlite3_finalize(s);
    return t;
  }
};

// ---------------------------------------------------------------- row decode

void bench_row_decode(std::mt19937_64& rng) {
  constexpr size_t kSlots = 20;
  std::vector<Row> rows;
  rows.reserve(kN);
  for (size_t i = 0; i < kN; ++i) {
    Row r;
    for (size_t s = 0; s < kSlots; ++s) {
      switch (s % 4) {
        case 0: r.push_back(Value::integer(static_cast<int64_t>(rng() % 1'000'000))); break;
        case 1: r.push_back(Value::real(static_cast<double>(rng() % 100'000) / 8.0)); break;
        case 2: r.push_back(Value::text(random_word(rng, 4 + rng() % 20))); break;
        default: r.push_back(rng() % 8 ? Value::integer(static_cast<int64_t>(rng() >> 20)) : Value::null()); break;
      }
    }
    rows.push_back(std::move(r));
  }
  std::vector<std::vector<uint8_t>> encoded;
  encoded.reserve(kN);
  for (const Row& r : rows) {
    auto e = encode_row(r);
    if (!e) die("encode_row: " + e.error().display());
    encoded.push_back(std::move(*e));
  }
  const size_t wanted[] = {19};
  const size_t dest[] = {0};
  double one = median_seconds(5, [&] {
    uint64_t acc = 0;
    Value out[1];
    for (const auto& row : encoded) {
      out[0] = Value::null();
      auto r = decode_row_with_template(row, wanted, dest, out);
      if (!r) die("decode_row_with_template: " + r.error().display());
      acc += out[0].is_null() ? 0 : static_cast<uint64_t>(out[0].as_integer());
    }
    g_sink = g_sink + acc;
  });
  double whole = median_seconds(3, [&] {
    uint64_t acc = 0;
    for (const auto& row : encoded) {
      auto r = decode_row(row);
      if (!r) die("decode_row: " + r.error().display());
      acc += r->size();
    }
    g_sink = g_sink + acc;
  });
  Sqlite sq;
  sq.load("t", kSlots, rows);
  std::vector<int> all_columns(kSlots);
  std::iota(all_columns.begin(), all_columns.end(), 0);
  const int first[] = {0};
  double sq_one = sq.run("SELECT c19 FROM t", 3, first);
  double sq_whole = sq.run("SELECT * FROM t", 3, all_columns);
  const double n = static_cast<double>(kN);
  std::printf("row decode, %zu rows of %zu slots:\n", kN, kSlots);
  std::printf("  slot 19 alone: ours %.1f M rows/s (%.2fx target 40), SQLite SELECT c19 %.1f M rows/s, ratio %.2fx\n",
              n / one / 1e6, n / one / 40e6, n / sq_one / 1e6, sq_one / one);
  std::printf("  whole row:     ours %.1f M rows/s, SQLite SELECT * %.1f M rows/s, ratio %.2fx\n", n / whole / 1e6,
              n / sq_whole / 1e6, sq_whole / whole);
  std::printf("  slot 19 alone / whole row: %.1fx (target >= 5x)\n", whole / one);
}

// ---------------------------------------------------------------- ORDER BY

// One ORDER BY case: the rows to sort, how to compare them, the SQLite query
// pair over the same values, and the floor sort.
struct SortCase {
  const char* name;
  size_t columns;
  std::vector<Row> rows;
  std::string order_by;  // SQLite ORDER BY clause body
  std::function<double()> floor_seconds;
};

// Our ORDER BY over `rows`: precomputed collation keys for one collated TEXT
// key, the one-column comparison for one plain key, the key-list comparison
// for several keys; the rows move once at the end.
double our_sort_seconds(const SortCase& c, Collation collation, const dz::CancelFlag* flag, int reps) {
  std::vector<OrderKeySpec> specs(c.columns);
  std::vector<Collation> collations(c.columns, Collation::Binary);
  collations[0] = collation;
  std::vector<double> t;
  for (int r = 0; r < reps; ++r) {
    std::vector<Row> rows = c.rows;  // copied outside the timing
    auto start = Clock::now();
    Result<std::vector<Row>, SqlError> sorted = fail(SqlError::interrupted());
    if (c.columns == 1 && collation != Collation::Binary) {
      std::vector<TextSortKey> keys;
      keys.reserve(rows.size());
      for (const Row& row : rows) keys.push_back(TextSortKey::of(row[0], collation));
      auto cmp = [&](uint64_t i, uint64_t j) {
        return order_by_compare_text_key(keys, rows, 0, false, true, i, j);
      };
      sorted = sort_detail::sort_then_permute(rows, flag, cmp);
    } else if (c.columns == 1) {
      auto cmp = [&](uint64_t i, uint64_t j) { return order_by_compare_single_key(rows, 0, false, true, i, j); };
      sorted = sort_detail::sort_then_permute(rows, flag, cmp);
    } else {
      auto cmp = [&](uint64_t i, uint64_t j) { return order_by_compare(rows[i], rows[j], specs, collations); };
      sorted = sort_detail::sort_then_permute(rows, flag, cmp);
    }
    if (!sorted) die("sort: " + sorted.error().display());
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
    g_sink = g_sink + sorted->size();
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void bench_order_by(std::mt19937_64& rng) {
  std::vector<int64_t> ints(kN);
  std::vector<double> reals(kN);
  std::vector<std::string> texts(kN);
  for (size_t i = 0; i < kN; ++i) {
    ints[i] = static_cast<int64_t>(rng() >> 1) - (int64_t{1} << 62);
    reals[i] = static_cast<double>(static_cast<int64_t>(rng() >> 11)) / 1024.0 - 4e12;
    texts[i] = random_word(rng, 6 + rng() % 20);
  }
  auto column_of = [](auto make) {
    std::vector<Row> rows;
    rows.reserve(kN);
    for (size_t i = 0; i < kN; ++i) rows.push_back(Row{make(i)});
    return rows;
  };
  std::vector<SortCase> cases;
  cases.push_back({"INTEGER", 1, column_of([&](size_t i) { return Value::integer(ints[i]); }), "c0", [&] {
                     return median_seconds(3, [&] {
                       auto v = ints;
                       std::stable_sort(v.begin(), v.end());
                       g_sink = g_sink + static_cast<uint64_t>(v[0]);
                     });
                   }});
  cases.push_back({"REAL", 1, column_of([&](size_t i) { return Value::real(reals[i]); }), "c0", [&] {
                     return median_seconds(3, [&] {
                       auto v = reals;
                       std::stable_sort(v.begin(), v.end());
                       g_sink = g_sink + static_cast<uint64_t>(v[0]);
                     });
                   }});
  auto string_floor = [&] {
    return median_seconds(3, [&] {
      auto v = texts;
      std::stable_sort(v.begin(), v.end());
      g_sink = g_sink + v[0].size();
    });
  };
  cases.push_back({"TEXT BINARY", 1, column_of([&](size_t i) { return Value::text(texts[i]); }), "c0", string_floor});
  cases.push_back({"TEXT NOCASE", 1, column_of([&](size_t i) { return Value::text(texts[i]); }),
                   "c0 COLLATE NOCASE", string_floor});
  {
    std::vector<Row> rows;
    rows.reserve(kN);
    for (size_t i = 0; i < kN; ++i)
      rows.push_back(Row{Value::integer(ints[i] % 100), Value::text(texts[i].substr(0, 2)), Value::real(reals[i])});
    cases.push_back({"3 keys (INT,TEXT,REAL)", 3, std::move(rows), "c0, c1, c2", nullptr});
  }

  std::printf("ORDER BY of %zu values (sort cost; SQLite = ORDER BY minus scan, in memory):\n", kN);
  const dz::CancelFlag flag = dz::CancelFlag::make();
  int table = 0;
  for (const SortCase& c : cases) {
    const Collation coll = std::string(c.name) == "TEXT NOCASE" ? Collation::NoCase : Collation::Binary;
    double plain = our_sort_seconds(c, coll, nullptr, 3);
    double flagged = our_sort_seconds(c, coll, &flag, 3);
    Sqlite sq;
    std::string t = "t" + std::to_string(table++);
    sq.load(t, c.columns, c.rows);
    std::vector<int> cols(c.columns);
    std::iota(cols.begin(), cols.end(), 0);
    std::string select = "SELECT " + std::string(c.columns == 1 ? "c0" : "c0, c1, c2") + " FROM " + t;
    double scan = sq.run(select, 3, cols);
    double ordered = sq.run(select + " ORDER BY " + c.order_by, 3, cols);
    double sq_sort = std::max(ordered - scan, 1e-9);
    std::printf("  %-22s ours %6.1f ms, flagged %6.1f ms (%.2fx, target <= 1.1x), SQLite sort %6.1f ms, "
                "ratio %.2fx (target <= 0.8x)",
                c.name, plain * 1e3, flagged * 1e3, flagged / plain, sq_sort * 1e3, plain / sq_sort);
    if (c.floor_seconds) std::printf(", std::stable_sort floor %.1f ms", c.floor_seconds() * 1e3);
    std::printf("\n");
  }

  // Top-k of the INTEGER column, both roads.
  const std::vector<Row>& rows = cases[0].rows;
  Sqlite sq;
  sq.load("t", 1, rows);
  const int first[] = {0};
  double scan = sq.run("SELECT c0 FROM t", 3, first);
  std::printf("top-k of %zu INTEGER values:\n", kN);
  for (size_t k : {size_t{10}, size_t{1000}}) {
    auto top = [&](const dz::CancelFlag* f) {
      return median_seconds(5, [&] {
        std::vector<uint64_t> list(kN);
        std::iota(list.begin(), list.end(), uint64_t{0});
        auto cmp = [&](uint64_t i, uint64_t j) { return order_by_compare_single_key(rows, 0, false, true, i, j); };
        auto r = sort_top_k_rows(std::span<uint64_t>(list), k, f, cmp);
        if (!r) die("top-k: " + r.error().display());
        g_sink = g_sink + list[0];
      });
    };
    double plain = top(nullptr), flagged = top(&flag);
    double limited = sq.run("SELECT c0 FROM t ORDER BY c0 LIMIT " + std::to_string(k), 3, first);
    // SQLite's bounded sorter can cost less than the noise of the scan: the
    // ratio is then shown against the whole limited query.
    double sq_cost = limited - scan;
    std::printf("  LIMIT %-5zu ours %6.2f ms, flagged %6.2f ms; SQLite query %6.2f ms, scan %6.2f ms", k, plain * 1e3,
                flagged * 1e3, limited * 1e3, scan * 1e3);
    if (sq_cost > 0.05 * scan)
      std::printf(", top-k cost %.2f ms, ratio %.2fx / %.2fx (target < 1.0x)\n", sq_cost * 1e3, plain / sq_cost,
                  flagged / sq_cost);
    else
      std::printf(", top-k cost within the scan's noise; ours / whole query %.2fx / %.2fx\n", plain / limited,
                  flagged / limited);
  }
}

}  // namespace

int main() {
  std::printf("SQL value benchmark (one run, shared machine: figures are noisy)\n");
  std::mt19937_64 rng(20261214);
  bench_key_codec(rng);
  bench_row_decode(rng);
  bench_order_by(rng);
  return 0;
}

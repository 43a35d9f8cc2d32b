// Expression evaluator benchmark, one run (medians of a few repetitions).
// The same 1M rows (a INTEGER 0..100; b TEXT of 8-16 bytes, one row in ten
// starting with 'x') are held as our row values and as an in-memory SQLite
// table. Per filter shape it prints:
//  - ours: the parsed expression evaluated row by row through
//    `eval_expr_with_session`, with the session installed once for the scan
//    (an `EvalSessionScope`), in ns/row;
//  - ours without the scope, each row paying the zone work of
//    `eval_expr_in_session` (how much the scope saves);
//  - SQLite: `SELECT count(*) FROM t WHERE <filter>` minus
//    `SELECT count(*) FROM t`, in ns/row;
//  - the ratio ours/SQLite (the median of the per-repetition ratios, each
//    repetition timing both sides back to back so they share the machine's
//    noise).
// Both sides count the rows kept, and the counts are printed next to each
// other. Figures only: nothing here asserts a speed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "base/chacha.hpp"
#include "datetime/tz_handle.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/hooks.hpp"
#include "sql/eval/session.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace sql = dz::sql;
using bench::Clock;
using bench::die;
using bench::seconds_since;

namespace {

constexpr size_t kRows = 1'000'000;
constexpr int kReps = 7;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The rows, column by column: a in 0..100, b of 8 to 16 lower-case letters
// and digits; one row in ten starts with 'x' and no other row starts with
// 'x' or 'X' (SQLite's LIKE folds ASCII case, ours must agree on the count).
struct Table {
  std::vector<int64_t> a;
  std::vector<std::string> b;
};

Table make_table() {
  static constexpr char kAlnum[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  static constexpr char kNotX[] = "abcdefghijklmnopqrstuvwyz0123456789";
  auto rng = dz::ChaCha12Rng::from_u64(20261214);
  Table t;
  t.a.reserve(kRows);
  t.b.reserve(kRows);
  for (size_t i = 0; i < kRows; ++i) {
    t.a.push_back(rng.next_below(101));
    const size_t len = 8 + rng.next_below(9);
    std::string s(len, ' ');
    s[0] = rng.next_below(10) == 0 ? 'x' : kNotX[rng.next_below(sizeof(kNotX) - 1)];
    for (size_t j = 1; j < len; ++j) s[j] = kAlnum[rng.next_below(sizeof(kAlnum) - 1)];
    t.b.push_back(std::move(s));
  }
  return t;
}

// ---- ours ----

class OurSide {
 public:
  explicit OurSide(const Table& t)
      : columns_(std::vector<sql::ColumnMap::Column>{{"a", sql::Collation::Binary}, {"b", sql::Collation::Binary}}) {
    sql::install_sql_eval_hooks();
    cells_.reserve(2 * kRows);
    for (size_t i = 0; i < kRows; ++i) {
      cells_.push_back(sql::Value::integer(t.a[i]));
      cells_.push_back(sql::Value::text(t.b[i]));
    }
    session_.zone = dz::datetime::TzHandle::utc();
    session_.columns = &columns_;
  }

  // Rows kept and seconds taken by one scan; `scoped` installs the session
  // once for the scan, otherwise every row installs it around itself.
  std::pair<size_t, double> scan(const sql::Expr& e, bool scoped) {
    const sql::EvalContext ctx{session_};
    size_t kept = 0;
    const auto start = Clock::now();
    if (scoped) {
      sql::EvalSessionScope scope(session_);
      if (scope.error()) die("session scope: " + scope.error()->display());
      kept = run_rows(e, ctx, [&](const sql::Expr& x, const sql::EvalContext& c) { return sql::eval_expr_with_session(x, c); });
    } else {
      kept = run_rows(e, ctx, [&](const sql::Expr& x, const sql::EvalContext& c) {
        return sql::eval_expr_in_session(*session_.zone, x, c);
      });
    }
    return {kept, seconds_since(start)};
  }

 private:
  template <class Eval>
  size_t run_rows(const sql::Expr& e, const sql::EvalContext& ctx, Eval eval) {
    size_t kept = 0;
    for (size_t i = 0; i < kRows; ++i) {
      session_.row = std::span<const sql::Value>(cells_.data() + 2 * i, 2);
      auto v = eval(e, ctx);
      if (!v) die("evaluation failed: " + v.error().display());
      kept += v->is(sql::ValueKind::Boolean) && v->as_bool();
    }
    return kept;
  }

  sql::ColumnMap columns_;
  std::vector<sql::Value> cells_;
  sql::EvalSession session_;
};

// ---- SQLite ----

class LiteSide {
 public:
  explicit LiteSide(const Table& t) {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) die("sqlite open failed");
    exec("CREATE TABLE t (a INTEGER, b TEXT)");
    exec("BEGIN");
    sqlite3_stmt* ins = prepare("INSERT INTO t (a, b) VALUES (?1, ?2)");
    for (size_t i = 0; i < kRows; ++i) {
      sqlite3_bind_int64(ins, 1, t.a[i]);
      sqlite3_bind_text(ins, 2, t.b[i].data(), static_cast<int>(t.b[i].size()), SQLITE_STATIC);
      if (sqlite3_step(ins) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db_));
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    exec("COMMIT");
  }
  ~LiteSide() { sqlite3_close(db_); }
  LiteSide(const LiteSide&) = delete;
  LiteSide& operator=(const LiteSide&) = delete;

  // The count and the seconds of stepping one prepared count(*) query.
  std::pair<size_t, double> count(const std::string& where) {
    sqlite3_stmt* st = prepare("SELECT count(*) FROM t" + (where.empty() ? "" : " WHERE " + where));
    const auto start = Clock::now();
    if (sqlite3_step(st) != SQLITE_ROW) die(std::string("sqlite count: ") + sqlite3_errmsg(db_));
    const double secs = seconds_since(start);
    const auto n = static_cast<size_t>(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    return {n, secs};
  }

 private:
  void exec(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) die(std::string("sqlite: ") + sqlite3_errmsg(db_));
  }
  sqlite3_stmt* prepare(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK)
      die("sqlite prepare: " + std::string(sqlite3_errmsg(db_)));
    return st;
  }
  sqlite3* db_ = nullptr;
};

void run_filter(const char* filter, OurSide& ours, LiteSide& lite) {
  auto parsed = sql::parse_expression_sql(filter);
  if (!parsed) die(std::string("parse failed: ") + parsed.error().display());
  std::vector<double> t_ours, t_plain, t_lite, t_full, t_base, ratios;
  size_t kept_ours = 0, kept_lite = 0;
  for (int rep = 0; rep < kReps; ++rep) {
    auto [k, secs] = ours.scan(*parsed, true);
    kept_ours = k;
    auto [n, full] = lite.count(filter);
    kept_lite = n;
    const double base = lite.count("").second;
    t_plain.push_back(ours.scan(*parsed, false).second);
    t_ours.push_back(secs);
    t_full.push_back(full);
    t_base.push_back(base);
    t_lite.push_back(full - base);
    ratios.push_back(secs / (full - base));
  }
  const double per_row = 1e9 / kRows;
  std::printf("%s\n", filter);
  std::printf("  ours, session scope      %7.1f ns/row   (%zu rows kept)\n", median(t_ours) * per_row, kept_ours);
  std::printf("  ours, session per row    %7.1f ns/row\n", median(t_plain) * per_row);
  std::printf("  SQLite, filter - count   %7.1f ns/row   (%zu rows kept; filtered count %.1f, bare count %.1f ns/row)\n",
              median(t_lite) * per_row, kept_lite, median(t_full) * per_row, median(t_base) * per_row);
  std::printf("  ours/SQLite              %7.2fx  (median of per-repetition ratios; range %.2fx..%.2fx)\n",
              median(ratios), *std::min_element(ratios.begin(), ratios.end()),
              *std::max_element(ratios.begin(), ratios.end()));
}

}  // namespace

int main() {
  const Table table = make_table();
  OurSide ours(table);
  LiteSide lite(table);
  std::printf("sql_eval_bench: %zu rows, median of %d repetitions, SQLite %s in memory\n\n", kRows, kReps,
              sqlite3_libversion());
  run_filter("a*2+1 > 10 AND b LIKE 'x%'", ours, lite);
  run_filter("b LIKE 'x%' AND a*2+1 > 10", ours, lite);
  return 0;
}

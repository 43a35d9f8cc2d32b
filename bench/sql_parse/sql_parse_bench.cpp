// SQL parser benchmark, one run (medians of a few repetitions). Prints:
//  - statements per second for an OLTP mix (point SELECT with $1, INSERT
//    VALUES, UPDATE/DELETE by key, join with ORDER BY/LIMIT, GROUP BY) and a
//    DDL mix (CREATE TABLE with constraints, INDEX, VIEW, TRIGGER): our parse
//    alone, our parse with the conversion to the statement tree, and SQLite's
//    sqlite3_prepare_v2 + sqlite3_finalize on an in-memory database holding
//    the schema (never stepped), with ours/SQLite per mix;
//  - stored texts (view and trigger bodies, DEFAULT, CHECK, GENERATED, index
//    keys, partial-index predicates): print per second, re-parse of the
//    printed text per second, and re-parse with conversion (lenient, as a
//    catalog load reads them).
// Every DDL statement carries a fresh object name so that no side can profit
// from a name it has seen. Figures only: nothing here asserts a speed.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/parser.hpp"

namespace parser = dz::sql::parser;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kReps = 5;
constexpr size_t kOltpPerRep = 60'000;
constexpr size_t kDdlPerRep = 20'000;
constexpr size_t kStoredPerRep = 40'000;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sql_parse_bench: %s\n", what.c_str());
  std::exit(1);
}

// Keeps the optimiser from dropping a measured loop.
volatile size_t g_sink = 0;

const char* const kSchema[] = {
    "CREATE TABLE accounts (id INTEGER PRIMARY KEY, name TEXT NOT NULL, email TEXT UNIQUE, "
    "balance INTEGER NOT NULL DEFAULT 0, created_at INTEGER)",
    "CREATE TABLE orders (id INTEGER PRIMARY KEY, account_id INTEGER NOT NULL REFERENCES accounts (id), "
    "status TEXT NOT NULL, total INTEGER NOT NULL, created_at INTEGER NOT NULL)",
    "CREATE TABLE audit (id INTEGER PRIMARY KEY, account_id INTEGER, delta INTEGER, at INTEGER)",
};

// The OLTP mix, one text of each shape per turn.
std::vector<std::string> oltp_texts(size_t n) {
  static const char* const kShapes[] = {
      "SELECT id, name, email, balance FROM accounts WHERE id = $1",
      "INSERT INTO orders (id, account_id, status, total, created_at) VALUES ($1, $2, 'open', $3, $4)",
      "UPDATE accounts SET balance = balance + $2, name = $3 WHERE id = $1",
      "DELETE FROM orders WHERE id = $1",
      "SELECT o.id, o.total, a.name FROM orders AS o JOIN accounts AS a ON a.id = o.account_id "
      "WHERE o.status = 'open' AND o.total > $1 ORDER BY o.created_at DESC, o.id LIMIT 20",
      "SELECT account_id, count(*) AS n, sum(total) AS spent FROM orders WHERE created_at >= $1 "
      "GROUP BY account_id HAVING sum(total) > 100 ORDER BY spent DESC LIMIT 10",
  };
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.emplace_back(kShapes[i % std::size(kShapes)]);
  return out;
}

// The DDL mix; `salt` keeps the names of every repetition fresh.
std::vector<std::string> ddl_texts(size_t n, size_t salt) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    std::string id = std::to_string(salt) + "_" + std::to_string(i);
    switch (i % 4) {
      case 0:
        out.push_back("CREATE TABLE t_" + id +
                      " (id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE, qty INTEGER NOT NULL DEFAULT 0 "
                      "CHECK (qty >= 0), account_id INTEGER REFERENCES accounts (id) ON DELETE CASCADE, "
                      "note TEXT, CONSTRAINT c_" + id + " UNIQUE (account_id, name))");
        break;
      case 1:
        out.push_back("CREATE INDEX i_" + id +
                      " ON orders (account_id, created_at DESC) WHERE status = 'open'");
        break;
      case 2:
        out.push_back("CREATE VIEW v_" + id +
                      " AS SELECT a.id, a.name, sum(o.total) AS spent FROM accounts AS a "
                      "JOIN orders AS o ON o.account_id = a.id WHERE o.status <> 'void' GROUP BY a.id, a.name");
        break;
      default:
        out.push_back("CREATE TRIGGER g_" + id +
                      " AFTER INSERT ON orders FOR EACH ROW WHEN (NEW.total > 0) BEGIN "
                      "UPDATE accounts SET balance = balance - NEW.total WHERE id = NEW.account_id; "
                      "INSERT INTO audit (account_id, delta, at) VALUES (NEW.account_id, -NEW.total, "
                      "NEW.created_at); END");
        break;
    }
  }
  return out;
}

// Stored texts as the catalog keeps them: whole statements for views and
// triggers, bare expressions for the rest.
struct StoredText {
  std::string text;
  bool statement;
};

const StoredText kStoredShapes[] = {
    {"CREATE VIEW open_totals AS SELECT a.id, a.name, coalesce(sum(o.total), 0) AS spent FROM accounts AS a "
     "LEFT JOIN orders AS o ON o.account_id = a.id AND o.status = 'open' GROUP BY a.id, a.name",
     true},
    {"CREATE TRIGGER audit_orders AFTER UPDATE OF total ON orders FOR EACH ROW BEGIN "
     "INSERT INTO audit (account_id, delta, at) VALUES (NEW.account_id, NEW.total - OLD.total, NEW.created_at); END",
     true},
    {"0", false},
    {"lower(trim(name)) || '@example.org'", false},
    {"total >= 0 AND status IN ('open', 'paid', 'void')", false},
    {"CASE WHEN total > 1000 THEN 'large' WHEN total > 100 THEN 'medium' ELSE 'small' END", false},
    {"(total * 3) / 2 + coalesce(account_id, 0)", false},
    {"lower(email)", false},
    {"status = 'open' AND created_at > 1700000000", false},
};

double median_seconds(const std::function<void()>& body) {
  std::vector<double> t;
  for (int r = 0; r < kReps; ++r) {
    auto start = Clock::now();
    body();
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

size_t parse_all(const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& s : texts) {
    auto r = parser::parse_statements(s, parser::Dialect::Vantrel);
    if (!r) die("parse failed: " + r.error().display() + " in: " + s);
    n += r->statements.size();
  }
  return n;
}

size_t parse_convert_all(const std::vector<std::string>& texts, bool lenient) {
  size_t n = 0;
  for (const auto& s : texts) {
    auto r = dz::sql::parse_sql(s, lenient);
    if (!r) die("conversion failed: " + r.error().display() + " in: " + s);
    ++n;
  }
  return n;
}

size_t sqlite_prepare_all(sqlite3* db, const std::vector<std::string>& texts) {
  size_t n = 0;
  for (const auto& s : texts) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, s.data(), static_cast<int>(s.size()), &stmt, nullptr) != SQLITE_OK) {
      die(std::string("sqlite prepare failed: ") + sqlite3_errmsg(db) + " in: " + s);
    }
    n += stmt != nullptr;
    sqlite3_finalize(stmt);
  }
  return n;
}

sqlite3* open_sqlite_with_schema() {
  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite open failed");
  for (const char* ddl : kSchema) {
    char* err = nullptr;
    if (sqlite3_exec(db, ddl, nullptr, nullptr, &err) != SQLITE_OK) die(std::string("sqlite schema: ") + err);
  }
  return db;
}

void print_rate(const char* label, size_t count, double seconds) {
  std::printf("  %-28s %12.0f /s  %8.0f ns each\n", label, count / seconds, seconds * 1e9 / count);
}

// One mix: `texts_for(rep)` gives that repetition's texts, built before the
// clock starts. Our parse, our parse with conversion and SQLite's prepare run
// in turn within each repetition so that they share the machine's noise.
void run_mix(const char* name, sqlite3* db, size_t per_rep,
             const std::function<std::vector<std::string>(int)>& texts_for) {
  std::vector<std::vector<std::string>> batches;
  for (int r = 0; r < 3 * kReps; ++r) batches.push_back(texts_for(r));

  // Warm-up on a batch of its own, also checking every text passes each road.
  auto warm = texts_for(3 * kReps);
  parse_all(warm);
  parse_convert_all(warm, false);
  sqlite_prepare_all(db, warm);

  std::vector<double> ours, conv, lite;
  for (int r = 0; r < kReps; ++r) {
    auto time = [](const std::function<size_t()>& f) {
      auto start = Clock::now();
      g_sink = g_sink + f();
      return std::chrono::duration<double>(Clock::now() - start).count();
    };
    ours.push_back(time([&] { return parse_all(batches[3 * r]); }));
    conv.push_back(time([&] { return parse_convert_all(batches[3 * r + 1], false); }));
    lite.push_back(time([&] { return sqlite_prepare_all(db, batches[3 * r + 2]); }));
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double t_ours = median(ours), t_conv = median(conv), t_lite = median(lite);
  std::printf("%s (%zu statements per repetition, median of %d)\n", name, per_rep, kReps);
  print_rate("parse", per_rep, t_ours);
  print_rate("parse + convert", per_rep, t_conv);
  print_rate("sqlite3_prepare_v2", per_rep, t_lite);
  std::printf("  ours/SQLite: parse %.2f, parse + convert %.2f\n\n", t_lite / t_ours, t_lite / t_conv);
}

void run_stored() {
  // Parsed once up front: the print road starts from trees.
  std::vector<parser::ParsedStatements> stmts;
  std::vector<parser::ParsedExpr> exprs;
  for (const auto& s : kStoredShapes) {
    if (s.statement) {
      auto r = parser::parse_statements(s.text, parser::Dialect::Vantrel);
      if (!r) die("stored parse failed: " + r.error().display());
      stmts.push_back(std::move(*r));
    } else {
      auto r = parser::parse_expression(s.text, parser::Dialect::Vantrel);
      if (!r) die("stored parse failed: " + r.error().display());
      exprs.push_back(std::move(*r));
    }
  }
  std::vector<const parser::Node*> trees;
  for (size_t i = 0; i < kStoredPerRep; ++i) {
    size_t k = i % (stmts.size() + exprs.size());
    trees.push_back(k < stmts.size() ? stmts[k].statements[0] : exprs[k - stmts.size()].expr);
  }

  std::vector<StoredText> printed;
  std::string out;
  double t_print = median_seconds([&] {
    size_t bytes = 0;
    for (const parser::Node* n : trees) {
      out.clear();
      parser::print_sql(n, out);
      bytes += out.size();
    }
    g_sink = g_sink + bytes;
  });
  // The printed texts, in the same order as their shapes.
  for (size_t i = 0; i < kStoredPerRep; ++i) {
    size_t k = i % (stmts.size() + exprs.size());
    printed.push_back({parser::print_sql(trees[i]), k < stmts.size()});
  }

  double t_reparse = median_seconds([&] {
    size_t n = 0;
    for (const auto& s : printed) {
      if (s.statement) {
        auto r = parser::parse_statements(s.text, parser::Dialect::Vantrel);
        if (!r) die("re-parse failed: " + r.error().display() + " in: " + s.text);
        n += r->statements.size();
      } else {
        auto r = parser::parse_expression(s.text, parser::Dialect::Vantrel);
        if (!r) die("re-parse failed: " + r.error().display() + " in: " + s.text);
        n += r->expr != nullptr;
      }
    }
    g_sink = g_sink + n;
  });
  double t_reconvert = median_seconds([&] {
    size_t n = 0;
    for (const auto& s : printed) {
      if (s.statement) {
        auto r = dz::sql::parse_sql(s.text, true);
        if (!r) die("re-parse with conversion failed: " + r.error().display() + " in: " + s.text);
      } else {
        auto r = dz::sql::parse_expression_sql(s.text);
        if (!r) die("re-parse with conversion failed: " + r.error().display() + " in: " + s.text);
      }
      ++n;
    }
    g_sink = g_sink + n;
  });
  std::printf("Stored texts (%zu per repetition: %zu view/trigger statements and %zu expressions per turn; "
              "median of %d)\n",
              kStoredPerRep, stmts.size(), exprs.size(), kReps);
  print_rate("print", kStoredPerRep, t_print);
  print_rate("re-parse printed text", kStoredPerRep, t_reparse);
  print_rate("re-parse + convert", kStoredPerRep, t_reconvert);
}

}  // namespace

int main() {
  sqlite3* db = open_sqlite_with_schema();
  // Our conversion reads no catalog; the schema is there for SQLite's sake.
  run_mix("OLTP mix", db, kOltpPerRep, [](int) { return oltp_texts(kOltpPerRep); });
  run_mix("DDL mix", db, kDdlPerRep, [](int rep) { return ddl_texts(kDdlPerRep, static_cast<size_t>(rep)); });
  run_stored();
  sqlite3_close(db);
  return 0;
}

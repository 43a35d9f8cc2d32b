// JSON and JSONB benchmark, one run. Each of our measurements runs in a
// forked child, so that its peak RSS can be printed (the whole child, and
// above what it inherited: the corpus). Prints:
//  - parse plus compact render MB/s over a 50 MB corpus against SQLite's
//    json() in process, with simdjson's DOM parse as a ceiling;
//  - JSONB ->> and @> evaluations per second over 100,000 documents in
//    memory against PostgreSQL 15 (count(*) ... WHERE, warm, no index);
//  - jsonb_path_exists and jsonb_path_query with filters over the same
//    documents, JSONB decoding included, against the same functions.
// run_json_bench.sh starts the PostgreSQL server; without it only the
// in-process comparisons run.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "bench_docs.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "pg_peer.hpp"
#include "sql/json/access.hpp"
#include "sql/json/contains.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_bridge.hpp"
#include "sql/json/path_functions.hpp"
#include "sql/types/value.hpp"

#ifdef DZ_HAVE_SIMDJSON
#include <simdjson.h>
#endif

using Clock = std::chrono::steady_clock;
using dz::sql::Value;

namespace {

constexpr size_t kCorpusBytes = 50'000'000;
constexpr size_t kDocuments = 100'000;
constexpr uint64_t kSeed = 20261214;

const char kKey[] = "status";
const char kKeyValue[] = "open";
const char kNeedle[] = R"({"customer":{"tier":"gold"},"items":[{"tags":["sale"],"in_stock":false}]})";
const char kExistsPath[] = R"($.items[*] ? (@.price > 150 && @.tags[*] == "sale"))";
const char kQueryPath[] = R"($.items[*] ? (@.qty >= 4 && @.price < 50).sku)";

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "json_bench: %s\n", what.c_str());
  std::exit(1);
}

volatile uint64_t g_sink = 0;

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

long resident_kib() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

struct Isolated {
  double seconds = 0;
  double peak_mib = 0;   // the child's peak resident set
  double added_mib = 0;  // above what it had when it started
};

// Runs `measure` (which returns seconds) in a child process and reports its
// result with the child's peak resident set.
Isolated isolated(const std::function<double()>& measure) {
  std::fflush(stdout);
  int fds[2];
  if (pipe(fds) != 0) die("pipe");
  pid_t pid = fork();
  if (pid < 0) die("fork");
  if (pid == 0) {
    close(fds[0]);
    double out[2] = {static_cast<double>(resident_kib()), 0};
    out[1] = measure();
    if (write(fds[1], out, sizeof out) != static_cast<ssize_t>(sizeof out)) _exit(2);
    std::fflush(stdout);
    _exit(0);
  }
  close(fds[1]);
  double in[2] = {0, 0};
  ssize_t got = read(fds[0], in, sizeof in);
  close(fds[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0 ||
      got != static_cast<ssize_t>(sizeof in))
    die("measurement child failed");
  return {in[1], ru.ru_maxrss / 1024.0, (static_cast<double>(ru.ru_maxrss) - in[0]) / 1024.0};
}

void print_rss(const Isolated& r) { std::printf(" [peak RSS %.0f MiB, +%.0f MiB]", r.peak_mib, r.added_mib); }

// ------------------------------------------------------- parse and render

void bench_parse_render() {
  std::vector<std::string> corpus;
  size_t bytes = 0;
  {
    std::mt19937_64 rng(kSeed + 1);
    for (uint64_t id = 1; bytes < kCorpusBytes; ++id) {
      corpus.push_back(dz_bench::make_document(id, rng));
      bytes += corpus.back().size();
    }
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("parse + compact render, %.1f MB in %zu documents:\n", mb, corpus.size());

  Isolated ours = isolated([&] {
    std::string out;
    return median_seconds(3, [&] {
      uint64_t total = 0;
      for (const auto& text : corpus) {
        auto v = dz::json::json_from_str(text);
        if (!v) die("parse: " + v.error().display());
        out.clear();
        auto w = dz::json::append_json(*v, out, dz::json::JsonStyle::Compact);
        if (!w) die("render");
        total += out.size();
      }
      g_sink = g_sink + total;
    });
  });

  sqlite3* db = nullptr;
  if (sqlite3_open(":memory:", &db) != SQLITE_OK) die("sqlite open");
  sqlite3_exec(db, "CREATE TABLE t(doc TEXT)", nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* ins = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?1)", -1, &ins, nullptr);
  for (const auto& text : corpus) {
    sqlite3_bind_text(ins, 1, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
    if (sqlite3_step(ins) != SQLITE_DONE) die("sqlite insert");
    sqlite3_reset(ins);
  }
  sqlite3_finalize(ins);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  auto sqlite_pass = [&](const char* sql) {
    return isolated([&] {
      sqlite3_stmt* q = nullptr;
      if (sqlite3_prepare_v2(db, sql, -1, &q, nullptr) != SQLITE_OK) die(sqlite3_errmsg(db));
      double s = median_seconds(3, [&] {
        uint64_t total = 0;
        while (sqlite3_step(q) == SQLITE_ROW) total += static_cast<uint64_t>(sqlite3_column_bytes(q, 0));
        sqlite3_reset(q);
        g_sink = g_sink + total;
      });
      sqlite3_finalize(q);
      return s;
    });
  };
  // The scan alone is subtracted, so that both sides pay for JSON only.
  Isolated sq_json = sqlite_pass("SELECT json(doc) FROM t");
  Isolated sq_scan = sqlite_pass("SELECT doc FROM t");
  sqlite3_close(db);

#ifdef DZ_HAVE_SIMDJSON
  std::vector<simdjson::padded_string> padded;
  padded.reserve(corpus.size());
  for (const auto& text : corpus) padded.emplace_back(text);
  Isolated simd = isolated([&] {
    simdjson::dom::parser parser;
    return median_seconds(3, [&] {
      uint64_t total = 0;
      for (const auto& p : padded) {
        auto doc = parser.parse(p);
        if (doc.error()) die("simdjson parse");
        total += doc.value().is_object();
      }
      g_sink = g_sink + total;
    });
  });
#endif

  const double sq_seconds = std::max(sq_json.seconds - sq_scan.seconds, 1e-9);
  std::printf("  ours parse+render    %7.0f MB/s", mb / ours.seconds);
  print_rss(ours);
  std::printf("\n  SQLite json()        %7.0f MB/s (scan %.0f ms subtracted)", mb / sq_seconds, sq_scan.seconds * 1e3);
  print_rss(sq_json);
  std::printf("\n  ratio ours/SQLite %.2fx (target > 1.0x)\n", sq_seconds / ours.seconds);
#ifdef DZ_HAVE_SIMDJSON
  std::printf("  simdjson DOM parse   %7.0f MB/s (ceiling, parse only)", mb / simd.seconds);
  print_rss(simd);
  std::printf(", ours/simdjson %.2fx\n", simd.seconds / ours.seconds);
#else
  std::printf("  simdjson not installed (libsimdjson-dev): no ceiling printed\n");
#endif
}

// ------------------------------------------------------- JSONB operators

void report(const char* label, double n, const Isolated& ours, uint64_t our_count, dz_bench::PgPeer* pg,
            const std::string& sql, const std::vector<std::string>& params) {
  std::printf("  %-22s ours %9.0f /s (%llu)", label, n / ours.seconds, static_cast<unsigned long long>(our_count));
  print_rss(ours);
  if (pg) {
    std::string count;
    double s = pg->time_value(sql, params, 3, &count);
    std::printf("  PostgreSQL %9.0f /s (%s)  ratio %.2fx (target > 1.0x)%s", n / s, count.c_str(),
                s / ours.seconds, std::to_string(our_count) == count ? "" : "  COUNTS DIFFER");
  }
  std::printf("\n");
}

// Counts over all documents, measured in a child; the count comes back
// through a second run in this process (cheap next to the timing).
template <class PerDoc>
std::pair<Isolated, uint64_t> count_over(const std::vector<Value>& docs, PerDoc per_doc) {
  auto pass = [&] {
    uint64_t c = 0;
    for (const Value& d : docs) c += per_doc(d);
    return c;
  };
  Isolated r = isolated([&] { return median_seconds(3, [&] { g_sink = g_sink + pass(); }); });
  return {r, pass()};
}

void bench_jsonb() {
  const std::vector<std::string> texts = dz_bench::make_documents(kDocuments, kSeed);
  std::vector<Value> docs;
  docs.reserve(texts.size());
  for (const auto& t : texts) {
    auto v = dz::json::json_from_str(t);
    if (!v) die("document: " + v.error().display());
    std::vector<uint8_t> bytes;
    if (!dz::sql::encode_jsonb(*v, bytes)) die("encode_jsonb");
    docs.push_back(Value::jsonb(bytes));
  }
  std::vector<uint8_t> needle_bytes;
  {
    auto needle = dz::json::json_from_str(kNeedle);
    if (!needle || !dz::sql::encode_jsonb(*needle, needle_bytes)) die("needle");
  }
  const Value needle = Value::jsonb(needle_bytes);
  const Value key = Value::text(kKey);
  const Value exists_path = Value::text(kExistsPath);

  auto pg = dz_bench::PgPeer::from_env();
  if (pg) {
    pg->exec("CREATE TABLE docs(id integer PRIMARY KEY, doc jsonb NOT NULL)");
    std::vector<std::string> lines;
    lines.reserve(texts.size());
    for (size_t i = 0; i < texts.size(); ++i) lines.push_back(std::to_string(i + 1) + '\t' + dz_bench::copy_text(texts[i]));
    pg->copy_lines("COPY docs(id, doc) FROM STDIN", lines);
    pg->exec("VACUUM ANALYZE docs");
  }
  const double n = static_cast<double>(docs.size());
  std::printf("JSONB over %zu documents in memory (per second: documents evaluated):\n", docs.size());

  auto [get, get_count] = count_over(docs, [&](const Value& d) -> uint64_t {
    auto r = dz::sql::json_get_op(d, key, true, nullptr);
    if (!r) die("->>: " + r.error().display());
    return !r->is_null() && r->as_text() == kKeyValue;
  });
  report("->> = 'v'", n, get, get_count, pg.get(), std::string("SELECT count(*) FROM docs WHERE doc->>'") + kKey +
                                                       "' = '" + kKeyValue + "'",
         {});

  auto [contains, contains_count] = count_over(docs, [&](const Value& d) -> uint64_t {
    auto r = dz::sql::json_contains_op(d, needle, nullptr);
    if (!r) die("@>: " + r.error().display());
    return r->as_bool();
  });
  report("@>", n, contains, contains_count, pg.get(), "SELECT count(*) FROM docs WHERE doc @> $1::jsonb", {kNeedle});

  auto [exists, exists_count] = count_over(docs, [&](const Value& d) -> uint64_t {
    const Value args[] = {d, exists_path};
    auto r = dz::sql::jsonb_path_exists(args, nullptr);
    if (!r) die("jsonb_path_exists: " + r.error().display());
    return !r->is_null() && r->as_bool();
  });
  report("jsonb_path_exists", n, exists, exists_count, pg.get(),
         "SELECT count(*) FROM docs WHERE jsonb_path_exists(doc, $1::jsonpath)", {kExistsPath});

  // jsonb_path_query yields rows: the decoded document, then every item.
  auto [query, query_count] = count_over(docs, [&](const Value& d) -> uint64_t {
    auto target = dz::sql::jsonb_decode(d.as_bytes());
    if (!target) die("jsonb_decode: " + target.error().display());
    auto items = dz::sql::jsonpath_query_items(*target, kQueryPath, dz::sql::JsonPathCall{});
    if (!items) die("jsonb_path_query: " + items.error().display());
    return items->size();
  });
  report("jsonb_path_query", n, query, query_count, pg.get(),
         "SELECT count(*) FROM (SELECT jsonb_path_query(doc, $1::jsonpath) FROM docs) s", {kQueryPath});
  if (pg) {
    const std::string pid = pg->value("SELECT pg_backend_pid()");
    std::ifstream status("/proc/" + pid + "/status");
    for (std::string line; std::getline(status, line);)
      if (line.rfind("VmHWM:", 0) == 0) std::printf("  PostgreSQL backend peak RSS: %s\n", line.c_str() + 6);
  }
}

}  // namespace

int main() {
  std::printf("JSON benchmark (one run, shared machine: figures are noisy)\n");
  bench_parse_render();
  bench_jsonb();
  return 0;
}

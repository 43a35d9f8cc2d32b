// SQL/JSON path benchmark, one run. Over 100,000 seeded order documents of
// about 1 KiB, four paths (a filter with comparisons and &&, a like_regex
// filter, a .datetime() comparison, decimal arithmetic) are run by ours, which
// takes the path text on every call through the SQL functions' bridge (as a
// query does) and evaluates it over the parsed documents,
// and by PostgreSQL 15 (through run_jsonpath_bench.sh) as
// SELECT count(*) FROM (SELECT jsonb_path_query(doc, $1) FROM docs) s, warm.
// Prints documents per second on both sides, the item counts (they must
// agree) and the ratio ours/PostgreSQL per path; ours with the path parsed
// once for all documents is printed beside it to show the parse's share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_docs.hpp"
#include "json/json_reader.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"
#include "pg_peer.hpp"
#include "sql/json/path_bridge.hpp"

using Clock = std::chrono::steady_clock;

namespace {

constexpr size_t kDocuments = 100'000;

struct PathCase {
  const char* label;
  const char* path;
};

const PathCase kPaths[] = {
    {"filter && comparisons", "$.items[*] ? (@.price > 120 && @.qty >= 3 && @.in_stock == true)"},
    {"like_regex filter", "$.items[*].sku ? (@ like_regex \"^a[a-m][0-9]+x$\" flag \"i\")"},
    {".datetime() comparison", "$.items[*] ? (@.date.datetime() >= \"2024-10-15\".datetime()).sku"},
    {"decimal arithmetic", "$.subtotal * 1.0825 + $.shipping - $.discount / 3"},
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "jsonpath_bench: %s\n", what.c_str());
  std::exit(1);
}

dz::jsonpath::JsonPath parse_or_die(const char* path_text) {
  auto path = dz::jsonpath::parse_json_path(path_text);
  if (!path) die(std::string("parse ") + path_text + ": " + path.error().display());
  return std::move(*path);
}

// Items produced over all documents: through the SQL functions' bridge, which
// takes the path text on every call (and keeps parsed paths per thread), or
// with the path parsed once for all, to show what preparing a call costs.
uint64_t run_ours(const std::vector<dz::json::JsonValue>& docs, const char* path_text, bool through_bridge) {
  const dz::json::JsonValue vars = dz::json::JsonValue::null();
  const dz::jsonpath::JsonPath shared = parse_or_die(path_text);
  uint64_t items = 0;
  for (const auto& doc : docs) {
    if (through_bridge) {
      auto out = dz::sql::jsonpath_query_items(doc, path_text, dz::sql::JsonPathCall{});
      if (!out) die(std::string("eval ") + path_text + ": " + out.error().display());
      items += out->size();
      continue;
    }
    auto out = dz::jsonpath::eval_json_path(shared, doc, vars);
    if (!out) die(std::string("eval ") + path_text + ": " + out.error().error.display());
    items += out->size();
  }
  return items;
}

double median_seconds_of(const std::vector<dz::json::JsonValue>& docs, const char* path_text, bool per_call,
                         uint64_t* items) {
  *items = run_ours(docs, path_text, per_call);  // warm
  std::vector<double> t;
  for (int rep = 0; rep < 3; ++rep) {
    auto start = Clock::now();
    *items = run_ours(docs, path_text, per_call);
    t.push_back(std::chrono::duration<double>(Clock::now() - start).count());
  }
  std::sort(t.begin(), t.end());
  return t[1];
}

}  // namespace

int main() {
  std::printf("SQL/JSON path benchmark (one run, shared machine: figures are noisy)\n");
  const std::vector<std::string> texts = dz_bench::make_documents(kDocuments, 20261214);
  size_t bytes = 0;
  std::vector<dz::json::JsonValue> docs;
  docs.reserve(texts.size());
  for (const auto& t : texts) {
    bytes += t.size();
    auto v = dz::json::json_from_str(t);
    if (!v) die("document: " + v.error().display());
    docs.push_back(std::move(*v));
  }
  std::printf("%zu documents, %.0f bytes on average\n", docs.size(), static_cast<double>(bytes) / docs.size());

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
  for (const PathCase& c : kPaths) {
    uint64_t items = 0, items_once = 0;
    const double ours = n / median_seconds_of(docs, c.path, true, &items);
    const double parsed_once = n / median_seconds_of(docs, c.path, false, &items_once);
    if (items != items_once) die("item counts differ between the two roads");
    std::printf("%-24s ours %8.0f docs/s (path parsed once: %8.0f) (%llu items)", c.label, ours, parsed_once,
                static_cast<unsigned long long>(items));
    if (pg) {
      std::string count;
      double s = pg->time_value("SELECT count(*) FROM (SELECT jsonb_path_query(doc, $1::jsonpath) FROM docs) s",
                                {c.path}, 3, &count);
      const double peer = n / s;
      std::printf("  PostgreSQL %9.0f docs/s (%s items)  ratio %.2fx (target >= 1.5x)%s", peer, count.c_str(),
                  ours / peer, std::to_string(items) == count ? "" : "  ITEM COUNTS DIFFER");
    }
    std::printf("\n");
  }
  return 0;
}

// Full-text search benchmark, one run. 100,000 documents of 50 to 200 words
// drawn (seeded, Zipf) from the system word list (Debian's wamerican). Ours
// against PostgreSQL 15 (through run_fts_bench.sh), same documents, warm,
// no index:
//  - to_tsvector('english') words per second, against
//    SELECT count(v) FROM (SELECT to_tsvector('english', body) AS v FROM docs) s;
//  - @@ matches per second over stored TSVECTORs (two-term AND, phrase,
//    prefix), against SELECT count(*) FROM docs WHERE tsv @@ query.
// Match counts are printed on both sides (they must agree).
//
//   fts_bench [WORD_LIST]   default /usr/share/dict/words
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "pg_peer.hpp"
#include "sql/fts/constructors.hpp"
#include "sql/fts/tsquery_match.hpp"

using Clock = std::chrono::steady_clock;
namespace fts = dz::sql::fts;

namespace {

constexpr size_t kDocuments = 100'000;
constexpr uint64_t kSeed = 20261214;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "fts_bench: %s\n", what.c_str());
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

// The list's plain ASCII words (no possessives, no accented letters), in a
// seeded random order that becomes their frequency rank.
std::vector<std::string> ranked_words(const char* path, std::mt19937_64& rng) {
  std::ifstream in(path);
  if (!in) die(std::string("cannot read the word list ") + path + " (Debian: wamerican)");
  std::vector<std::string> words;
  for (std::string w; std::getline(in, w);) {
    if (!w.empty() && std::all_of(w.begin(), w.end(), [](char c) {
          return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        }))
      words.push_back(w);
  }
  std::shuffle(words.begin(), words.end(), rng);
  return words;
}

struct Corpus {
  std::vector<std::string> bodies;
  uint64_t words = 0;
};

// Zipf (exponent 1) over the ranked words; a full stop ends a sentence now
// and then.
Corpus make_corpus(const std::vector<std::string>& ranked, std::mt19937_64& rng) {
  std::vector<double> cumulative(ranked.size());
  double sum = 0;
  for (size_t r = 0; r < ranked.size(); ++r) cumulative[r] = sum += 1.0 / static_cast<double>(r + 1);
  std::uniform_real_distribution<double> unit(0.0, sum);
  Corpus c;
  c.bodies.reserve(kDocuments);
  for (size_t d = 0; d < kDocuments; ++d) {
    const int n = 50 + static_cast<int>(rng() % 151);
    std::string body;
    for (int i = 0; i < n; ++i) {
      size_t r = static_cast<size_t>(std::lower_bound(cumulative.begin(), cumulative.end(), unit(rng)) -
                                     cumulative.begin());
      if (r >= ranked.size()) r = ranked.size() - 1;
      if (i) body += (rng() % 12 == 0) ? ". " : " ";
      body += ranked[r];
    }
    body += '.';
    c.words += static_cast<uint64_t>(n);
    c.bodies.push_back(std::move(body));
  }
  return c;
}

// Lower-case ranked words of six letters or more (never stop words) from
// rank `from` on.
std::vector<std::string> query_words(const std::vector<std::string>& ranked, size_t from, size_t count) {
  std::vector<std::string> out;
  for (size_t r = from; r < ranked.size() && out.size() < count; ++r) {
    const std::string& w = ranked[r];
    if (w.size() >= 6 && w[0] >= 'a' && w[0] <= 'z') out.push_back(w);
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::printf("full-text search benchmark (one run, shared machine: figures are noisy)\n");
  std::mt19937_64 rng(kSeed);
  const std::vector<std::string> ranked = ranked_words(argc > 1 ? argv[1] : "/usr/share/dict/words", rng);
  const Corpus corpus = make_corpus(ranked, rng);
  std::printf("%zu documents, %llu words (Zipf over %zu words of the list)\n", corpus.bodies.size(),
              static_cast<unsigned long long>(corpus.words), ranked.size());

  auto pg = dz_bench::PgPeer::from_env();
  if (pg) {
    pg->exec("CREATE TABLE docs(id integer PRIMARY KEY, body text NOT NULL, tsv tsvector)");
    std::vector<std::string> lines;
    lines.reserve(corpus.bodies.size());
    for (size_t i = 0; i < corpus.bodies.size(); ++i)
      lines.push_back(std::to_string(i + 1) + '\t' + dz_bench::copy_text(corpus.bodies[i]));
    pg->copy_lines("COPY docs(id, body) FROM STDIN", lines);
    pg->exec("UPDATE docs SET tsv = to_tsvector('english', body)");
    pg->exec("VACUUM FULL docs");
    pg->exec("ANALYZE docs");
  }

  // to_tsvector('english')
  std::vector<std::vector<uint8_t>> vectors(corpus.bodies.size());
  double ours = median_seconds(3, [&] {
    for (size_t i = 0; i < corpus.bodies.size(); ++i) {
      auto v = fts::to_tsvector_bytes(true, corpus.bodies[i], nullptr);
      if (!v) die("to_tsvector: " + v.error().display());
      vectors[i] = std::move(*v);
    }
  });
  const double words = static_cast<double>(corpus.words);
  std::printf("to_tsvector('english')  ours %9.0f words/s", words / ours);
  if (pg) {
    std::string count;
    // count(v), not count(*): the server drops an output column that nothing
    // reads, and would never build the vectors.
    double s = pg->time_value("SELECT count(v) FROM (SELECT to_tsvector('english', body) AS v FROM docs) s", {}, 3,
                              &count);
    std::printf("  PostgreSQL %9.0f words/s  ratio %.2fx (target >= 1.2x)", words / s, s / ours);
  }
  std::printf("\n");

  // Frequent words for the phrase (so that it matches at all), rarer ones
  // for the conjunction and the prefix.
  const std::vector<std::string> head = query_words(ranked, 0, 2);
  const std::vector<std::string> mid = query_words(ranked, 20, 2);
  if (head.size() < 2 || mid.size() < 2) die("word list too small");
  struct QueryCase {
    const char* label;
    std::string text;
  };
  const QueryCase queries[] = {
      {"two-term AND", mid[0] + " & " + mid[1]},
      {"phrase", head[0] + " <-> " + head[1]},
      {"prefix", mid[1].substr(0, 4) + ":*"},
  };
  const double n = static_cast<double>(vectors.size());
  for (const QueryCase& q : queries) {
    auto query = fts::to_tsquery_bytes(true, q.text, nullptr);
    if (!query) die("to_tsquery " + q.text + ": " + query.error().display());
    uint64_t matches = 0;
    double s = median_seconds(5, [&] {
      uint64_t m = 0;
      for (const auto& v : vectors) {
        auto r = fts::tsvector_matches_tsquery_bytes(v, *query, nullptr);
        if (!r) die("@@: " + r.error().display());
        m += *r;
      }
      matches = m;
      g_sink = g_sink + m;
    });
    std::printf("@@ %-13s %-26s ours %9.0f docs/s (%llu matches)", q.label, ("'" + q.text + "'").c_str(), n / s,
                static_cast<unsigned long long>(matches));
    if (pg) {
      std::string count;
      double p = pg->time_value("SELECT count(*) FROM docs WHERE tsv @@ to_tsquery('english', $1)", {q.text}, 5,
                                &count);
      std::printf("  PostgreSQL %9.0f docs/s (%s matches)  ratio %.2fx (target >= 2x)%s", n / p, count.c_str(),
                  p / s, std::to_string(matches) == count ? "" : "  MATCH COUNTS DIFFER");
    }
    std::printf("\n");
  }
  return 0;
}

// The full-text roads that answer from the postings alone: the ranked top-k
// and phrase matching, against an oracle that evaluates every stored row
// (the evaluator's @@ and ts_rank); which shapes the ranked road takes; the
// phrase merge on hand-made words; and cancellation and read budgets
// injected at every step of the posting walks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <bit>
#include <random>

#include "../access/access_fixture.hpp"
#include "select_fixture.hpp"
#include "sql/access/posting_positions.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/fts/constructors.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/select/fts_phrase.hpp"
#include "sql/select/fts_phrase_road.hpp"
#include "sql/select/fts_rank_routines.hpp"
#include "sql/select/fts_rank_topk.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;

constexpr const char* kWords[] = {"fat", "cat", "rat", "sat", "mat", "hat"};

std::vector<uint8_t> tsquery(std::string_view text) {
  auto q = fts::to_tsquery_bytes(false, text, nullptr);
  EXPECT_TRUE(q) << text;
  return *q;
}

// A TSVECTOR of (lexeme, position, weight code) words.
Value tsvector(const std::vector<std::tuple<std::string, uint16_t, uint8_t>>& words) {
  fts::TsVectorBuilder b;
  for (const auto& [lexeme, position, weight] : words) EXPECT_TRUE(b.add_position(lexeme, position, weight));
  const std::vector<uint8_t> bytes = fts::encode_tsvector(std::move(b));
  return Value::tsvector(bytes);
}

Value random_doc(std::mt19937_64& rng) {
  std::vector<std::tuple<std::string, uint16_t, uint8_t>> words;
  const size_t n = 1 + rng() % 9;
  for (size_t i = 0; i < n; ++i) {
    words.emplace_back(kWords[rng() % std::size(kWords)], static_cast<uint16_t>(1 + rng() % 12),
                       static_cast<uint8_t>(rng() % 4));
  }
  return tsvector(words);
}

struct Docs {
  AccessDb db;
  TableSchema t;
  std::vector<Row> rows;

  explicit Docs(std::vector<Row> r)
      : t(make_table("t", {column("id", ValueKind::Integer, false), column("doc", ValueKind::TsVector)}, {0},
                     {inverted_index("t_doc", 1, InvertedIndexKind::Kind::Fts)})),
        rows(std::move(r)) {
    db.create(t, rows);
  }
};

std::vector<Row> random_rows(std::mt19937_64& rng, size_t n) {
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    // Sparse, signed ids: the road reads them from the posting keys.
    const int64_t id = static_cast<int64_t>(i * 3) - 40;
    rows.push_back({Value::integer(id), rng() % 10 == 0 ? Value::null() : random_doc(rng)});
  }
  return rows;
}

Result<std::optional<QueryResult>, SqlError> ranked(txn::ReadTxn& r, const TableSchema& t, std::string_view sql) {
  ReadScanSource source(r);
  return execute_fts_rank_topk(source, parse_select(sql), t);
}

// The oracle: every row's @@ and ts_rank, best k by score then id.
std::vector<std::pair<int64_t, double>> oracle_top(const std::vector<Row>& rows, const std::vector<uint8_t>& where,
                                                   const std::vector<uint8_t>& rank, bool descending, size_t k) {
  std::vector<std::pair<int64_t, double>> hits;
  for (const Row& row : rows) {
    if (row[1].is_null()) continue;
    if (!*fts::tsvector_matches_tsquery_bytes(row[1].as_bytes(), where, nullptr)) continue;
    hits.emplace_back(row[0].as_integer(), *fts::fts_rank_bytes(row[1].as_bytes(), rank, 0, nullptr));
  }
  std::stable_sort(hits.begin(), hits.end(), [&](const auto& a, const auto& b) {
    if (a.second != b.second) return descending ? a.second > b.second : a.second < b.second;
    return a.first < b.first;
  });
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(FtsRankTopk, EqualsTheEvaluatorOnRandomDocuments) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  for (size_t n : {size_t{1}, size_t{30}, size_t{400}}) {
    Docs d(random_rows(rng, n));
    txn::ReadTxn r = d.db.read();
    for (int q = 0; q < 60; ++q) {
      std::string where = kWords[rng() % std::size(kWords)];
      for (size_t extra = rng() % 3; extra > 0; --extra) where += std::string(" & ") + kWords[rng() % std::size(kWords)];
      // The rank query: the WHERE query itself, or some of its lexemes (a
      // lexeme repeated counts twice).
      std::string rank = where;
      if (rng() % 3 == 0) rank = where.substr(0, where.find(' ')) + " & " + where.substr(0, where.find(' '));
      const bool descending = rng() % 4 != 0;
      const size_t k = 1 + rng() % 12;
      const std::string sql = "SELECT id, ts_rank(doc, to_tsquery('simple', '" + rank + "')) FROM t WHERE doc @@ to_tsquery('simple', '" +
                              where + "') ORDER BY 2" + (descending ? " DESC" : "") + " LIMIT " + std::to_string(k);
      auto got = ranked(r, d.t, sql);
      ASSERT_TRUE(got) << got.error().display() << " seed " << seed;
      ASSERT_TRUE(got->has_value()) << sql << " seed " << seed;
      const auto want = oracle_top(d.rows, tsquery(where), tsquery(rank), descending, k);
      ASSERT_EQ((*got)->rows.size(), want.size()) << sql << " seed " << seed;
      for (size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ((*got)->rows[i][0].as_integer(), want[i].first) << sql << " row " << i << " seed " << seed;
        // Bit for bit: the evaluator's ts_rank is the score.
        EXPECT_EQ(std::bit_cast<uint64_t>((*got)->rows[i][1].as_real()), std::bit_cast<uint64_t>(want[i].second))
            << sql << " row " << i << " seed " << seed;
      }
    }
  }
}

TEST(FtsRankTopk, TiesKeepTheSmallerIdsInAscendingOrder) {
  // Every row scores the same but id 9, which scores lower.
  std::vector<Row> rows;
  for (int64_t id : {7, 3, 5, 1, 9}) {
    rows.push_back({Value::integer(id), tsvector({{"fat", 1, id == 9 ? 0 : 3}, {"cat", 2, 0}})});
  }
  Docs d(rows);
  txn::ReadTxn r = d.db.read();
  const std::string base =
      "SELECT id FROM t WHERE doc @@ to_tsquery('simple', 'fat & cat') ORDER BY ts_rank(doc, to_tsquery('simple', 'fat & cat'))";
  auto ids = [&](std::string tail) {
    auto got = ranked(r, d.t, "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat & cat')) AS s FROM t WHERE doc @@ to_tsquery('simple', 'fat & cat') ORDER BY s" + tail);
    EXPECT_TRUE(got && got->has_value());
    std::vector<int64_t> out;
    for (const Row& row : (*got)->rows) out.push_back(row[0].as_integer());
    return out;
  };
  EXPECT_EQ(ids(" DESC LIMIT 2"), (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(ids(" DESC LIMIT 10"), (std::vector<int64_t>{1, 3, 5, 7, 9}));
  EXPECT_EQ(ids(" LIMIT 2"), (std::vector<int64_t>{9, 1}));
  EXPECT_EQ(ids(" ASC LIMIT 10"), (std::vector<int64_t>{9, 1, 3, 5, 7}));
}

TEST(FtsRankTopk, TakesOnlyItsShape) {
  std::vector<Row> rows{{Value::integer(1), tsvector({{"fat", 1, 0}, {"cat", 2, 0}})},
                        {Value::integer(2), tsvector({{"fat", 4, 0}})}};
  Docs d(rows);
  const TableSchema text_key = make_table(
      "u", {column("k", ValueKind::Text, false), column("doc", ValueKind::TsVector)}, {0},
      {inverted_index("u_doc", 1, InvertedIndexKind::Kind::Fts)});
  d.db.create(text_key, {});
  txn::ReadTxn r = d.db.read();
  const std::string q = "to_tsquery('simple', 'fat & cat')";
  struct Case {
    std::string sql;
    bool taken;
  };
  const Case cases[] = {
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", true},
      {"SELECT ts_rank(doc, " + q + "), t.id FROM t WHERE doc @@ " + q + " ORDER BY ts_rank(doc, " + q + ") LIMIT 3", true},
      {"SELECT id, TS_RANK(doc, to_tsquery('simple', 'cat')) FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", true},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 0", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT -1", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3 OFFSET 0", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 1 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC, 1 LIMIT 3", false},
      {"SELECT id FROM t WHERE doc @@ " + q + " ORDER BY ts_rank(doc, " + q + ") DESC LIMIT 3", false},
      {"SELECT id, doc, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 3 DESC LIMIT 3", false},
      {"SELECT *, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 3 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, " + q + "), ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, " + q + ", 1) FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank_cd(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'rat')) FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'fat | cat')) FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'fat | cat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat | cat') ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'fat <-> cat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat <-> cat') ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'fa:*')) FROM t WHERE doc @@ to_tsquery('simple', 'fa:*') ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, to_tsquery('simple', 'fat:A')) FROM t WHERE doc @@ to_tsquery('simple', 'fat:A') ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " AND id > 0 ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT DISTINCT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
      {"SELECT k, ts_rank(doc, " + q + ") FROM u WHERE doc @@ " + q + " ORDER BY 2 DESC LIMIT 3", false},
  };
  for (const Case& c : cases) {
    const TableSchema& table = c.sql.find(" FROM u ") != std::string::npos ? text_key : d.t;
    auto got = ranked(r, table, c.sql);
    ASSERT_TRUE(got) << c.sql << ": " << got.error().display();
    EXPECT_EQ(got->has_value(), c.taken) << c.sql;
  }
  // A lexeme in no row: the names, no rows, nothing scored.
  auto none = ranked(r, d.t, "SELECT id AS n, ts_rank(doc, to_tsquery('simple', 'fat & dog')) FROM t WHERE doc @@ to_tsquery('simple', 'fat & dog') ORDER BY 2 DESC LIMIT 3");
  ASSERT_TRUE(none && none->has_value());
  EXPECT_EQ((*none)->columns.size(), 2u);
  EXPECT_EQ((*none)->columns[0], "n");
  EXPECT_TRUE((*none)->rows.empty());
  // ORDER BY a position past the list is the statement's error.
  auto out_of_range = ranked(r, d.t, "SELECT id, ts_rank(doc, " + q + ") FROM t WHERE doc @@ " + q + " ORDER BY 3 LIMIT 3");
  ASSERT_FALSE(out_of_range);
  EXPECT_EQ(out_of_range.error().display(), "invalid value: ORDER BY position 3 out of range");
}

TEST(FtsRankTopk, HeapKeepsTheBestAgainstASortedOracle) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 200; ++round) {
    const size_t capacity = rng() % 9;
    std::vector<RankedHit> all;
    RankedHeap heap(capacity);
    for (size_t i = 0, n = rng() % 60; i < n; ++i) {
      // Few keys, so ties are common; ids arrive in any order.
      const RankedHit hit{rng() % 5, static_cast<int64_t>(rng() % 1000) - 500};
      all.push_back(hit);
      heap.offer(hit);
    }
    std::sort(all.begin(), all.end(), ranks_before);
    all.resize(std::min(all.size(), capacity));
    // Both sorts: the interruptible one with a flag, the plain one without.
    const CancelFlag flag = CancelFlag::make();
    auto kept = sort_ranked_hits(heap.take(), round % 2 ? nullptr : &flag);
    ASSERT_TRUE(kept);
    ASSERT_EQ(kept->size(), all.size()) << "seed " << seed;
    for (size_t i = 0; i < all.size(); ++i) {
      EXPECT_EQ((*kept)[i].key, all[i].key) << "seed " << seed;
      EXPECT_EQ((*kept)[i].id, all[i].id) << "seed " << seed;
    }
  }
  EXPECT_EQ(rank_key_score(rank_key(2.5, false), false), 2.5);
  EXPECT_GT(rank_key(0.5, false), rank_key(2.5, false));  // ascending: the lower score ranks first
}

// ---- phrases -------------------------------------------------------------

std::vector<uint16_t> phrase_ends(const std::string& query, const std::vector<std::vector<uint16_t>>& words,
                                  const std::vector<std::vector<uint8_t>>& lexemes) {
  auto tree = fts::TsQuery::decode(tsquery(query));
  EXPECT_TRUE(tree);
  auto phrase = compile_phrase_tree(**tree, lexemes);
  EXPECT_TRUE(phrase) << query;
  std::vector<std::span<const uint16_t>> spans(words.begin(), words.end());
  std::vector<uint16_t> out;
  PhraseSteps steps;
  EXPECT_TRUE(match_phrase_positions(*phrase, spans, out, steps));
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(FtsPhrase, MatchesExactDistancesOnPositions) {
  const std::vector<std::vector<uint8_t>> cat_fat{bytes("cat"), bytes("fat")};
  constexpr uint16_t A = 0xC000;
  struct Case {
    std::string query;
    std::vector<uint16_t> cat, fat, want;
  };
  const Case cases[] = {
      {"fat <-> cat", {4}, {3}, {4}},
      {"fat <-> cat", {5}, {3}, {}},
      {"fat <2> cat", {5}, {3}, {5}},
      {"fat <2> cat", {4}, {3}, {}},
      {"fat <2> cat", {6}, {3}, {}},
      // Weight bits do not count for the position; the right word keeps them.
      {"fat <-> cat", {2}, {A | 1, 5}, {2}},
      {"cat <-> fat", {2}, {A | 1, 3, 5}, {3}},
      {"fat <-> cat", {static_cast<uint16_t>(A | 2), 6}, {1, 5}, {static_cast<uint16_t>(A | 2), 6}},
  };
  for (const Case& c : cases) EXPECT_EQ(phrase_ends(c.query, {c.cat, c.fat}, cat_fat), c.want) << c.query;
  // A chain: the ends of the inner phrase feed the outer one.
  const std::vector<std::vector<uint8_t>> three{bytes("cat"), bytes("fat"), bytes("rat")};
  EXPECT_EQ(phrase_ends("fat <-> cat <-> rat", {{2, 9}, {1, 8}, {3, 11}}, three), (std::vector<uint16_t>{3}));
  // A nested right side ends where its last word stands.
  EXPECT_EQ(phrase_ends("fat <-> (cat <-> rat)", {{2, 9}, {2, 8}, {3, 10}}, three), (std::vector<uint16_t>{3}));
  // The same lexeme on both sides.
  EXPECT_EQ(phrase_ends("go <-> go", {{1, 2}}, {bytes("go")}), (std::vector<uint16_t>{2}));
  EXPECT_EQ(phrase_ends("go <-> go", {{1, 3}}, {bytes("go")}), (std::vector<uint16_t>{}));
}

TEST(FtsPhrase, OnlyPurePhrasesCompile) {
  const std::vector<std::vector<uint8_t>> lexemes{bytes("cat"), bytes("fat")};
  for (const char* q : {"fat & cat", "fat <-> ca:*", "fat <-> cat:A", "fat <-> (cat & rat)", "fat | cat", "fat <-> dog"}) {
    auto tree = fts::TsQuery::decode(tsquery(q));
    ASSERT_TRUE(tree) << q;
    EXPECT_FALSE(compile_phrase_tree(**tree, lexemes)) << q;
  }
  std::vector<uint16_t> stored{2, 9, 0x4000 | 5, 0xC000 | 7};
  EXPECT_FALSE(stored_words_in_position_order(stored));
  order_words_by_position(stored);
  EXPECT_EQ(stored, (std::vector<uint16_t>{2, 0x4000 | 5, 0xC000 | 7, 9}));
  for (const std::vector<uint16_t>& in_order : {std::vector<uint16_t>{}, std::vector<uint16_t>{0x8000 | 3},
                                                std::vector<uint16_t>{1, 4, 9}, std::vector<uint16_t>{0xC000 | 2, 0xC000 | 6}}) {
    EXPECT_TRUE(stored_words_in_position_order(in_order));
  }
}

path::InvertedScan inverted_scan_of(const TableSchema& t, const std::string& where) {
  const Expr e = parse_expr(where);
  AccessPath p = plan_access_path(t, &e, true);
  EXPECT_TRUE(std::holds_alternative<path::InvertedScan>(p)) << where;
  return std::get<path::InvertedScan>(std::move(p));
}

// The oracle: the ids, ascending, of rows whose document matches.
std::vector<int64_t> oracle_matches(const std::vector<Row>& rows, const std::vector<uint8_t>& query) {
  std::vector<std::pair<std::vector<uint8_t>, int64_t>> hits;
  for (const Row& row : rows) {
    if (row[1].is_null() || !*fts::tsvector_matches_tsquery_bytes(row[1].as_bytes(), query, nullptr)) continue;
    hits.emplace_back(encode_key(std::vector<Value>{row[0]}), row[0].as_integer());
  }
  std::sort(hits.begin(), hits.end());
  std::vector<int64_t> out;
  for (const auto& h : hits) out.push_back(h.second);
  return out;
}

std::vector<int64_t> decoded_ids(const RowKeys& keys) {
  std::vector<int64_t> out;
  for (const auto& k : keys) out.push_back(decode_key(k, 1)->at(0).as_integer());
  return out;
}

TEST(FtsPhrase, RoadEqualsTheEvaluatorOnRandomDocuments) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  std::mt19937_64 rng(seed);
  Docs d(random_rows(rng, 300));
  txn::ReadTxn r = d.db.read();
  for (int q = 0; q < 150; ++q) {
    std::string query = kWords[rng() % std::size(kWords)];
    for (size_t extra = 1 + rng() % 2; extra > 0; --extra) {
      const uint64_t distance = 1 + rng() % 3;
      query += (distance == 1 ? std::string(" <-> ") : " <" + std::to_string(distance) + "> ") +
               kWords[rng() % std::size(kWords)];
    }
    const path::InvertedScan scan = inverted_scan_of(d.t, "doc @@ to_tsquery('simple', '" + query + "')");
    const auto phrase = phrase_of_inverted_scan(scan, d.t);
    ASSERT_TRUE(phrase) << query;
    ReadScanSource source(r);
    auto got = phrase_matching_keys(source, d.t, scan, *phrase);
    ASSERT_TRUE(got) << got.error().display();
    const std::vector<int64_t> want = oracle_matches(d.rows, tsquery(query));
    EXPECT_EQ(decoded_ids(*got), want) << query << " seed " << seed;
    auto ids = phrase_matching_ids(source, d.t, scan, *phrase);
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(*ids, want) << query << " seed " << seed;
  }
}

TEST(FtsPhrase, TextPositionsPastTheLastStoredOneAreRecheckedOnTheRow) {
  // In a TEXT value the words past position 16383 are posted at 0, and the
  // evaluator refuses a phrase over a document that lost positions.
  std::string long_text;
  for (int i = 0; i < 16390; ++i) long_text += "filler ";
  long_text += "fat cat";
  IndexDef english = inverted_index("t_body", 1, InvertedIndexKind::Kind::Fts);
  english.kind.inverted.config_id = fts::TsConfig::kEnglishId;
  const TableSchema t = make_table("t", {column("id", ValueKind::Integer, false), column("body", ValueKind::Text)}, {0},
                                   {english});
  // TEXT @@ TSQUERY stems in English: postings of another configuration do
  // not decide it.
  const TableSchema simple = make_table("t", {column("id", ValueKind::Integer, false), column("body", ValueKind::Text)},
                                        {0}, {inverted_index("t_body", 1, InvertedIndexKind::Kind::Fts)});
  EXPECT_FALSE(phrase_of_inverted_scan(inverted_scan_of(simple, "body @@ to_tsquery('simple', 'fat <-> cat')"), simple));
  AccessDb db;
  db.create(t, {{Value::integer(1), Value::text("the fat cat")},
                {Value::integer(2), Value::text("a fat dog and a cat")},
                {Value::integer(3), Value::text(long_text)}});
  txn::ReadTxn r = db.read();
  const path::InvertedScan scan = inverted_scan_of(t, "body @@ to_tsquery('simple', 'fat <-> cat')");
  ReadScanSource source(r);
  auto got = phrase_matching_keys(source, t, scan, *phrase_of_inverted_scan(scan, t));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "unsupported: tsvector position overflow; phrase queries unreliable");
  auto by_id = phrase_matching_ids(source, t, scan, *phrase_of_inverted_scan(scan, t));
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().display(), got.error().display());
  // Without the long row the postings decide alone.
  AccessDb short_db;
  short_db.create(t, {{Value::integer(1), Value::text("the fat cat")}, {Value::integer(2), Value::text("a fat dog and a cat")}});
  txn::ReadTxn s = short_db.read();
  ReadScanSource short_source(s);
  auto ok = phrase_matching_keys(short_source, t, scan, *phrase_of_inverted_scan(scan, t));
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(decoded_ids(*ok), (std::vector<int64_t>{1}));
  auto ok_ids = phrase_matching_ids(short_source, t, scan, *phrase_of_inverted_scan(scan, t));
  ASSERT_TRUE(ok_ids) << ok_ids.error().display();
  EXPECT_EQ(*ok_ids, (std::vector<int64_t>{1}));
}

TEST(FtsPhrase, CompositeKeysComeFromThePostings) {
  const TableSchema t = make_table("t",
                                   {column("a", ValueKind::Text, false), column("b", ValueKind::Integer, false),
                                    column("doc", ValueKind::TsVector)},
                                   {0, 1}, {inverted_index("t_doc", 2, InvertedIndexKind::Kind::Fts)});
  AccessDb db;
  db.create(t, {{Value::text("x"), Value::integer(2), tsvector({{"fat", 1, 0}, {"cat", 2, 0}})},
                {Value::text("x"), Value::integer(1), tsvector({{"fat", 1, 0}, {"cat", 3, 0}})},
                {Value::text("a"), Value::integer(9), tsvector({{"fat", 5, 3}, {"cat", 6, 1}})}});
  txn::ReadTxn r = db.read();
  const path::InvertedScan scan = inverted_scan_of(t, "doc @@ to_tsquery('simple', 'fat <-> cat')");
  ReadScanSource source(r);
  auto got = phrase_matching_keys(source, t, scan, *phrase_of_inverted_scan(scan, t));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*decode_key((*got)[0], 2))[0].as_text(), "a");
  EXPECT_EQ((*decode_key((*got)[1], 2))[1].as_integer(), 2);
}

// ---- cancellation and read budgets ----------------------------------------

// A source over a snapshot that trips its own flag at the n-th page read or
// value charge.
class TrippingSource final : public ScanSource {
 public:
  TrippingSource(txn::ReadTxn& txn, uint64_t trip_at) : inner_(txn), trip_at_(trip_at) {}
  const CancelFlag* cancel() const override { return &flag_; }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override {
    return inner_.resolve(tree);
  }
  Result<const storage::Page*, storage::StorageError> page(storage::PageId id,
                                                           std::span<const storage::PageId> pending) override {
    step();
    return inner_.page(id, pending);
  }
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override {
    return inner_.get(tree, key);
  }
  Result<txn::Bytes, storage::StorageError> overflow(storage::PageId first, uint32_t length) override {
    return inner_.overflow(first, length);
  }
  Result<void, storage::StorageError> charge(uint64_t length) override {
    step();
    return inner_.charge(length);
  }
  void add_scanned(uint64_t cells) override { inner_.add_scanned(cells); }
  bool tripped() const { return flag_.is_cancelled(); }

 private:
  void step() {
    if (++steps_ == trip_at_) flag_.cancel();
  }
  ReadScanSource inner_;
  CancelFlag flag_ = CancelFlag::make();
  uint64_t trip_at_;
  uint64_t steps_ = 0;
};

TEST(FtsRoadsCancel, AFlagSetAnywhereInThePostingWalksStopsTheRoads) {
  std::mt19937_64 rng(7);
  Docs d(random_rows(rng, 3000));
  txn::ReadTxn r = d.db.read();
  const SelectStmt rank = parse_select(
      "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat & cat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat & cat') "
      "ORDER BY 2 DESC LIMIT 5");
  const path::InvertedScan scan = inverted_scan_of(d.t, "doc @@ to_tsquery('simple', 'fat <-> cat')");
  const PhraseNode phrase = *phrase_of_inverted_scan(scan, d.t);
  ReadScanSource plain(r);
  const auto want_rank = execute_fts_rank_topk(plain, rank, d.t);
  const auto want_phrase = phrase_matching_keys(plain, d.t, scan, phrase);
  ASSERT_TRUE(want_rank && *want_rank && want_phrase);
  size_t interrupted = 0;
  for (uint64_t at = 1; at < 4000; at += 1 + rng() % 13) {
    TrippingSource s(r, at);
    auto got = execute_fts_rank_topk(s, rank, d.t);
    if (s.tripped()) {
      ASSERT_FALSE(got) << at;
      EXPECT_EQ(got.error().display(), "storage error: the operation was cancelled");
      ++interrupted;
    } else {
      ASSERT_TRUE(got && *got) << at;
      EXPECT_EQ(select_test::render((*got)->rows), select_test::render((**want_rank).rows));
    }
    TrippingSource p(r, at);
    auto keys = phrase_matching_keys(p, d.t, scan, phrase);
    if (p.tripped()) {
      ASSERT_FALSE(keys) << at;
      EXPECT_TRUE(keys.error().is_interrupted());
    } else {
      ASSERT_TRUE(keys) << at;
      EXPECT_EQ(*keys, *want_phrase);
    }
    TrippingSource i(r, at);
    auto ids = phrase_matching_ids(i, d.t, scan, phrase);
    if (i.tripped()) {
      ASSERT_FALSE(ids) << at;
      EXPECT_TRUE(ids.error().is_interrupted());
    } else {
      ASSERT_TRUE(ids) << at;
      EXPECT_EQ(*ids, decoded_ids(*want_phrase));
    }
  }
  EXPECT_GT(interrupted, 10u);
}

TEST(FtsRoadsBudget, ABudgetBelowOnePostingStopsBothRoads) {
  Docs d({{Value::integer(1), tsvector({{"fat", 1, 0}, {"cat", 2, 0}})}});
  txn::ReadTxn r = d.db.read();
  auto budget = std::make_shared<txn::ReadBudget>();
  budget->remaining = 1;  // a posting of one word is two bytes
  budget->per_value_limit = 1 << 20;
  r.set_budget(budget);
  auto got = ranked(r, d.t,
                    "SELECT id, ts_rank(doc, to_tsquery('simple', 'fat')) FROM t WHERE doc @@ to_tsquery('simple', 'fat') "
                    "ORDER BY 2 DESC LIMIT 5");
  ASSERT_FALSE(got);
  ASSERT_NE(got.error().storage_error(), nullptr) << got.error().display();
  EXPECT_TRUE(got.error().storage_error()->is(storage::StorageErrorKind::ReadBudgetExceeded));
  EXPECT_TRUE(got.error().display().starts_with("storage error: read materialization budget exceeded: "))
      << got.error().display();
  const path::InvertedScan scan = inverted_scan_of(d.t, "doc @@ to_tsquery('simple', 'fat <-> cat')");
  ReadScanSource source(r);
  auto keys = phrase_matching_keys(source, d.t, scan, *phrase_of_inverted_scan(scan, d.t));
  ASSERT_FALSE(keys);
  EXPECT_TRUE(keys.error().storage_error()->is(storage::StorageErrorKind::ReadBudgetExceeded));
}

}  // namespace
}  // namespace dz::sql

// Seeded random documents and queries against a brute-force model of the
// matching rules over token positions; postings against the lexeme sets;
// flagged and unflagged forms against each other.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

#include "base/cancel_flag.hpp"
#include "base/chacha.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/postings.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsvector_ops.hpp"

namespace dz::sql::fts {
namespace {

using testing::ok;
using N = TsQueryNode;

const char* const kVocabulary[20] = {"a",  "ab", "abc", "abd", "b",   "ba", "bab", "c",  "ca",  "cab",
                                     "d",  "da", "dab", "e",   "eb",  "f",  "fa",  "g",  "gab", "h"};
const char* const kPrefixes[] = {"a", "ab", "b", "ba", "c", "d", "da", "e", "f", "g", "z"};

// The document: for each lexeme, its (position, weight code) occurrences.
using Model = std::map<std::string, std::set<std::pair<uint16_t, uint8_t>>>;

struct Doc {
  Bytes vector;
  Model model;
};

Doc random_part(ChaCha12Rng& rng) {
  const size_t n = rng.next_below(301);
  std::string text;
  Model model;
  const bool weighted = rng.next_below(2) == 0;
  const uint8_t weight = static_cast<uint8_t>(rng.next_below(4));
  for (size_t i = 0; i < n; ++i) {
    const char* w = kVocabulary[rng.next_below(20)];
    text += w;
    text += ' ';
    model[w].insert({static_cast<uint16_t>(i + 1), weighted ? weight : uint8_t{0}});
  }
  Bytes v = ok(to_tsvector_bytes(false, text, nullptr));
  if (weighted) v = ok(fts_setweight_all_bytes(v, weight, nullptr));
  return {v, model};
}

Doc random_doc(ChaCha12Rng& rng) {
  Doc d = random_part(rng);
  if (rng.next_below(3) == 0) {  // a concatenation: positions of the parts collide
    Doc e = random_part(rng);
    d.vector = ok(tsvector_concat_bytes(d.vector, e.vector, nullptr));
    for (auto& [lex, occ] : e.model) d.model[lex].insert(occ.begin(), occ.end());
  }
  return d;
}

N::Ptr random_leaf(ChaCha12Rng& rng) {
  const bool prefix = rng.next_below(4) == 0;
  std::string lexeme = prefix ? kPrefixes[rng.next_below(std::size(kPrefixes))] : kVocabulary[rng.next_below(20)];
  if (!prefix && rng.next_below(10) == 0) lexeme = "zz";  // absent
  const uint8_t mask = rng.next_below(3) == 0 ? static_cast<uint8_t>(rng.next_below(16)) : 0;
  return N::leaf(lexeme, prefix, mask);
}

N::Ptr random_phrase(ChaCha12Rng& rng, int depth) {
  if (depth <= 0 || rng.next_below(2) == 0) {
    if (rng.next_below(25) == 0) return N::and_(random_leaf(rng), random_leaf(rng));  // refused inside a phrase
    return random_leaf(rng);
  }
  return N::phrase(random_phrase(rng, depth - 1), random_phrase(rng, depth - 1),
                   static_cast<uint16_t>(1 + rng.next_below(3)));
}

N::Ptr random_query(ChaCha12Rng& rng, int depth) {
  const uint64_t pick = depth <= 0 ? 0 : rng.next_below(6);
  switch (pick) {
    case 1: return N::and_(random_query(rng, depth - 1), random_query(rng, depth - 1));
    case 2: return N::or_(random_query(rng, depth - 1), random_query(rng, depth - 1));
    case 3: return N::not_(random_query(rng, depth - 1));
    case 4:
    case 5: return random_phrase(rng, 2);
    default: return random_leaf(rng);
  }
}

// ---- the model's answer ----

struct Refused {};  // AND/OR/NOT inside a phrase

bool admitted(uint8_t mask, uint8_t weight) { return mask == 0 || ((mask >> weight) & 1); }

std::vector<const Model::value_type*> model_candidates(const Model& m, const N& leaf) {
  std::vector<const Model::value_type*> out;
  for (const auto& entry : m)
    if (leaf.prefix ? entry.first.starts_with(leaf.lexeme) : entry.first == leaf.lexeme) out.push_back(&entry);
  return out;
}

// Positions at which a phrase operand ends.
std::set<uint16_t> model_positions(const Model& m, const N& n) {
  if (n.kind == N::Kind::Lexeme) {
    std::set<uint16_t> out;
    for (auto* e : model_candidates(m, n))
      for (auto [pos, w] : e->second)
        if (admitted(n.weight_mask, w)) out.insert(pos);
    return out;
  }
  if (n.kind != N::Kind::Phrase) throw Refused{};
  std::set<uint16_t> l = model_positions(m, *n.left), r = model_positions(m, *n.right), out;
  for (uint16_t p : r)
    if (p > n.distance && l.contains(static_cast<uint16_t>(p - n.distance))) out.insert(p);
  return out;
}

bool model_match(const Model& m, const N& n) {
  switch (n.kind) {
    case N::Kind::And: return model_match(m, *n.left) && model_match(m, *n.right);
    case N::Kind::Or: return model_match(m, *n.left) || model_match(m, *n.right);
    case N::Kind::Not: return !model_match(m, *n.left);
    case N::Kind::Phrase: return !model_positions(m, n).empty();
    case N::Kind::Lexeme:
      for (auto* e : model_candidates(m, n))
        for (auto [pos, w] : e->second)
          if (admitted(n.weight_mask, w)) return true;
      return false;
  }
  return false;
}

std::string model_answer(const Model& m, const N& q) {
  try {
    return model_match(m, q) ? "true" : "false";
  } catch (const Refused&) {
    return "unsupported: tsquery: AND/OR/NOT inside phrase operator not supported";
  }
}

std::string answer(const Result<bool, FtsError>& r) { return r ? (*r ? "true" : "false") : r.error().display(); }

bool same_bits(const Result<double, FtsError>& a, const Result<double, FtsError>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return a.error() == b.error();
  return std::memcmp(&*a, &*b, sizeof(double)) == 0;
}

TEST(Model, MatchingAgreesWithBruteForce) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(20261214);
  CancelFlag never = CancelFlag::make();
  size_t matches = 0, refusals = 0;
  for (int doc_i = 0; doc_i < 150; ++doc_i) {
    Doc doc = random_doc(rng);
    for (int q_i = 0; q_i < 40; ++q_i) {
      N::Ptr q = random_query(rng, 3);
      Bytes qb = ok(TsQuery::encode(*q));
      const std::string want = model_answer(doc.model, *q);
      auto plain = tsvector_matches_tsquery_bytes(doc.vector, qb, nullptr);
      auto flagged = tsvector_matches_tsquery_bytes(doc.vector, qb, &never);
      ASSERT_EQ(answer(plain), want) << q->to_text();
      ASSERT_EQ(answer(flagged), want) << q->to_text();
      matches += want == "true";
      refusals += want.starts_with("unsupported");
      for (int64_t norm : {0, 1, 2, 8, 16, 32, 63}) {
        ASSERT_TRUE(same_bits(fts_rank_bytes(doc.vector, qb, norm, nullptr), fts_rank_bytes(doc.vector, qb, norm, &never)));
        ASSERT_TRUE(
            same_bits(fts_rank_cd_bytes(doc.vector, qb, norm, nullptr), fts_rank_cd_bytes(doc.vector, qb, norm, &never)));
      }
    }
  }
  // The draw exercises both outcomes and the refusal.
  EXPECT_GT(matches, 500u);
  EXPECT_GT(refusals, 20u);
}

TEST(Model, PostingsEqualTheLexemeSets) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(7);
  for (int doc_i = 0; doc_i < 200; ++doc_i) {
    Doc doc = random_doc(rng);
    auto postings = fts_collect_postings(Value::tsvector(doc.vector), INVERTED_KIND_FTS, 0, nullptr, nullptr);
    ASSERT_TRUE(postings);
    ASSERT_EQ(postings->size(), doc.model.size());
    size_t i = 0;
    for (const auto& [lexeme, occ] : doc.model) {
      const FtsPosting& p = (*postings)[i++];
      ASSERT_EQ(std::string(p.term.begin(), p.term.end()), lexeme);
      std::vector<uint16_t> words;
      for (auto [pos, w] : occ) words.push_back(static_cast<uint16_t>(pos | (w << 14)));
      std::sort(words.begin(), words.end());
      Bytes value;
      for (uint16_t w : words) {
        value.push_back(static_cast<uint8_t>(w));
        value.push_back(static_cast<uint8_t>(w >> 8));
      }
      ASSERT_EQ(p.value, value) << lexeme;
    }
  }
}

}  // namespace
}  // namespace dz::sql::fts

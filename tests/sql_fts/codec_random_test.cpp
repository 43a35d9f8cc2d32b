// Seeded random round trips of the stored forms, and damaged bytes that
// must be refused cleanly (the sanitizer builds check the reads).
#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/fts/tsvector_text.hpp"

namespace dz::sql::fts {
namespace {

using testing::ok;
using N = TsQueryNode;

std::string random_lexeme(ChaCha12Rng& rng) {
  std::string s(rng.next_below(5), '\0');
  for (char& c : s) c = static_cast<char>(rng.next_below(256));
  return s;
}

N::Ptr random_tree(ChaCha12Rng& rng, int depth) {
  const uint64_t pick = depth <= 0 ? 0 : rng.next_below(5);
  switch (pick) {
    case 1: return N::and_(random_tree(rng, depth - 1), random_tree(rng, depth - 1));
    case 2: return N::or_(random_tree(rng, depth - 1), random_tree(rng, depth - 1));
    case 3: return N::not_(random_tree(rng, depth - 1));
    case 4:
      return N::phrase(random_tree(rng, depth - 1), random_tree(rng, depth - 1),
                       static_cast<uint16_t>(rng.next_below(65536)));
    default:
      return N::leaf(random_lexeme(rng), rng.next_below(2) == 1, static_cast<uint8_t>(rng.next_below(256)));
  }
}

TEST(CodecRandom, TsqueryRoundTripsAndDamage) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(99);
  for (int i = 0; i < 2000; ++i) {
    N::Ptr tree = random_tree(rng, 6);
    Bytes b = ok(TsQuery::encode(*tree));
    N::Ptr back = ok(TsQuery::decode(b));
    ASSERT_TRUE(back->equals(*tree));
    ASSERT_EQ(ok(TsQuery::encode(*back)), b);
    ASSERT_EQ(back->to_text(), tree->to_text());
    ASSERT_EQ(back->count_nodes(), tree->count_nodes());
    // Every proper prefix is refused; so is a random byte flip or an extra byte.
    const size_t cut = rng.next_below(b.size());
    ASSERT_FALSE(TsQuery::decode(std::span<const uint8_t>(b.data(), cut)).has_value());
    Bytes flipped = b;
    flipped[rng.next_below(b.size())] ^= static_cast<uint8_t>(1 + rng.next_below(255));
    (void)TsQuery::decode(flipped);
    (void)tsquery_to_text(flipped);
    b.push_back(0);
    ASSERT_EQ(testing::err(TsQuery::decode(b)), "invalid value: trailing tsquery bytes");
  }
}

TEST(CodecRandom, TsvectorDamageIsRefusedEverywhere) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(5);
  Bytes q = testing::tsq("a:* & !b | c <-> d");
  for (int i = 0; i < 2000; ++i) {
    TsVectorBuilder builder;
    const size_t n = rng.next_below(6);
    for (size_t k = 0; k < n; ++k) {
      std::string lex = random_lexeme(rng);
      const size_t words = rng.next_below(4);
      if (words == 0) {
        ASSERT_TRUE(builder.add_lexeme(lex));
      }
      for (size_t w = 0; w < words; ++w)
        ASSERT_TRUE(builder.add_position(lex, static_cast<uint16_t>(rng.next_below(20)), static_cast<uint8_t>(rng.next_below(4))));
    }
    Bytes v = encode_tsvector(std::move(builder));
    FtsSteps no(nullptr);
    DecodedTsVector d = ok(decode_tsvector_entries(v, no));
    for (size_t k = 1; k < d.entries.size(); ++k) ASSERT_LT(d.entries[k - 1].lexeme, d.entries[k].lexeme);
    Bytes damaged = v;
    if (rng.next_below(2) == 0) {
      damaged.resize(rng.next_below(v.size()));
    } else {
      damaged[rng.next_below(v.size())] ^= static_cast<uint8_t>(1 + rng.next_below(255));
    }
    // Whatever the damage, every reader answers or refuses without reading
    // past the bytes.
    (void)decode_tsvector_entries(damaged, no);
    (void)tsvector_to_text_or_invalid(damaged);
    (void)tsvector_matches_tsquery_bytes(damaged, q, nullptr);
    (void)fts_rank_cd_bytes(damaged, q, 0, nullptr);
    (void)fts_rank_bytes(damaged, q, 63, nullptr);
  }
}

}  // namespace
}  // namespace dz::sql::fts

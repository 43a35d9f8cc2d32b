#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mem/embed/mock_embedder.hpp"

namespace dz::mem {
namespace {

std::vector<float> embed_one(uint64_t dim, std::string_view text) {
  MockEmbedder e(dim, EmbeddingMetric::Cosine);
  std::string_view texts[] = {text};
  auto out = e.embed(texts);
  EXPECT_TRUE(out);
  return out ? out->at(0) : std::vector<float>{};
}

TEST(MockEmbedder, HashedBagOfWordsCounts) {
  EXPECT_EQ(embed_one(4, "a b a"), (std::vector<float>{2, 1, 0, 0}));
  std::vector<float> cats(8, 0.0f);
  cats[7] = 1;
  cats[3] = 1;
  EXPECT_EQ(embed_one(8, "cat cat."), cats);
  EXPECT_EQ(embed_one(8, "  "), std::vector<float>(8, 0.0f));
  EXPECT_EQ(embed_one(8, ""), std::vector<float>(8, 0.0f));
  EXPECT_TRUE(embed_one(0, "anything").empty());
}

TEST(MockEmbedder, WhiteSpaceIsUnicodeWhiteSpaceOnly) {
  // NBSP, ideographic space and tab separate like a blank; a zero-width
  // space (U+200B) stays inside its token.
  const std::vector<float> blank = embed_one(64, "x y");
  for (std::string_view text : {"x\u00A0y", "x\u3000y", "x\ty", " x  y\n", "x\u2028y", "x\u0085y"})
    EXPECT_EQ(embed_one(64, text), blank) << text;
  EXPECT_NE(embed_one(64, "x\u200By"), blank);
  std::vector<float> one_token(64, 0.0f);
  one_token[fnv1a_64("x\u200By") % 64] = 1;
  EXPECT_EQ(embed_one(64, "x\u200By"), one_token);
}

TEST(MockEmbedder, QueriesEqualPassagesAndModelIdIsFixed) {
  MockEmbedder e(16, EmbeddingMetric::L2);
  std::string_view texts[] = {"red apple pie", "Apple"};
  EXPECT_EQ(e.embed(texts).value(), e.embed_queries(texts).value());
  EXPECT_EQ(e.model_id(), "mock-fnv1a-bow-v1");
  EXPECT_EQ(MockEmbedder(3, EmbeddingMetric::Inner).model_id(), "mock-fnv1a-bow-v1");
}

TEST(MockEmbedder, SetCancelFlagInterruptsEvenAnEmptyList) {
  MockEmbedder e(8, EmbeddingMetric::Cosine);
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  std::vector<std::string_view> none;
  EXPECT_EQ(e.embed_with_cancel(none, flag).error(), EmbedError::interrupted());
  std::string_view texts[] = {"a"};
  EXPECT_EQ(e.embed_queries_with_cancel(texts, flag).error(), EmbedError::interrupted());
  EXPECT_TRUE(e.embed(texts));  // the forms without a flag ignore cancellation
}

}  // namespace
}  // namespace dz::mem

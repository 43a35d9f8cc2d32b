// Recall tests: the atoms fixture (regions "r" plaintext and "e" encrypted,
// 8 dimensions, cosine, mock embeddings) with helpers to store atoms with
// chosen vectors, times and importances, and to read hits back compactly.
#pragma once

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "atoms_fixture.hpp"
#include "json/json_reader.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/recall/recall.hpp"

namespace dz::mem::testing {

class RecallTest : public AtomWritesTest {
 protected:
  struct Spec {
    Spec(std::string text, std::optional<std::vector<float>> embedding = std::nullopt, float importance = 0,
         std::optional<int64_t> created_at = std::nullopt, std::optional<int64_t> expires_at = std::nullopt,
         std::string kind = "f", std::string payload = "null")
        : text(std::move(text)), embedding(std::move(embedding)), importance(importance), created_at(created_at),
          expires_at(expires_at), kind(std::move(kind)), payload(std::move(payload)) {}
    std::string text;
    std::optional<std::vector<float>> embedding;
    float importance;
    std::optional<int64_t> created_at;
    std::optional<int64_t> expires_at;
    std::string kind;
    std::string payload;
  };

  int64_t put(std::string_view region, const Spec& s) {
    AtomInput a = atom(s.text, s.kind);
    a.embedding = s.embedding;
    a.importance = s.importance;
    a.created_at = s.created_at;
    a.expires_at = s.expires_at;
    auto payload = json::json_from_str(s.payload);
    EXPECT_TRUE(payload);
    a.payload = std::move(*payload);
    auto id = remember(*engine_, region, a, {}, nullptr);
    EXPECT_TRUE(id) << id.error().display();
    return id ? *id : -1;
  }

  static std::vector<float> vec(std::initializer_list<float> head) {
    std::vector<float> v(head);
    v.resize(8, 0.0f);
    return v;
  }

  static RecallQuery text_query(std::string text, uint64_t k, RecallWeights w = {}) {
    RecallQuery q = RecallQuery::standard(std::move(text), k);
    q.weights = w;
    return q;
  }
  static RecallQuery vector_query(std::vector<float> v, uint64_t k, RecallWeights w = {}) {
    RecallQuery q = RecallQuery::standard(std::nullopt, k);
    q.embedding = std::move(v);
    q.weights = w;
    return q;
  }

  Result<std::vector<AtomHit>, MemoryError> run(std::string_view region, RecallQuery q) {
    return recall(*engine_, region, std::move(q));
  }
  std::vector<int64_t> ids(std::string_view region, RecallQuery q) {
    auto hits = run(region, std::move(q));
    EXPECT_TRUE(hits) << hits.error().display();
    return hits ? ids_of(*hits) : std::vector<int64_t>{};
  }
};

}  // namespace dz::mem::testing

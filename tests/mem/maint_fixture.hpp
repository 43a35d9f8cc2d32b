// The maintenance tests' database: the scratch database of MemTest with one
// engine open, regions made through the engine with the mock embedder, and
// atoms stored through remember_batch with their times and scores given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem_fixture.hpp"

// Atom specs are written with designated initializers naming only what
// a case needs.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace dz::mem::testing {

// One atom to store; unset fields take the atom defaults.
struct AtomSpec {
  std::string kind = "note";
  std::string text = "a b";
  json::JsonValue payload = json::JsonValue::object();
  float score = 0;
  float confidence = 1;
  std::optional<int64_t> created_at;
  std::optional<int64_t> expires_at;
  bool immutable = false;
};

inline constexpr int64_t kDay = int64_t{86400} * 1000000;

class MaintTest : public MemTest {
 protected:
  void SetUp() override {
    MemTest::SetUp();
    engine_ = engine();
    ASSERT_NE(engine_, nullptr);
  }
  void TearDown() override {
    set_clock_for_testing(nullptr);
    engine_.reset();
    MemTest::TearDown();
  }
  // Engines go before the handle closes.
  void reopen_all() {
    engine_.reset();
    reopen();
    engine_ = engine();
  }

  std::shared_ptr<MockEmbedder> mock(uint64_t dim = 8, EmbeddingMetric metric = EmbeddingMetric::Cosine) {
    return std::make_shared<MockEmbedder>(dim, metric);
  }
  int64_t make_region(const std::string& name, bool encrypted, uint64_t dim = 8) {
    auto id = encrypted ? engine_->create_encrypted_region(name, mock(dim)) : engine_->create_region(name, mock(dim));
    EXPECT_TRUE(id) << outcome(id);
    return id ? *id : -1;
  }
  void attach(const std::string& name, uint64_t dim = 8) {
    auto id = engine_->attach_existing_region(name, mock(dim), CancelFlag(), false);
    ASSERT_TRUE(id) << outcome(id);
  }
  std::vector<int64_t> store(const std::string& region, const std::vector<AtomSpec>& specs) {
    std::vector<AtomInput> inputs;
    for (const AtomSpec& s : specs) {
      AtomInput in;
      in.kind = s.kind;
      in.text = s.text;
      in.payload = s.payload;
      in.importance = s.score;
      in.confidence = s.confidence;
      in.created_at = s.created_at;
      in.expires_at = s.expires_at;
      in.immutable = s.immutable;
      inputs.push_back(std::move(in));
    }
    auto ids = remember_batch(*engine_, region, inputs);
    EXPECT_TRUE(ids) << outcome(ids);
    return ids ? *ids : std::vector<int64_t>{};
  }
  int64_t store_one(const std::string& region, AtomSpec spec = {}) { return store(region, {std::move(spec)}).at(0); }

  // Trips the database-wide token; a test that continues restores it.
  CancelFlag trip() {
    CancelFlag flag = CancelFlag::make();
    flag.cancel();
    db_->set_cancel(flag);
    return flag;
  }
  void untrip() { db_->set_cancel(CancelFlag()); }

  std::shared_ptr<MemoryEngine> engine_;
};

}  // namespace dz::mem::testing

// An encrypted region "s" on a real database with helpers that remember
// atoms with given vectors, run the sealed window, persist the region's
// segment and look at the region's cache slot.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "json/json_reader.hpp"
#include "mem/annseg/annseg_persist.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_window.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {

inline json::JsonValue parse_json(std::string_view text) {
  auto v = json::json_from_str(text);
  EXPECT_TRUE(v);
  return v ? std::move(*v) : json::JsonValue();
}

// The window's candidate opened with its content copied out of where the
// window left it.
inline OpenedAtom opened_with_content(const SealedCandidate& candidate) {
  OpenedAtom out;
  open_sealed_candidate(candidate, out);
  out.take_content();
  return out;
}

struct Probe {
  std::vector<float> query;
  std::vector<std::string> kinds;
  std::optional<json::JsonValue> filter;
  bool include_superseded = false;
  bool counts_terms = false;
};

class SealedTest : public MemTest {
 protected:
  void open_region(uint16_t dim, EmbeddingMetric metric) {
    dim_ = dim;
    metric_ = metric;
    engine_ = engine();
    ASSERT_TRUE(engine_);
    auto id = engine_->create_encrypted_region("s", E(dim, metric, "m"));
    ASSERT_TRUE(id) << outcome(id);
    region_id_ = *id;
  }
  void TearDown() override {
    engine_.reset();
    MemTest::TearDown();
  }
  // Closes every engine and the database, opens both again (empty caches).
  void reopen_all() {
    engine_.reset();
    reopen();
    engine_ = engine();
    ASSERT_TRUE(engine_);
    auto id = engine_->attach_existing_region("s", E(dim_, metric_, "m"), CancelFlag(), false);
    ASSERT_TRUE(id) << outcome(id);
  }

  int64_t add(std::vector<float> v, std::string kind = "note", std::string payload = "{}",
              std::optional<int64_t> expires_at = std::nullopt, MemoryEngine* through = nullptr) {
    AtomInput atom;
    atom.kind = std::move(kind);
    atom.text = "text of " + atom.kind;
    atom.embedding = std::move(v);
    atom.payload = parse_json(payload);
    atom.expires_at = expires_at;
    auto id = remember(through ? *through : *engine_, "s", atom, {}, nullptr);
    EXPECT_TRUE(id) << outcome(id);
    return id ? *id : -1;
  }

  RegionHandle handle(MemoryEngine* through = nullptr) {
    auto h = (through ? *through : *engine_).resolve_region("s");
    EXPECT_TRUE(h) << outcome(h);
    return *h;
  }

  Result<SealedWindowResult, MemoryError> window(const Probe& probe, uint64_t size, MemoryEngine* through = nullptr) {
    MemoryEngine& e = through ? *through : *engine_;
    RegionHandle region = handle(&e);
    auto c = e.connect();
    EXPECT_TRUE(c);
    EngineLockGuard guard = e.lock_engine();
    SealedWindowRequest request;
    request.query = probe.query;
    request.kinds = probe.kinds;
    request.payload_filter = probe.filter ? &*probe.filter : nullptr;
    request.include_superseded = probe.include_superseded;
    request.counts_terms = probe.counts_terms;
    return sealed_window_candidates(e, region, request, **c, guard, size, CancelFlag());
  }
  // Candidate ids in recall's order.
  std::vector<int64_t> ids(const Probe& probe, uint64_t size = 1000) {
    auto r = window(probe, size);
    EXPECT_TRUE(r) << outcome(r);
    if (!r) return {};
    sort_sealed_candidates(r->candidates);
    std::vector<int64_t> out;
    for (const auto& c : r->candidates) out.push_back(c.id);
    return out;
  }

  Result<sql::AnnSegmentManifest, MemoryError> persist(MemoryEngine* through = nullptr) {
    MemoryEngine& e = through ? *through : *engine_;
    RegionHandle region = handle(&e);
    auto c = e.connect();
    EXPECT_TRUE(c);
    EngineLockGuard guard = e.lock_engine();
    return persist_ann_index_sealed(*db_, **c, region, guard, CancelFlag());
  }

  // The region's cache in this engine (null when empty); read without the
  // slot lock, so only between operations.
  const SealedRegionCache* cache(MemoryEngine* through = nullptr) {
    RegionHandle region = handle(through);
    return region_cache(*region.cache_slot);
  }
  void drop_cache(MemoryEngine* through = nullptr) { handle(through).cache_slot->take().reset(); }

  std::optional<AnnSegmentRecord> segment_record() {
    auto c = conn();
    auto r = read_annseg_record(*c, region_id_);
    EXPECT_TRUE(r) << outcome(r);
    return r ? *r : std::nullopt;
  }
  std::string atom_table() const {
    return "memory_atoms_d" + std::to_string(dim_) + "_" + std::string(metric_name(metric_)) + "_enc";
  }
  std::string segment_table() const { return annseg_table_name(region_id_, atom_table()); }
  core::SlotState slot_state(uint32_t slot) {
    return db_->read_atom_key_slot_map(std::vector<uint32_t>{slot}).value()[0].state;
  }

  std::shared_ptr<MemoryEngine> engine_;
  int64_t region_id_ = 0;
  uint16_t dim_ = 0;
  EmbeddingMetric metric_ = EmbeddingMetric::L2;
};

}  // namespace dz::mem::testing

// What opening a memory store gives, pinned on a seeded workload: the
// attached regions' highest atom ids, the counts of every kind, the nearest
// atoms a k=1 recall and an ANN top-10 return (ids and distance bits) with
// the index built from the rows and again loaded from its persisted
// segment, the segments themselves (the plaintext table's body digest and
// content fingerprint, the sealed segment's plaintext past its fingerprint,
// which hashes sealed bytes and so differs from run to run), and the same
// after atoms are appended past the persisted index. Plaintext regions share
// one atom table; every region has one large kind and many small ones, so
// each index has one large cell graph, many small ones and the links between
// them (both hold more points than the exact threshold, so each has a
// graph). The encrypted region also has forgotten atoms.
//
// The expected lines live in data/open_build_golden.txt; running the test
// with DZ_WRITE_GOLDEN=1 writes them from the code as it stands. Graph bytes
// depend on the distance kernels the CPU selects, so the file records them
// and the lines derived from a graph are compared only under the same ones.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/annseg/segment_format.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_fixture.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "vector/orvex/distance.hpp"
#include "hex_text.hpp"
#include "source_dir.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 8;
constexpr int64_t kCreatedAt = 1'700'000'000'000'000;  // one time for all: recency ties
constexpr int64_t kExpired = 1'000;
constexpr int64_t kFarFuture = 4'000'000'000'000'000;
constexpr int kSmallKinds = 120;

struct RegionPlan {
  const char* name;
  bool encrypted;
  int atoms;
};
const RegionPlan kRegions[] = {{"p1", false, 12'000}, {"p2", false, 9'000}, {"s", true, 21'000}};

using test_files::hex;

std::string kernels() {
  const orvex::CpuFeatures& f = orvex::cpu_features();
  return fmt::format("kernels sse3={} avx2={} fma={}", int(f.sse3), int(f.avx2), int(f.fma));
}

// A vector of the seeded stream: components in [-1, 1) from 24-bit integers.
std::vector<float> seeded_vector(std::mt19937_64& rng) {
  std::vector<float> v(kDim);
  for (float& x : v) x = static_cast<float>(static_cast<int64_t>(rng() >> 40) - (1 << 23)) / float(1 << 23);
  return v;
}

class OpenBuildGolden : public MemTest {
 protected:
  void fill(MemoryEngine& e, const RegionPlan& plan, std::mt19937_64& rng, int count, int first_index) {
    std::vector<AtomInput> batch;
    for (int i = 0; i < count; ++i) {
      AtomInput a;
      const uint64_t pick = rng();
      // A sixth of the atoms are notes, the rest spread over small kinds.
      a.kind = pick % 6 == 0 ? std::string("note") : fmt::format("k{}", (pick >> 8) % kSmallKinds);
      a.text = fmt::format("{} atom {}", plan.name, first_index + i);
      a.embedding = seeded_vector(rng);
      a.created_at = kCreatedAt;
      if (pick % 40 == 7) a.expires_at = kExpired;
      if (pick % 40 == 11) a.expires_at = kFarFuture;
      batch.push_back(std::move(a));
      if (batch.size() == 1000 || i + 1 == count) {
        auto ids = remember_batch(e, plan.name, batch);
        ASSERT_TRUE(ids) << outcome(ids);
        batch.clear();
      }
    }
  }

  void line(std::string text) { lines_.push_back(std::move(text)); }

  void attach_all(MemoryEngine& e) {
    for (const RegionPlan& r : kRegions) {
      auto id = e.attach_existing_region(r.name, E(kDim, M::Cosine, "golden"), CancelFlag(), false);
      ASSERT_TRUE(id) << outcome(id);
      auto handle = e.resolve_region(r.name);
      ASSERT_TRUE(handle) << outcome(handle);
      line(fmt::format("attach {} id={} max_atom_id={}", r.name, *id, handle->max_atom_id->load()));
    }
  }

  void counts(MemoryEngine& e, std::string_view stage) {
    for (const RegionPlan& r : kRegions) {
      for (const char* kind : {"note", "k0", "k57", "none"}) {
        auto n = api::count_atoms(e, r.name, kind);
        ASSERT_TRUE(n) << outcome(n);
        line(fmt::format("{} count {} {} {}", stage, r.name, kind, *n));
      }
    }
  }

  // k=1 recall by vector for the queries, and for the plaintext table SQL
  // ANN top-10s: in one large cell, in three small ones, and in all.
  void searches(MemoryEngine& e, std::string_view stage, const std::vector<std::vector<float>>& queries) {
    for (const RegionPlan& r : kRegions) {
      for (size_t q = 0; q < queries.size(); ++q) {
        RecallQuery query = RecallQuery::standard(std::nullopt, 1);
        query.embedding = queries[q];
        auto hits = recall(e, r.name, std::move(query));
        ASSERT_TRUE(hits) << outcome(hits);
        ASSERT_EQ(hits->size(), 1u);
        const AtomHit& h = hits->front();
        line(fmt::format("{} recall {} q{} id={} distance={:08x}", stage, r.name, q, h.id,
                         std::bit_cast<uint32_t>(h.distance.value_or(-1.0f))));
      }
    }
    auto c = conn();
    const char* const filters[] = {"region_id = 1 AND kind = 'note'", "region_id = 2 AND kind IN ('k0', 'k1', 'k2')",
                                   "region_id IN (1, 2)"};
    for (size_t q = 0; q < queries.size(); ++q) {
      std::vector<sql::Value> params{sql::Value::vector(queries[q])};
      auto top = c->query(fmt::format("SELECT id, embedding <=> $1 FROM memory_atoms_d8_cosine WHERE {} ORDER BY "
                                      "embedding <=> $1 LIMIT 10",
                                      filters[q % 3]),
                          params);
      ASSERT_TRUE(top) << top.error().display();
      std::string row = fmt::format("{} top10 q{}", stage, q);
      for (const sql::Row& hit : top->rows)
        row += fmt::format(" {}:{:016x}", hit[0].as_integer(), std::bit_cast<uint64_t>(hit[1].as_real()));
      line(row);
    }
  }

  void status(MemoryEngine& e, std::string_view stage) {
    for (const RegionPlan& r : kRegions) {
      auto s = api::ann_cache_status(e, r.name);
      ASSERT_TRUE(s) << outcome(s);
      if (!*s) {
        line(fmt::format("{} status {} none", stage, r.name));
        continue;
      }
      // A sealed segment's digest covers bytes sealed under a random key.
      const bool digest = (*s)->loaded && !r.encrypted;
      line(fmt::format("{} status {} loaded={} b3={}", stage, r.name, int((*s)->loaded),
                       digest ? hex((*s)->segment_b3) : std::string("-")));
    }
  }

  // The sealed segment of region `name`, opened with its key: the digest
  // of its plaintext past the fingerprint (configuration, kinds and index
  // body).
  std::string sealed_plaintext_digest(MemoryEngine& e, std::string_view name) {
    auto region = e.resolve_region(name);
    EXPECT_TRUE(region);
    auto c = conn();
    auto record = read_annseg_record(*c, region->region_id);
    EXPECT_TRUE(record && *record);
    const uint32_t slot_no = (*record)->slot;
    auto slots = db_->read_atom_key_slot_map(std::span(&slot_no, 1));
    EXPECT_TRUE(slots);
    std::vector<uint8_t> bytes;
    txn::ReadTxn read = db_->begin_read();
    const std::string table = annseg_table_name(region->region_id, region->atom_table);
    auto count = read.table_get(table, annseg_count_key());
    EXPECT_TRUE(count && *count);
    const uint32_t chunks = load_u32((**count).data());
    for (uint32_t i = 1; i <= chunks; ++i) {
      auto chunk = read.table_get(table, annseg_chunk_key(i));
      EXPECT_TRUE(chunk && *chunk);
      bytes.insert(bytes.end(), (**chunk).begin(), (**chunk).end());
    }
    auto key = storage::unwrap_key32(*region->atom_wrap_key, slots->front().wrapped_key);
    EXPECT_TRUE(key);
    auto plain = storage::decrypt_payload(storage::derive_region_content_keys(*key), (*record)->id, bytes);
    EXPECT_TRUE(plain);
    EXPECT_TRUE(plain && plain->size() > 32);
    return hex(Blake3().update(std::span<const uint8_t>(*plain).subspan(32)).finalize());
  }

  // Graph-derived lines (hits, digests) count only under the kernels the
  // golden file was written with.
  static bool graph_line(const std::string& l) {
    return l.find(" recall ") != std::string::npos || l.find(" top10 ") != std::string::npos ||
           l.find(" b3=") != std::string::npos || l.find("sealed-plaintext") != std::string::npos;
  }

  std::vector<std::string> lines_;
};

TEST_F(OpenBuildGolden, OpenCountRecallAndSegmentsStayAsPinned) {
  std::mt19937_64 rng(20261215);
  {
    auto e = engine();
    for (const RegionPlan& r : kRegions) {
      auto id = r.encrypted ? e->create_encrypted_region(r.name, E(kDim, M::Cosine, "golden"))
                            : e->create_region(r.name, E(kDim, M::Cosine, "golden"));
      ASSERT_TRUE(id) << outcome(id);
    }
    for (const RegionPlan& r : kRegions) fill(*e, r, rng, r.atoms, 0);
    // Forgotten sealed atoms leave rows whose keys are gone until the rows go.
    std::vector<int64_t> forgotten;
    for (int64_t id = 40'000; id < 40'100; id += 7) forgotten.push_back(id);
    auto receipt = forget(*e, "s", forgotten, false);
    ASSERT_TRUE(receipt) << outcome(receipt);
  }
  std::vector<std::vector<float>> queries;
  for (int q = 0; q < 3; ++q) queries.push_back(seeded_vector(rng));

  // A fresh open: indexes built from the rows (the writer's close persisted
  // them, and they are dropped first).
  {
    auto e = engine();
    for (const RegionPlan& r : kRegions) {
      ASSERT_TRUE(e->attach_existing_region(r.name, E(kDim, M::Cosine, "golden"), CancelFlag(), false));
      drop_persisted_index(*e, r.name);
    }
  }
  reopen();
  {
    auto e = engine();
    attach_all(*e);
    counts(*e, "open");
    searches(*e, "open", queries);
    status(*e, "open");
    auto plain = api::persist_ann_index(*e, "p1");
    ASSERT_TRUE(plain) << outcome(plain);
    line(fmt::format("persist p1 n={} chunks={} b3={} fp={}", plain->n, plain->chunk_count, hex(plain->segment_b3),
                     hex(plain->content_fingerprint)));
    auto sealed = api::persist_ann_index(*e, "s");
    ASSERT_TRUE(sealed) << outcome(sealed);
    line(fmt::format("persist s n={} chunks={}", sealed->n, sealed->chunk_count));
    line("sealed-plaintext s " + sealed_plaintext_digest(*e, "s"));
  }

  // Opened again: the persisted segments serve the first searches.
  reopen();
  {
    auto e = engine();
    attach_all(*e);
    counts(*e, "loaded");
    searches(*e, "loaded", queries);
    status(*e, "loaded");
    // Atoms appended past the indexed ones are found by the exact tail.
    std::mt19937_64 more(77);
    for (const RegionPlan& r : kRegions) fill(*e, r, more, 30, r.atoms);
    std::vector<std::vector<float>> near;
    std::mt19937_64 again(77);
    for (int i = 0; i < 30; ++i) {
      (void)again();
      near.push_back(seeded_vector(again));
    }
    attach_all(*e);
    counts(*e, "appended");
    searches(*e, "appended", {near[0], near[29], queries[0]});
  }

  const auto path = dz::test_files::source_dir(__FILE__) / "data" / "open_build_golden.txt";
  if (std::getenv("DZ_WRITE_GOLDEN") != nullptr) {
    std::ofstream out(path);
    out << kernels() << "\n";
    for (const std::string& l : lines_) out << l << "\n";
    GTEST_SKIP() << "wrote " << path;
  }
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  std::string first;
  ASSERT_TRUE(std::getline(in, first));
  const bool same_kernels = first == kernels();
  std::vector<std::string> expected;
  for (std::string l; std::getline(in, l);) expected.push_back(l);
  ASSERT_EQ(lines_.size(), expected.size());
  size_t compared = 0;
  for (size_t i = 0; i < expected.size(); ++i) {
    if (!same_kernels && graph_line(expected[i])) continue;
    EXPECT_EQ(lines_[i], expected[i]) << "line " << i + 2;
    ++compared;
  }
  if (!same_kernels) std::printf("golden written under '%s'; graph lines skipped here\n", first.c_str());
  EXPECT_GT(compared, 0u);
}

}  // namespace
}  // namespace dz::mem::testing

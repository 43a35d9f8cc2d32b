// Persisting an encrypted region's sealed ANN segment and loading it back:
// the stored form, the replacement of an older segment, and every refusal
// of a segment that no longer describes the region (after which the window
// rebuilds from the rows and the segment is invalidated).
#include <gtest/gtest.h>

#include <random>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "mem/annseg/segment_format.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "sealed_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

class AnnsegPersist : public SealedTest {
 protected:
  void SetUp() override {
    SealedTest::SetUp();
    open_region(4, M::L2);
  }
  void TearDown() override {
    set_annseg_seal_hook_for_testing(nullptr);
    SealedTest::TearDown();
  }
  // n atoms on a small grid with three kinds.
  std::vector<int64_t> fill(int n) {
    std::vector<int64_t> out;
    const char* kinds[] = {"note", "fact", "todo"};
    for (int i = 0; i < n; ++i)
      out.push_back(add({float(i % 5), float(i / 5), float(i % 3), 1.0f}, kinds[i % 3],
                        "{\"i\": " + std::to_string(i) + "}"));
    return out;
  }
  std::optional<std::vector<uint8_t>> raw(std::span<const uint8_t> key) {
    txn::ReadTxn read = db_->begin_read();
    auto got = read.table_get(segment_table(), key);
    if (!got || !*got) return std::nullopt;
    return **got;
  }
  void put(std::span<const uint8_t> key, std::vector<uint8_t> value) {
    auto w = db_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->table_insert(segment_table(), key, value));
    ASSERT_TRUE(std::move(*w).commit());
  }
  void erase(std::span<const uint8_t> key) {
    auto w = db_->begin_write();
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->table_delete(segment_table(), key));
    ASSERT_TRUE(std::move(*w).commit());
  }
  bool segment_table_exists() {
    auto names = db_->table_names().value();
    return std::find(names.begin(), names.end(), segment_table()) != names.end();
  }
  // The window from an empty holder; the reason the segment was refused.
  std::optional<std::string> reload_refusal(const Probe& probe, std::vector<int64_t>* got = nullptr) {
    drop_cache();
    std::vector<int64_t> r = ids(probe);
    if (got) *got = r;
    const SealedRegionCache* held = cache();
    EXPECT_NE(held, nullptr);
    return held ? held->refusal : std::nullopt;
  }
};

TEST_F(AnnsegPersist, StoredChunksAuthenticateAndAFreshEngineLoadsThem) {
  fill(40);
  const Probe probe{{1, 1, 1, 1}};
  const std::vector<int64_t> rebuilt = ids(probe);
  auto manifest = persist();
  ASSERT_TRUE(manifest) << outcome(manifest);
  EXPECT_EQ(manifest->n, 40u);
  EXPECT_EQ(manifest->chunk_count, 1u);
  EXPECT_EQ(manifest->dim, 4);
  EXPECT_EQ(manifest->metric_tag, 0);
  auto count = raw(annseg_count_key());
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, (std::vector<uint8_t>{1, 0, 0, 0}));
  auto chunk = raw(annseg_chunk_key(1));
  ASSERT_TRUE(chunk);
  EXPECT_EQ(blake3(*chunk), manifest->segment_b3);
  auto record = segment_record();
  ASSERT_TRUE(record);
  EXPECT_EQ(slot_state(record->slot), core::SlotState::Live);

  reopen_all();
  EXPECT_EQ(ids(probe), rebuilt);
  const SealedRegionCache* held = cache();
  ASSERT_NE(held, nullptr);
  ASSERT_TRUE(held->segment_digest);
  EXPECT_EQ(*held->segment_digest, manifest->segment_b3);
  EXPECT_FALSE(held->refusal);
  EXPECT_EQ(held->store->atoms.size(), 40u);
  EXPECT_EQ(held->kind_codes.at("note"), 0u);
  EXPECT_EQ(held->kind_codes.at("fact"), 1u);
  EXPECT_EQ(held->kind_codes.at("todo"), 2u);
  // The loaded index answers kinds and filters like the rebuilt one.
  EXPECT_EQ(ids({{1, 1, 1, 1}, {"fact"}}).size(), 13u);
}

TEST_F(AnnsegPersist, PersistingTwiceErasesTheFirstKey) {
  fill(10);
  ASSERT_TRUE(persist());
  const AnnSegmentRecord first = *segment_record();
  add({9, 9, 9, 9});
  auto second = persist();
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(second->n, 11u);
  const AnnSegmentRecord now = *segment_record();
  // The first key is gone: its slot was tombstoned before the new key was
  // stored (the store may hand the slot out again at a later generation).
  const core::SlotRecord old_slot = db_->read_atom_key_slot_map(std::vector<uint32_t>{first.slot}).value()[0];
  EXPECT_FALSE(old_slot.state == core::SlotState::Live && old_slot.owner == uint64_t(first.id) &&
               old_slot.generation == uint64_t(first.gen));
  if (now.slot == first.slot) EXPECT_GT(now.gen, first.gen);
  EXPECT_EQ(slot_state(now.slot), core::SlotState::Live);
  EXPECT_GT(now.id, first.id);
  reopen_all();
  EXPECT_EQ(ids({{9, 9, 9, 9}}).size(), 11u);
  EXPECT_FALSE(cache()->refusal);
  EXPECT_TRUE(cache()->segment_digest);
}

TEST_F(AnnsegPersist, NothingToPersistLeavesTheSegmentInPlace) {
  EXPECT_EQ(outcome(persist()), "nothing to persist: the sealed region has no live atoms");
  EXPECT_FALSE(segment_record());
  const std::vector<int64_t> atoms = fill(3);
  ASSERT_TRUE(persist());
  const AnnSegmentRecord kept = *segment_record();
  {
    auto c = conn();
    auto bindings = read_key_bindings_for_ids(*c, region_id_, atom_table(), "1,2,3,4,5,6,7,8,9").value();
    std::vector<core::KeyBinding> keys;
    for (const auto& b : bindings) keys.push_back(core::KeyBinding{b.atom_id, b.key_slot, int64_t(b.key_gen)});
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->tombstone_atom_keys(ctx, keys));
  }
  EXPECT_EQ(outcome(persist()), "nothing to persist: the sealed region has no live atoms");
  EXPECT_EQ(segment_record(), kept);
  EXPECT_EQ(slot_state(kept.slot), core::SlotState::Live);
}

TEST_F(AnnsegPersist, ChunksOfOneMebibyte) {
  struct Case {
    size_t length;
    uint32_t chunks;
    size_t last;
  };
  for (const Case& c : std::vector<Case>{{1048576, 1, 1048576}, {1048577, 2, 1}, {1, 1, 1}, {3 * 1048576 + 5, 4, 5}}) {
    std::vector<uint8_t> blob(c.length);
    std::mt19937 rng(static_cast<uint32_t>(c.length));
    for (auto& b : blob) b = static_cast<uint8_t>(rng());
    ASSERT_EQ(outcome(write_annseg_table(*db_, segment_table(), blob)), "ok");
    EXPECT_EQ(annseg_chunk_count(c.length), c.chunks);
    auto count = raw(annseg_count_key());
    ASSERT_TRUE(count);
    EXPECT_EQ(load_u32(count->data()), c.chunks);
    std::vector<uint8_t> joined;
    for (uint32_t i = 1; i <= c.chunks; ++i) {
      auto chunk = raw(annseg_chunk_key(i));
      ASSERT_TRUE(chunk) << i;
      if (i == c.chunks) EXPECT_EQ(chunk->size(), c.last);
      joined.insert(joined.end(), chunk->begin(), chunk->end());
    }
    EXPECT_EQ(joined, blob);
    EXPECT_FALSE(raw(annseg_chunk_key(c.chunks + 1)));  // a longer earlier blob left nothing behind
  }
  EXPECT_EQ(annseg_chunk_key(1), (std::array<uint8_t, 4>{0, 0, 0, 1}));
  EXPECT_EQ(annseg_chunk_key(258), (std::array<uint8_t, 4>{0, 0, 1, 2}));
}

// Each damage of the stored segment is refused with its reason; the window
// still answers from the rows and the segment is gone afterwards.
TEST_F(AnnsegPersist, DamagedSegmentsAreRefusedAndRebuiltFromTheRows) {
  fill(20);
  const Probe probe{{0, 0, 0, 0}};
  const std::vector<int64_t> expected = ids(probe);
  auto le32 = [](uint32_t v) {
    std::vector<uint8_t> b(4);
    store_u32(b.data(), v);
    return b;
  };
  struct Case {
    std::string name;
    std::function<void()> damage;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"count 0", [&] { put(annseg_count_key(), le32(0)); }, "chunk count implausible"},
      {"count 65537", [&] { put(annseg_count_key(), le32(65537)); }, "chunk count implausible"},
      {"count 65536", [&] { put(annseg_count_key(), le32(65536)); }, "chunk missing"},
      {"count 3 bytes", [&] { put(annseg_count_key(), {1, 0, 0}); }, "chunk count malformed"},
      {"count 5 bytes", [&] { put(annseg_count_key(), {1, 0, 0, 0, 0}); }, "chunk count malformed"},
      {"no count", [&] { erase(annseg_count_key()); }, "chunk count row missing"},
      {"no table", [&] { ASSERT_EQ(outcome(drop_annseg_table(*db_, segment_table())), "ok"); },
       "chunk count row missing"},
      {"no chunk", [&] { erase(annseg_chunk_key(1)); }, "chunk missing"},
      {"flipped bit",
       [&] {
         std::vector<uint8_t> chunk = *raw(annseg_chunk_key(1));
         chunk[chunk.size() / 2] ^= 0x10;
         put(annseg_chunk_key(1), chunk);
       },
       "authenticated decryption failed"},
      {"atom added",
       [&] { add({50, 50, 50, 50}); },
       "stale: unknown=true fp_match=false filled=20/20"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist());
    const AnnSegmentRecord record = *segment_record();
    c.damage();
    ::testing::internal::CaptureStderr();
    std::vector<int64_t> got;
    EXPECT_EQ(reload_refusal(probe, &got), c.reason);
    const std::string err = ::testing::internal::GetCapturedStderr();
    if (c.reason == "authenticated decryption failed") {
      EXPECT_EQ(err, "vantrel-mem: sealed ANN segment for region " + std::to_string(region_id_) +
                         " failed authenticated decryption (corrupt); rebuilding from scan\n");
    } else {
      EXPECT_EQ(err, "");
    }
    if (c.name != "atom added") EXPECT_EQ(got, expected);
    EXPECT_FALSE(segment_record());
    EXPECT_FALSE(segment_table_exists());
    EXPECT_EQ(slot_state(record.slot), core::SlotState::Tombstone);
  }
}

TEST_F(AnnsegPersist, RowsDeletedBehindTheEngineOrAnErasedSegmentKeyMakeItStale) {
  fill(12);
  ASSERT_TRUE(persist());
  ASSERT_EQ(run("DELETE FROM " + atom_table() + " WHERE id = 5"), "ok");
  EXPECT_EQ(reload_refusal({{0, 0, 0, 0}}), "stale: unknown=false fp_match=false filled=11/12");

  ASSERT_TRUE(persist());
  const AnnSegmentRecord record = *segment_record();
  {
    EngineLockGuard guard = engine_->lock_engine();
    core::CallerContext ctx = guard.context();
    ASSERT_TRUE(db_->key_stores().tombstone_atom_key(ctx, core::KeyBinding{record.id, record.slot, record.gen}));
  }
  EXPECT_EQ(reload_refusal({{0, 0, 0, 0}}),
            "slot mismatch: state=Tombstone owner=0 (want " +
                std::to_string(record.id) + ") gen=" + std::to_string(record.gen + 1) + " (want " +
                std::to_string(record.gen) + ")");
}

// A row that fails to open fails the load with that row's own error, the one
// a window with no segment gets from the rebuild, whether the segment holds
// the row or the row came after it (which makes the segment stale first),
// and whether or not the window counts the texts' words.
TEST_F(AnnsegPersist, ARowThatFailsToOpenFailsTheWindowAsTheRebuildDoes) {
  const std::vector<int64_t> held = fill(30);
  struct Case {
    std::string name;
    bool added_after;
    bool counts_terms;
  };
  const std::vector<Case> cases = {{"held by the segment", false, false},
                                   {"held by the segment, words counted", false, true},
                                   {"added after the segment", true, false},
                                   {"added after the segment, words counted", true, true}};
  auto sealed_of = [&](int64_t id) {
    const std::array<sql::Value, 1> params{sql::Value::integer(id)};
    auto r = conn()->query("SELECT sealed FROM " + atom_table() + " WHERE id = $1", params);
    EXPECT_TRUE(r && r->rows.size() == 1);
    const auto bytes = r->rows[0][0].as_bytes();
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
  };
  auto set_sealed = [&](int64_t id, const std::vector<uint8_t>& sealed) {
    const std::array<sql::Value, 2> params{sql::Value::blob(sealed), sql::Value::integer(id)};
    auto r = conn()->query("UPDATE " + atom_table() + " SET sealed = $1 WHERE id = $2", params);
    ASSERT_TRUE(r) << r.error().display();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(persist());
    const int64_t victim = c.added_after ? add({7, 7, 7, 7}) : held[17];
    const std::vector<uint8_t> original = sealed_of(victim);
    std::vector<uint8_t> damaged = original;
    damaged[damaged.size() / 2] ^= 0x01;
    set_sealed(victim, damaged);
    const Probe probe{{1, 1, 1, 1}, {}, std::nullopt, false, c.counts_terms};
    drop_cache();
    auto loaded = window(probe, 1000);
    drop_persisted_index(*engine_, "s");
    drop_cache();
    auto rebuilt = window(probe, 1000);
    ASSERT_FALSE(rebuilt);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().display(), rebuilt.error().display());
    set_sealed(victim, original);
    drop_cache();
    EXPECT_TRUE(window(probe, 1000));
  }
}

TEST_F(AnnsegPersist, AFailedWriteLeavesNoSegmentAndNoLiveKey) {
  fill(6);
  ASSERT_TRUE(persist());
  const AnnSegmentRecord old = *segment_record();
  set_annseg_seal_hook_for_testing([]() -> Result<void, MemoryError> {
    return fail(MemoryError::invalid_data("disk full"));
  });
  EXPECT_EQ(outcome(persist()), "disk full");
  set_annseg_seal_hook_for_testing(nullptr);
  EXPECT_FALSE(segment_record());
  EXPECT_FALSE(segment_table_exists());
  EXPECT_EQ(slot_state(old.slot), core::SlotState::Tombstone);
  // Every live slot belongs to an atom row: the new segment key was erased.
  std::vector<uint32_t> slots(64);
  for (uint32_t i = 0; i < slots.size(); ++i) slots[i] = i;
  auto map = db_->read_atom_key_slot_map(slots);
  ASSERT_TRUE(map);
  int live = 0;
  for (const auto& s : *map) {
    if (s.state != core::SlotState::Live) continue;
    ++live;
    EXPECT_EQ(rows("SELECT count(*) FROM " + atom_table() + " WHERE id = " + std::to_string(s.owner)), "1");
  }
  EXPECT_EQ(live, 6);
  EXPECT_EQ(ids({{0, 0, 0, 0}}).size(), 6u);
}

TEST(AnnsegFormat, PlaintextRoundTripAndRefusals) {
  std::vector<vector::AnnBuildRow> rows;
  for (uint64_t i = 0; i < 6; ++i) {
    vector::AnnBuildRow row;
    row.vector = orvex::ZeroizedFloats(std::vector<float>{float(i), 1.0f});
    row.row_id = i + 3;
    row.attributes = {static_cast<uint32_t>(i % 2)};
    rows.push_back(std::move(row));
  }
  auto index = vector::AnnIndex::build(std::move(rows), 1, 0, 2).value();
  auto body = vector::encode_ann_segment(index, nullptr).value();
  std::array<uint8_t, 32> fp{}, cfg{};
  fp[0] = 1;
  cfg[31] = 2;
  std::map<std::string, uint32_t, std::less<>> kinds{{"zeta", 0}, {"alpha", 1}};
  auto plain = encode_segment_plaintext(fp, cfg, kinds, body.span(), nullptr).value();
  // The entries follow the codes, not the texts: "zeta" (0) before "alpha" (1).
  EXPECT_EQ(load_u32(plain.data() + 64), 2u);
  EXPECT_EQ(load_u32(plain.data() + 68), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(plain.data() + 72), 4), "zeta");
  auto decoded = decode_segment_plaintext(plain.span(), nullptr);
  ASSERT_TRUE(decoded);
  ASSERT_TRUE(*decoded);
  EXPECT_EQ((*decoded)->fingerprint, fp);
  EXPECT_EQ((*decoded)->config_hash, cfg);
  EXPECT_EQ((*decoded)->kind_codes, kinds);
  EXPECT_EQ((*decoded)->parts.point_count, 6u);

  auto refused = [&](std::vector<uint8_t> bytes) {
    auto r = decode_segment_plaintext(bytes, nullptr);
    return r && !*r;
  };
  std::vector<uint8_t> whole(plain.begin(), plain.end());
  EXPECT_TRUE(refused(std::vector<uint8_t>(whole.begin(), whole.begin() + 67)));
  auto with = [&](size_t at, uint32_t v) {
    std::vector<uint8_t> b = whole;
    store_u32(b.data() + at, v);
    return b;
  };
  EXPECT_TRUE(refused(with(64, 0)));                      // no kinds
  EXPECT_TRUE(refused(with(64, 1u << 30)));               // more kinds than bytes
  EXPECT_TRUE(refused(with(68 + 4 + 4, 1)));              // first code is not 0
  EXPECT_TRUE(refused(with(68, 1u << 31)));               // text runs past the end
  std::vector<uint8_t> bad_utf8 = whole;
  bad_utf8[72] = 0xFF;
  EXPECT_TRUE(refused(bad_utf8));
  // One kind only: attribute value 1 is out of the dictionary's range.
  std::map<std::string, uint32_t, std::less<>> one{{"only", 0}};
  auto narrow = encode_segment_plaintext(fp, cfg, one, body.span(), nullptr).value();
  EXPECT_TRUE(refused(std::vector<uint8_t>(narrow.begin(), narrow.end())));
  // A damaged body is a segment error, not a plain refusal.
  std::vector<uint8_t> broken = whole;
  broken.back() ^= 1;
  auto r = decode_segment_plaintext(broken, nullptr);
  EXPECT_FALSE(r);
}

TEST(AnnsegFormat, SegmentErrorsAsMemoryErrors) {
  EXPECT_TRUE(ann_segment_error(vector::AnnSegmentFailure::interrupted()).is(MemoryErrorKind::Storage));
  EXPECT_EQ(ann_segment_error(vector::AnnSegmentFailure::out_of_memory("vectors")).display(),
            "ANN segment allocation failed in vectors");
  EXPECT_EQ(ann_segment_error(vector::AnnSegmentFailure::of({vector::AnnSegmentError::Kind::Truncated})).display()
                .rfind("ANN segment operation failed: ", 0),
            0u);
}

class AnnsegRecord : public SealedTest {
 protected:
  void SetUp() override {
    SealedTest::SetUp();
    open_region(4, M::L2);
  }
};

TEST_F(AnnsegRecord, WriteReplacesAllThreeOrNothing) {
  auto c = conn();
  ASSERT_EQ(outcome(write_annseg_record(*c, region_id_, 7, 3, 900)), "ok");
  EXPECT_EQ(segment_record(), (AnnSegmentRecord{7, 3, 900}));
  ASSERT_EQ(outcome(write_annseg_record(*c, region_id_, 4294967295u, 0, 901)), "ok");
  EXPECT_EQ(segment_record(), (AnnSegmentRecord{4294967295u, 0, 901}));
  EXPECT_EQ(outcome(write_annseg_record(*c, region_id_, 1, uint64_t{1} << 63, 5)),
            "sealed ANN key generation 9223372036854775808 cannot be represented in SQL metadata");
  EXPECT_EQ(outcome(write_annseg_record(*c, region_id_, 1, 1, UINT64_MAX)),
            "sealed ANN id 18446744073709551615 is out of range");
  EXPECT_EQ(segment_record(), (AnnSegmentRecord{4294967295u, 0, 901}));
  ASSERT_EQ(outcome(write_annseg_table(*db_, segment_table(), std::vector<uint8_t>(10, 1))), "ok");
  ASSERT_EQ(outcome(discard_annseg(*db_, *c, region_id_, segment_table())), "ok");
  EXPECT_FALSE(segment_record());
  EXPECT_EQ(outcome(discard_annseg(*db_, *c, region_id_, segment_table())), "ok");
}

}  // namespace
}  // namespace dz::mem::testing

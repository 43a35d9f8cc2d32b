// Values read straight into a caller's buffer must be the values
// `ReadTxn::table_get` returns, with the same errors and the same budget
// charges, whatever the mix of inline values and long chains: pieces of one
// object written in one go (consecutive chains, whose read-ahead window
// carries over) and pieces scattered among others. Reading consecutive
// chains reads no frame the plain reads do not.
#include <gtest/gtest.h>

#include <random>

#include "damage.hpp"
#include "fixture.hpp"
#include "storage/buffer/pool.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/snapshot_value_reader.hpp"

namespace dz::txn::test {
namespace {

constexpr size_t kCache = 16;

std::shared_ptr<ReadBudget> unlimited_budget() {
  auto budget = std::make_shared<ReadBudget>();
  budget->remaining = 1ull << 40;
  budget->per_value_limit = 1ull << 40;
  return budget;
}

struct Outcome {
  std::string bytes;  // every value one after another, or the first error's text
  uint64_t frames = 0;
  uint64_t charged = 0;
};

// Every value of keys 1..keys one way, one after another, or the first
// error's text.
using ReadAll = std::string (*)(ReadTxn& snap, uint64_t keys);

std::string by_table_get(ReadTxn& snap, uint64_t keys) {
  std::string bytes;
  for (uint64_t k = 1; k <= keys; ++k) {
    auto v = snap.table_get("t", be64(k));
    if (!v) return "error: " + v.error().display();
    if (*v) bytes.append((*v)->begin(), (*v)->end());
  }
  return bytes;
}

std::string by_reader(ReadTxn& snap, uint64_t keys) {
  SnapshotValueReader reader(snap);
  std::vector<uint8_t> buffer;
  for (uint64_t k = 1; k <= keys; ++k) {
    auto v = reader.locate("t", be64(k));
    if (v && *v) {
      const size_t at = buffer.size();
      buffer.resize(at + (*v)->size());
      auto read = reader.read_into(**v, std::span<uint8_t>(buffer.data() + at, (*v)->size()));
      if (!read) v = fail(read.error());
    }
    if (!v) return "error: " + v.error().display();
  }
  return std::string(buffer.begin(), buffer.end());
}

// What `read` returns on a fresh snapshot of the image with an unlimited
// budget, with the frames it read and the budget it was charged.
Outcome measured(const std::vector<uint8_t>& image, uint64_t keys, ReadAll read) {
  auto db = Db::open(image, SyncMode::Off, kCache);
  EXPECT_TRUE(db.has_value());
  ReadTxn snap = db->mgr->begin_read();
  auto budget = unlimited_budget();
  snap.set_budget(budget);
  Outcome out;
  const uint64_t start = storage::BufferPool::frames_read();
  out.bytes = read(snap, keys);
  out.frames = storage::BufferPool::frames_read() - start;
  out.charged = (1ull << 40) - budget->remaining.load();
  return out;
}

TEST(SnapshotValueReader, ReadsWhatTableGetReads) {
  std::mt19937_64 rng(36);
  // Keys 1..24: inline values, short chains and chains of dozens of pages,
  // all written in one commit (their chains lie one after another); key 7
  // absent. Then some values rewritten over freed pages, so that their
  // chains jump.
  constexpr uint64_t kKeys = 24;
  Db db = Db::create(SyncMode::Off, kCache);
  std::vector<size_t> sizes;
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 1; k <= kKeys; ++k) {
      const size_t size = k % 5 == 0 ? 1 + rng() % 1'500 : k % 3 == 0 ? 30'000 + rng() % 30'000 : 150'000 + rng() % 300'000;
      if (k != 7) ASSERT_TRUE(w.table_insert("t", be64(k), pattern(size, k)).has_value());
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const std::vector<uint8_t> straight = db.io->image();
  for (int round = 0; round < 3; ++round) {
    WriteTxn w = db.write();
    if (round == 0) ASSERT_TRUE(w.table_delete("t", be64(2)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(1000 + round), bytes_of("x")).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  {
    WriteTxn w = db.write();
    ASSERT_TRUE(w.table_insert("t", be64(2), pattern(200'000, 99)).has_value());
    ASSERT_TRUE(w.table_insert("t", be64(4), pattern(90'000, 98)).has_value());
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  const std::vector<uint8_t> scattered = db.io->image();

  for (const auto* image : {&straight, &scattered}) {
    SCOPED_TRACE(image == &straight ? "straight" : "scattered");
    for (const bool ahead : {true, false}) {
      FrameReadAhead::set_enabled(ahead);
      const Outcome plain = measured(*image, kKeys, by_table_get);
      const Outcome read = measured(*image, kKeys, by_reader);
      FrameReadAhead::set_enabled(true);
      ASSERT_EQ(plain.bytes.rfind("error: ", 0), std::string::npos);
      EXPECT_EQ(read.bytes, plain.bytes);
      EXPECT_EQ(read.charged, plain.charged);
      // Chains that follow one another read nothing more; a chain whose
      // links leave the carried guess costs at most the window guessed.
      EXPECT_LE(read.frames, plain.frames + (image == &straight ? 0 : 64));
    }
    // A damaged page in a chain fails both ways with the same error.
    for (const PageId victim : {PageId(40), PageId(120)}) {
      for (const bool keep_checksum : {true, false}) {
        Db damaged = *Db::open(*image, SyncMode::Off, kCache);
        patch_page(damaged, victim, [](storage::BodyMut b) { b[100] ^= 0x5a; }, keep_checksum);
        const std::vector<uint8_t> bad = damaged.io->image();
        const Outcome plain = measured(bad, kKeys, by_table_get);
        const Outcome read = measured(bad, kKeys, by_reader);
        EXPECT_EQ(plain.bytes.rfind("error: ", 0), 0u) << "page " << victim;
        EXPECT_EQ(read.bytes, plain.bytes);
      }
    }
  }
}

}  // namespace
}  // namespace dz::txn::test

// What opening an encrypted region makes of a damaged file: a live key no
// row names, rows whose key slot is gone, a tampered blob, a tampered copy
// of a live or a tombstoned key slot, a tampered page. Each case records the
// engine open's outcome, the count, the first recall, the rows left, which
// key slot copies the open rewrote and the damaged slot's state afterwards.
// Every case runs twice: on a fresh handle, where the engine open is the
// first to open the atom key store, and with the store opened before it;
// both must end the same.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <optional>
#include <random>

#include <fmt/format.h>

#include "core/store_record.hpp"
#include "mem/api/memory_api.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/forget.hpp"
#include "mem_builder.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 8;
constexpr int kAtoms = 40;
constexpr std::string_view kTable = "memory_atoms_d8_cosine_enc";
// Positions among the remembered atoms.
constexpr int kForgotten = 5;  // forgotten before any damage: its slot is a tombstone
constexpr int kVictim = 11;    // the atom most cases damage

std::vector<uint8_t> file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void overwrite(const std::string& path, uint64_t offset, size_t n) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekp(static_cast<std::streamoff>(offset));
  const std::vector<char> junk(n, static_cast<char>(0xAB));
  f.write(junk.data(), static_cast<std::streamsize>(junk.size()));
}

void flip(const std::string& path, uint64_t offset) {
  std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
  ASSERT_TRUE(f);
  f.seekg(static_cast<std::streamoff>(offset));
  char c = 0;
  f.read(&c, 1);
  f.seekp(static_cast<std::streamoff>(offset));
  c = static_cast<char>(c ^ 0x5A);
  f.write(&c, 1);
}

// The slot copies whose bytes differ, as "<slot>a" (copy 0) or "<slot>b".
std::string changed_copies(const std::vector<uint8_t>& before, const std::vector<uint8_t>& after) {
  if (before.size() != after.size()) return fmt::format("length {} -> {}", before.size(), after.size());
  std::string out;
  for (uint64_t at = core::kStoreHeaderArea; at + core::kStoreBlockSize <= before.size(); at += core::kStoreBlockSize) {
    if (!std::equal(before.begin() + at, before.begin() + at + core::kStoreBlockSize, after.begin() + at)) {
      const uint64_t block = (at - core::kStoreHeaderArea) / core::kStoreBlockSize;
      out += fmt::format("{}{}{}", out.empty() ? "" : ",", block / 2, block % 2 ? "b" : "a");
    }
  }
  return out.empty() ? "none" : out;
}

std::string state_name(core::SlotState s) {
  switch (s) {
    case core::SlotState::Live: return "live";
    case core::SlotState::Tombstone: return "tombstone";
    default: return "free";
  }
}

// Public, for the damage table's functions.
class SealedOpenDamage : public MemTest {
 public:
  using MemTest::db_;
  using MemTest::path_;
  using MemTest::conn;
  std::string atom_store() const { return path_ + ".vantrel-atomkeys"; }
  // A new database in its own file.
  void fresh(const std::string& name) {
    db_.reset();
    path_ = (dir_ / name).string();
    auto h = builder(true).create();
    ASSERT_TRUE(h) << h.error().display();
    db_ = *h;
  }
  int64_t query_int(const std::string& sql) {
    auto c = conn();
    auto r = c->query(sql, {});
    EXPECT_TRUE(r && r->rows.size() == 1) << sql;
    return r && r->rows.size() == 1 ? r->rows[0][0].as_integer() : -1;
  }
  uint32_t slot_of(int64_t id) {
    return static_cast<uint32_t>(query_int(fmt::format("SELECT key_slot FROM {} WHERE id = {}", kTable, id)));
  }
  uint32_t forgotten_slot_ = 0;
  void set(const std::string& assignment, int64_t id) {
    ASSERT_EQ(run(fmt::format("UPDATE {} SET {} WHERE id = {}", kTable, assignment, id)), "ok");
  }
  // The region "s" with kAtoms notes of seeded vectors, one of them forgotten.
  std::vector<int64_t> fill() {
    auto e = engine();
    EXPECT_TRUE(e->create_encrypted_region("s", E(kDim, M::Cosine, "damage")));
    std::mt19937_64 rng(77);
    std::normal_distribution<float> g;
    std::vector<AtomInput> batch;
    for (int i = 0; i < kAtoms; ++i) {
      AtomInput a;
      a.kind = "note";
      a.text = fmt::format("atom {}", i);
      std::vector<float> v(kDim);
      for (float& x : v) x = g(rng);
      a.embedding = std::move(v);
      batch.push_back(std::move(a));
    }
    auto ids = remember_batch(*e, "s", batch);
    EXPECT_TRUE(ids) << outcome(ids);
    if (!ids) return {};
    const int64_t gone = (*ids)[kForgotten];
    forgotten_slot_ = slot_of(gone);
    auto forgotten = forget(*e, "s", std::span(&gone, 1), false);
    EXPECT_TRUE(forgotten) << outcome(forgotten);
    return *ids;
  }
  // Opens the damaged files (the atom key store first when asked) and
  // describes what the open, a count and a first recall give.
  std::string open_outcome(bool store_open_first, int64_t first_id, std::optional<uint32_t> slot,
                           const std::vector<uint8_t>& store_before) {
    auto h = builder(true).open();
    if (!h) return "database open: " + h.error().display();
    db_ = *h;
    // A store that fails to open here fails the engine open the same way.
    if (store_open_first) (void)db_->key_stores().lock_atom_store().open(false);
    std::string out;
    {
      auto e = MemoryEngine::open(db_);
      out = "open: " + outcome(e);
      if (!e) return out;
      auto attached = (*e)->attach_existing_region("s", E(kDim, M::Cosine, "damage"), CancelFlag(), false);
      out += " | attach: " + outcome(attached);
      auto n = api::count_atoms(**e, "s", "note");
      out += " | count: " + (n ? std::to_string(*n) : n.error().display());
      RecallQuery q = RecallQuery::standard(std::nullopt, 1);
      q.embedding = std::vector<float>(kDim, 0.25f);
      auto hits = recall(**e, "s", std::move(q));
      out += " | recall: " +
             (hits ? (hits->empty() ? "none" : "#" + std::to_string(hits->front().id - first_id)) : hits.error().display());
    }
    out += " | rows: " + rows(fmt::format("SELECT count(*) FROM {}", kTable));
    out += " | rewritten: " + changed_copies(store_before, file_bytes(atom_store()));
    if (slot) {
      auto records = db_->read_atom_key_slot_map(std::span(&*slot, 1));
      out += " | slot: " + (records ? state_name(records->front().state) : records.error().display());
    }
    return out;
  }
};

struct Damage {
  const char* name;
  // Runs on the open database (no engine); returns the slot to report on.
  std::function<std::optional<uint32_t>(SealedOpenDamage&, const std::vector<int64_t>&)> in_database;
  // Then runs on the closed files.
  std::function<void(SealedOpenDamage&, const std::vector<int64_t>&, std::optional<uint32_t>)> on_files;
  const char* expected;
};

TEST_F(SealedOpenDamage, EachDamageEndsAsBeforeWhoeverOpensTheKeyStore) {
  using Ids = std::vector<int64_t>;
  using Slot = std::optional<uint32_t>;
  auto none_in_db = [](SealedOpenDamage&, const Ids&) -> Slot { return std::nullopt; };
  auto nothing_on_files = [](SealedOpenDamage&, const Ids&, Slot) {};
  auto victim_slot = [](SealedOpenDamage& t, const Ids& ids) -> Slot { return t.slot_of(ids[kVictim]); };
  auto forgotten_slot = [](SealedOpenDamage& t, const Ids&) -> Slot { return t.forgotten_slot_; };
  const std::vector<Damage> damages = {
      {"intact", none_in_db, nothing_on_files,
       "open: ok | attach: ok | count: 39 | recall: #24 | rows: 39 | rewritten: none"},
      {"orphan key slot",
       [](SealedOpenDamage& t, const Ids&) -> Slot {
         StateBuilder s(t.db_);
         return s.atom_key(900).first;
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 39 | recall: #24 | rows: 39 | rewritten: 5a,5b | slot: tombstone"},
      {"row names a free slot",
       [](SealedOpenDamage& t, const Ids& ids) -> Slot {
         t.set("key_slot = 200", ids[kVictim]);
         return 200;
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 38 | recall: #24 | rows: 38 | rewritten: 11a,11b | slot: free"},
      {"row names a slot past the store", [](SealedOpenDamage& t, const Ids& ids) -> Slot {
         t.set("key_slot = 5000", ids[kVictim]);
         return std::nullopt;
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 38 | recall: #24 | rows: 38 | rewritten: 11a,11b"},
      {"row names a stale generation",
       [](SealedOpenDamage& t, const Ids& ids) -> Slot {
         const Slot slot = t.slot_of(ids[kVictim]);
         t.set("key_gen = key_gen + 1", ids[kVictim]);
         return slot;
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 38 | recall: #24 | rows: 38 | rewritten: 11a,11b | slot: tombstone"},
      {"row names the forgotten atom's slot",
       [](SealedOpenDamage& t, const Ids& ids) -> Slot {
         t.set(fmt::format("key_slot = {}", t.forgotten_slot_), ids[kVictim]);
         return t.forgotten_slot_;
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 38 | recall: #24 | rows: 38 | rewritten: 11a,11b | slot: tombstone"},
      {"tampered blob",
       [](SealedOpenDamage& t, const Ids& ids) -> Slot {
         auto c = t.conn();
         const sql::Value p[] = {sql::Value::integer(ids[kVictim])};
         auto r = c->query(fmt::format("SELECT sealed FROM {} WHERE id = $1", kTable), p);
         EXPECT_TRUE(r && r->rows.size() == 1);
         const auto held = r->rows[0][0].as_bytes();
         std::vector<uint8_t> blob(held.begin(), held.end());
         blob[blob.size() / 2] ^= 0x01;
         const sql::Value q[] = {sql::Value::blob(blob), sql::Value::integer(ids[kVictim])};
         auto put = c->query(fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2", kTable), q);
         EXPECT_TRUE(put) << put.error().display();
         return t.slot_of(ids[kVictim]);
       },
       nothing_on_files,
       "open: ok | attach: ok | count: 39 | recall: atom 12 failed authentication: its sealed content was altered or moved; the region's other atoms are unaffected | rows: 39 | rewritten: none | slot: live"},
      {"live slot copy a tampered", victim_slot,
       [](SealedOpenDamage& t, const Ids&, Slot slot) { flip(t.atom_store(), core::slot_copy_offset(*slot, 0) + 40); },
       "open: ok | attach: ok | count: 39 | recall: #24 | rows: 39 | rewritten: none | slot: live"},
      {"live slot copy b tampered", victim_slot,
       [](SealedOpenDamage& t, const Ids&, Slot slot) { flip(t.atom_store(), core::slot_copy_offset(*slot, 1) + 40); },
       "open: ok | attach: ok | count: 38 | recall: #24 | rows: 38 | rewritten: none | slot: free"},
      {"live slot both copies tampered", victim_slot,
       [](SealedOpenDamage& t, const Ids&, Slot slot) {
         overwrite(t.atom_store(), core::slot_copy_offset(*slot, 0), 2 * core::kStoreBlockSize);
       },
       "open: region key store is corrupt: atom slot 11: no valid copy"},
      {"tombstone copy a tampered", forgotten_slot,
       [](SealedOpenDamage& t, const Ids&, Slot slot) { flip(t.atom_store(), core::slot_copy_offset(*slot, 0) + 40); },
       "open: ok | attach: ok | count: 39 | recall: #24 | rows: 39 | rewritten: 5a | slot: tombstone"},
      {"tombstone copy b tampered", forgotten_slot,
       [](SealedOpenDamage& t, const Ids&, Slot slot) { flip(t.atom_store(), core::slot_copy_offset(*slot, 1) + 40); },
       "open: ok | attach: ok | count: 39 | recall: #24 | rows: 39 | rewritten: 5b | slot: tombstone"},
      {"tampered pages", none_in_db,
       [](SealedOpenDamage& t, const Ids&, Slot) {
         // Every page but the first two: the first read of any fails.
         const uint64_t size = std::filesystem::file_size(t.path_);
         for (uint64_t at = 2 * 4096 + 1000; at < size; at += 4096) flip(t.path_, at);
       },
       "open: storage error: page page:35 failed MAC verification: data has been tampered with"},
  };
  int n = 0;
  for (const Damage& d : damages) {
    for (bool store_open_first : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, store opened {}", d.name, store_open_first ? "first" : "by the engine"));
      fresh(fmt::format("D{}", n++));
      const Ids ids = fill();
      ASSERT_EQ(ids.size(), static_cast<size_t>(kAtoms));
      const Slot slot = d.in_database(*this, ids);
      db_.reset();
      d.on_files(*this, ids, slot);
      const std::vector<uint8_t> store_before = file_bytes(atom_store());
      const std::string got = open_outcome(store_open_first, ids.front(), slot, store_before);
      EXPECT_EQ(got, d.expected);
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing

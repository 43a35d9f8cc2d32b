// An encrypted region's atoms are opened together when its index is built
// from its rows; a damaged atom must still fail the recall with the error a
// row-by-row pass meets first: that of the lowest damaged id, whichever
// thread opens which row. Two atoms are resealed under their own keys with
// two different faults (a payload that is no JSON, a text that is no UTF-8),
// in both orders and at both ends of the region.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mem/atoms/atom_operations.hpp"
#include "mem/recall/recall.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem_fixture.hpp"

namespace dz::mem::testing {
namespace {

using M = EmbeddingMetric;

constexpr uint16_t kDim = 8;
constexpr std::string_view kTable = "memory_atoms_d8_cosine_enc";
constexpr int kAtoms = 600;

struct Fault {
  const char* text;
  const char* payload;
  const char* error;  // what opening the atom reports
};
const Fault kBadJson{"fine", "{not json", "sealed payload is invalid JSON"};
const Fault kBadText{"\xff\xfe", "{}", "sealed text is not valid UTF-8"};

class SealedOpenOrder : public MemTest {
 protected:
  // Reseals atom `id` of region `name` with `fault`'s content under its own key.
  void damage(MemoryEngine& e, std::string_view name, int64_t id, const Fault& fault) {
    auto region = e.resolve_region(name);
    ASSERT_TRUE(region) << outcome(region);
    auto c = conn();
    const sql::Value id_param[] = {sql::Value::integer(id)};
    auto slot_row = c->query(fmt::format("SELECT key_slot FROM {} WHERE id = $1", kTable), id_param);
    ASSERT_TRUE(slot_row && slot_row->rows.size() == 1);
    const uint32_t slot = static_cast<uint32_t>(slot_row->rows[0][0].as_integer());
    auto slots = db_->read_atom_key_slot_map(std::span(&slot, 1));
    ASSERT_TRUE(slots) << slots.error().display();
    const std::vector<float> embedding(kDim, 0.5f);
    auto blob = seal_atom_blob(*region->atom_wrap_key, slots->front().wrapped_key, id, embedding, fault.text,
                               fault.payload);
    ASSERT_TRUE(blob) << outcome(blob);
    const sql::Value params[] = {sql::Value::blob(*blob), sql::Value::integer(id)};
    auto put = c->query(fmt::format("UPDATE {} SET sealed = $1 WHERE id = $2", kTable), params);
    ASSERT_TRUE(put) << put.error().display();
  }
};

TEST_F(SealedOpenOrder, TheLowestDamagedAtomNamesTheError) {
  struct Case {
    const char* region;
    int low, high;  // positions among the region's atoms
    const Fault* low_fault;
    const Fault* high_fault;
  };
  const Case cases[] = {
      {"a", 3, 500, &kBadJson, &kBadText},
      {"b", 3, 500, &kBadText, &kBadJson},
      {"c", 0, kAtoms - 1, &kBadText, &kBadJson},
      {"d", kAtoms - 2, kAtoms - 1, &kBadJson, &kBadText},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.region);
    std::vector<int64_t> ids;
    {
      auto e = engine();
      ASSERT_TRUE(e->create_encrypted_region(k.region, E(kDim, M::Cosine, "order")));
      std::vector<AtomInput> batch;
      for (int i = 0; i < kAtoms; ++i) {
        AtomInput a;
        a.kind = "note";
        a.text = fmt::format("atom {}", i);
        a.embedding = std::vector<float>(kDim, 1.0f + static_cast<float>(i % 7));
        batch.push_back(std::move(a));
      }
      auto remembered = remember_batch(*e, k.region, batch);
      ASSERT_TRUE(remembered) << outcome(remembered);
      ids = *remembered;
      damage(*e, k.region, ids[k.high], *k.high_fault);
      damage(*e, k.region, ids[k.low], *k.low_fault);
    }
    reopen();
    auto e = engine();
    ASSERT_TRUE(e->attach_existing_region(k.region, E(kDim, M::Cosine, "order"), CancelFlag(), false));
    RecallQuery q = RecallQuery::standard(std::nullopt, 1);
    q.embedding = std::vector<float>(kDim, 1.0f);
    auto hits = recall(*e, k.region, std::move(q));
    ASSERT_FALSE(hits);
    EXPECT_NE(hits.error().display().find(k.low_fault->error), std::string::npos) << hits.error().display();
  }
}

}  // namespace
}  // namespace dz::mem::testing

// The atoms fixture with what the forget tests read back: an atom's key
// binding, the state of a key slot, the rows a forget may touch, and the
// verdicts of verification.
#pragma once

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "atoms_fixture.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/erasure_receipt.hpp"
#include "mem/sealed/verify.hpp"

namespace dz::mem::testing {

inline const std::string kSealedTable = "memory_atoms_d8_cosine_enc";
inline const std::string kPlainTable = "memory_atoms_d8_cosine";

class ForgetTest : public AtomWritesTest {
 protected:
  // (slot, generation) the atom's row names.
  std::pair<uint32_t, uint64_t> binding_of(int64_t id) {
    auto r = rows("SELECT key_slot, key_gen FROM " + kSealedTable + " WHERE id = " + std::to_string(id));
    EXPECT_EQ(r.rows.size(), 1u) << id;
    if (r.rows.size() != 1) return {0, 0};
    return {static_cast<uint32_t>(r.rows[0][0].as_integer()), static_cast<uint64_t>(r.rows[0][1].as_integer())};
  }
  // The receipt entry forgetting that atom must produce.
  SlotErasure erasure_of(int64_t id) {
    auto [slot, gen] = binding_of(id);
    return SlotErasure{slot, id, gen, gen + 1};
  }
  core::SlotRecord slot_record(uint32_t slot) {
    auto r = db_->read_atom_key_slots(std::span(&slot, 1));
    EXPECT_TRUE(r) << r.error().display();
    EXPECT_TRUE(r->front());
    return r->front() ? *r->front() : core::SlotRecord{};
  }
  // Every row a forget may touch, plus the state of the given slots.
  std::string state(std::span<const uint32_t> slots = {}) {
    std::string out;
    for (const std::string& q :
         {"SELECT id, region_id, key_slot, key_gen, immutable FROM " + kSealedTable + " ORDER BY id",
          "SELECT id, region_id, immutable FROM " + kPlainTable + " ORDER BY id",
          std::string("SELECT src_id, dst_id, kind FROM memory_edges ORDER BY 1, 2, 3"),
          std::string("SELECT atom_id FROM memory_idempotency ORDER BY 1"),
          std::string("SELECT key FROM memory_meta ORDER BY 1")}) {
      for (const auto& row : rows(q).rows) {
        for (const auto& v : row) out += value_debug(v) + ",";
        out += ";";
      }
      out += "\n";
    }
    for (uint32_t s : slots) {
      core::SlotRecord r = slot_record(s);
      out += std::to_string(s) + ":" + std::to_string(static_cast<int>(r.state)) + "/" + std::to_string(r.owner) +
             "/" + std::to_string(r.generation) + " ";
    }
    return out;
  }
  // "verdict slot gen" per id, slot and gen "-" when absent.
  std::vector<std::string> verdicts(std::string_view region, std::vector<int64_t> ids) {
    auto r = verify(*engine_, region, ids);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<std::string> out;
    if (!r) return out;
    for (const AtomAttestation& a : *r) {
      out.push_back(std::string(verdict_text(a.verdict)) + (a.aad_bound ? "+" : "") + " " +
                    (a.key_slot ? std::to_string(*a.key_slot) : "-") + " " +
                    (a.key_gen ? std::to_string(*a.key_gen) : "-"));
    }
    return out;
  }
  static std::vector<SlotErasure> by_atom(std::vector<SlotErasure> v) {
    std::sort(v.begin(), v.end(), [](const SlotErasure& a, const SlotErasure& b) { return a.atom_id < b.atom_id; });
    return v;
  }
};

}  // namespace dz::mem::testing

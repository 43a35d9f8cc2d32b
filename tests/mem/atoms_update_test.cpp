// Payload update in both kinds of region: no-ops, refusals, and a sealed
// atom resealed under the same key.
#include "atoms_fixture.hpp"

#include "json/json_reader.hpp"

namespace dz::mem::testing {
namespace {

json::JsonValue doc(std::string_view text) { return *json::json_from_str(text); }

TEST_F(AtomWritesTest, UpdateReplacesOnlyChangedPayloads) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    auto a = atom("text stays");
    a.payload = doc("{\"a\":1,\"b\":[1,2]}");
    auto id = remember(*engine_, region, a, {}, nullptr);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(*update_atom_payload(*engine_, region, *id, doc("{\"b\":[1,2],\"a\":1}")), false);
    EXPECT_EQ(*update_atom_payload(*engine_, region, *id, doc("{\"a\":1,\"b\":[1,3]}")), true);
    auto hit = fetch_one(*engine_, region, *id);
    ASSERT_TRUE(hit && *hit);
    EXPECT_EQ((*hit)->payload, doc("{\"a\":1,\"b\":[1,3]}"));
    EXPECT_EQ((*hit)->text, "text stays");
  }
}

TEST_F(AtomWritesTest, UpdateRefusesAtomsThatAreNotLiveAndMutable) {
  auto frozen = atom("x");
  frozen.immutable = true;
  auto expired = atom("y");
  expired.expires_at = 1;
  const int64_t immutable_id = *remember(*engine_, "r", frozen, {}, nullptr);
  const int64_t expired_id = *remember(*engine_, "r", expired, {}, nullptr);
  const int64_t other_region = *remember(*engine_, "e", atom("z"), {}, nullptr);
  for (int64_t id : {immutable_id, expired_id, other_region, int64_t{999}}) {
    EXPECT_EQ(error_of(update_atom_payload(*engine_, "R", id, doc("1"))),
              "atom " + std::to_string(id) + " is not live and mutable in region 'r'");
  }
  erase_key(other_region);
  EXPECT_EQ(error_of(update_atom_payload(*engine_, "e", other_region, doc("1"))),
            "atom " + std::to_string(other_region) + " is not live and mutable in region 'e'");
}

TEST_F(AtomWritesTest, SealedUpdateKeepsTheKeyAndChangesTheBlob) {
  const int64_t id = *remember(*engine_, "e", atom("sealed"), {}, nullptr);
  auto before = rows("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc");
  ASSERT_TRUE(*update_atom_payload(*engine_, "e", id, doc("{\"new\":true}")));
  auto after = rows("SELECT sealed, key_slot, key_gen FROM memory_atoms_d8_cosine_enc");
  EXPECT_FALSE(std::ranges::equal(before.rows[0][0].as_bytes(), after.rows[0][0].as_bytes()));
  EXPECT_EQ(before.rows[0][1].as_integer(), after.rows[0][1].as_integer());
  EXPECT_EQ(before.rows[0][2].as_integer(), after.rows[0][2].as_integer());
}

}  // namespace
}  // namespace dz::mem::testing

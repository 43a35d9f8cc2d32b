// What stays of a forgotten atom: an atom whose key a forget destroyed
// verifies as erased (with the slot and the tombstone's generation of its
// receipt) after its row is gone and after a reopen, while an id never
// issued, or forgotten by logical deletion, stays missing; a file without
// the record table answers as before.
#include <gtest/gtest.h>

#include <map>

#include <fmt/format.h>

#include "maint_fixture.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem/sealed/forget.hpp"
#include "mem/sealed/verify.hpp"

namespace dz::mem::testing {
namespace {

std::string shown(const AtomAttestation& a) {
  return fmt::format("{}{} {} {}", verdict_text(a.verdict), a.aad_bound ? "+" : "",
                     a.key_slot ? std::to_string(*a.key_slot) : "-", a.key_gen ? std::to_string(*a.key_gen) : "-");
}

std::string erased(const SlotErasure& e) { return fmt::format("key_erased {} {}", e.slot, e.new_gen); }

class ErasureRecordTest : public MaintTest {
 protected:
  std::vector<std::string> verdicts(const std::string& region, const std::vector<int64_t>& ids) {
    auto r = verify(*engine_, region, ids);
    EXPECT_TRUE(r) << outcome(r);
    std::vector<std::string> out;
    if (r) {
      for (const AtomAttestation& a : *r) out.push_back(shown(a));
    }
    return out;
  }
};

TEST_F(ErasureRecordTest, ErasedAtomsStayErasedAfterTheirRowsAndAcrossReopen) {
  make_region("e", true);
  make_region("p", false);
  const std::vector<int64_t> ids = store("e", std::vector<AtomSpec>(5, AtomSpec{}));
  const std::vector<int64_t> plain = store("p", {AtomSpec{}});
  ASSERT_TRUE(link(*engine_, "e", ids[3], ids[2], EdgeKind::DerivedFrom, 1.0f, nullptr));

  auto direct = forget(*engine_, "e", std::vector<int64_t>{ids[1], ids[0]}, false);
  ASSERT_TRUE(direct) << outcome(direct);
  auto cascade = forget_cascade(*engine_, "e", std::vector<int64_t>{ids[2]}, false);
  ASSERT_TRUE(cascade) << outcome(cascade);
  ASSERT_TRUE(forget(*engine_, "p", plain, false));
  std::map<int64_t, SlotErasure> by_atom;
  for (const auto* receipt : {&*direct, &*cascade}) {
    for (const SlotErasure& e : receipt->slots_erased) by_atom.emplace(e.atom_id, e);
  }
  ASSERT_EQ(by_atom.size(), 4u);

  const std::vector<int64_t> asked = {ids[0], ids[1], ids[2], ids[3], ids[4], 777, ids[0]};
  auto expected = [&] {
    std::vector<std::string> out;
    for (int64_t id : asked) {
      if (auto it = by_atom.find(id); it != by_atom.end()) {
        out.push_back(erased(it->second));
      } else if (id == 777) {
        out.push_back("missing - -");
      } else {
        out.push_back(shown(verify(*engine_, "e", std::vector<int64_t>{id}).value().front()));
      }
    }
    return out;
  };
  const std::vector<std::string> before = expected();
  EXPECT_TRUE(before[4].starts_with("authentic+")) << before[4];
  EXPECT_EQ(verdicts("e", asked), before);
  // A logical delete destroys no key: nothing is proven of it.
  EXPECT_EQ(verdicts("p", plain), std::vector<std::string>{"missing - -"});

  reopen_all();
  attach("e");
  attach("p");
  EXPECT_EQ(verdicts("e", asked), before);
  EXPECT_EQ(verdicts("p", plain), std::vector<std::string>{"missing - -"});
}

// A file made before erasures were recorded: what it forgot then reads as
// missing, with or without the table, and what it forgets after its next
// engine open is recorded.
TEST_F(ErasureRecordTest, FilesWithoutRecordsAnswerAsBefore) {
  make_region("e", true);
  const std::vector<int64_t> ids = store("e", std::vector<AtomSpec>(2, AtomSpec{}));
  ASSERT_TRUE(forget(*engine_, "e", std::vector<int64_t>{ids[0]}, false));
  RegionHandle region = engine_->resolve_region("e").value();
  ASSERT_EQ(run("DROP TABLE memory_erasures"), "ok");
  {
    auto c = conn();
    auto without = maintenance_verify(*db_, *c, region.region_id, region.atom_table, region.atom_wrap_key.get(),
                                      std::vector<int64_t>{ids[0]}, CancelFlag());
    ASSERT_TRUE(without) << outcome(without);
    EXPECT_EQ(shown(without->front()), "missing - -");
  }

  reopen_all();
  attach("e");
  EXPECT_EQ(verdicts("e", {ids[0]}), std::vector<std::string>{"missing - -"});
  auto later = forget(*engine_, "e", std::vector<int64_t>{ids[1]}, false);
  ASSERT_TRUE(later) << outcome(later);
  ASSERT_EQ(later->slots_erased.size(), 1u);
  EXPECT_EQ(verdicts("e", {ids[1]}), std::vector<std::string>{erased(later->slots_erased[0])});
}

}  // namespace
}  // namespace dz::mem::testing

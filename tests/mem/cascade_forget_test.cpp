// Cascading forget: derived_from edges followed from destination to source
// only, cycles, roots of another region, immutable dependants, and the work
// limit on the closure, in both kinds of region.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/scoped_cancel.hpp"
#include "forget_fixture.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/sealed/cascade_forget.hpp"
#include "mem_builder.hpp"
#include "txn/scope_cells.hpp"

namespace dz::mem::testing {
namespace {

class CascadeTest : public ForgetTest {
 protected:
  static std::string table_of(std::string_view region) { return region == "e" ? kSealedTable : kPlainTable; }
  std::string ids_in(std::string_view region) {
    std::string out;
    for (const auto& row : rows("SELECT id FROM " + table_of(region) + " ORDER BY id").rows) {
      out += (out.empty() ? "" : ",") + std::to_string(row[0].as_integer());
    }
    return out;
  }
  void derive(std::string_view region, int64_t src, int64_t dst, EdgeKind kind = EdgeKind::DerivedFrom) {
    auto linked = link(*engine_, region, src, dst, kind, 1.0f, nullptr);
    ASSERT_TRUE(linked) << linked.error().display();
  }
  std::string list(std::initializer_list<int64_t> ids) { return join_ids(std::vector<int64_t>(ids)); }
};

TEST_F(CascadeTest, DerivedAtomsFollowTheirSourcesOnly) {
  for (const char* region : {"r", "e"}) {
    SCOPED_TRACE(region);
    // c derived from b derived from a; d depends on a, s supersedes a.
    const std::vector<int64_t> v = remember_n(region, 5);
    const int64_t a = v[0], b = v[1], d = v[3], s = v[4];
    int64_t c = v[2];
    derive(region, b, a);
    derive(region, c, b);
    derive(region, d, a, EdgeKind::DependsOn);
    derive(region, s, a, EdgeKind::Supersedes);

    auto leaf = forget_cascade(*engine_, region, std::vector<int64_t>{c}, false);
    ASSERT_TRUE(leaf) << leaf.error().display();
    EXPECT_EQ(leaf->rows_deleted, 1u);
    EXPECT_EQ(ids_in(region), list({a, b, d, s}));
    c = remember_n(region, 1)[0];
    derive(region, c, b);

    const std::vector<SlotErasure> expected =
        std::string(region) == "e" ? std::vector<SlotErasure>{erasure_of(a), erasure_of(b), erasure_of(c)}
                                   : std::vector<SlotErasure>{};
    auto root = forget_cascade(*engine_, region, std::vector<int64_t>{a, 424242}, false);
    ASSERT_TRUE(root) << root.error().display();
    EXPECT_EQ(root->rows_deleted, 3u);
    EXPECT_EQ(by_atom(root->slots_erased), expected);
    EXPECT_TRUE(root->immutable_skipped.empty());
    EXPECT_EQ(root->cryptographic_erasure, std::string(region) == "e");
    EXPECT_EQ(root->readback_confirmed, std::string(region) == "e");
    EXPECT_EQ(ids_in(region), list({d, s}));
    EXPECT_EQ(count("SELECT count(*) FROM memory_edges"), 0);
    ASSERT_TRUE(forget_cascade(*engine_, region, std::vector<int64_t>{d, s}, false));
  }
}

TEST_F(CascadeTest, CyclesEndAndOtherRegionsKeepTheirAtoms) {
  add_region("o", 3, false);
  const std::vector<int64_t> mine = remember_n("r", 3);
  const std::vector<int64_t> other = remember_n("o", 1);
  StateBuilder b(db_);
  b.edge(mine[0], mine[1], "derived_from");
  b.edge(mine[1], mine[2], "derived_from");
  b.edge(mine[2], mine[0], "derived_from");
  b.edge(other[0], mine[1], "derived_from");  // a source in another region is not followed
  auto receipt = forget_cascade(*engine_, "r", std::vector<int64_t>{mine[2]}, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->rows_deleted, 3u);
  EXPECT_EQ(ids_in("r"), list({other[0]}));
  EXPECT_EQ(count("SELECT count(*) FROM memory_edges"), 0);
}

TEST_F(CascadeTest, RefusalsDeleteNothing) {
  add_region("o", 3, false);
  const std::vector<int64_t> mine = remember_n("r", 3);
  const int64_t foreign = remember_n("o", 1)[0];
  derive("r", mine[1], mine[0]);
  derive("r", mine[2], mine[1]);
  ASSERT_EQ(exec("UPDATE " + kPlainTable + " SET immutable = 1 WHERE id IN (" + list({mine[1], mine[2]}) + ")"), "ok");
  const std::string before = state();
  struct Case {
    std::vector<int64_t> ids;
    std::string error;
  };
  const Case cases[] = {
      {{mine[0]}, "atom " + std::to_string(mine[1]) + " is not live and mutable in region 'r'"},
      {{mine[0], foreign}, "cascade root " + std::to_string(foreign) + " belongs to region 'o', not 'r'"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(forget_cascade(*engine_, "R", c.ids, false)), c.error);
    EXPECT_EQ(state(), before);
  }
  {
    CancelFlag cancel = CancelFlag::make();
    cancel.cancel();
    core::ScopedCancel scoped(db_.get(), cancel);
    EXPECT_EQ(error_of(forget_cascade(*engine_, "r", mine, true)), MemoryError::interrupted().display());
  }
  EXPECT_EQ(state(), before);
  ASSERT_EQ(exec("DELETE FROM memory_regions WHERE id = 3"), "ok");
  EXPECT_EQ(error_of(forget_cascade(*engine_, "r", std::vector<int64_t>{foreign}, false)),
            "cascade root " + std::to_string(foreign) + " belongs to region id 3, not 'r'");
  // Forced, the immutable dependants go with their source.
  auto forced = forget_cascade(*engine_, "r", std::vector<int64_t>{mine[0]}, true);
  ASSERT_TRUE(forced) << forced.error().display();
  EXPECT_EQ(forced->rows_deleted, 3u);
}

TEST_F(CascadeTest, NoRootLeavesTheSegmentInPlace) {
  StateBuilder b(db_);
  const auto segment = b.segment_record(2, 500);
  auto receipt = forget_cascade(*engine_, "e", std::vector<int64_t>{77, 78}, false);
  ASSERT_TRUE(receipt) << receipt.error().display();
  EXPECT_EQ(receipt->rows_deleted, 0u);
  EXPECT_EQ(receipt->erased_count, 0u);
  EXPECT_FALSE(receipt->readback_confirmed);
  EXPECT_EQ(slot_record(segment.first).state, core::SlotState::Live);
  EXPECT_EQ(rows("SELECT key FROM memory_meta WHERE key LIKE 'annseg_%'").rows.size(), 3u);
}

TEST_F(CascadeTest, TheClosureIsBoundedAtTenThousandIds) {
  std::vector<AtomInput> atoms(10001, atom("x"));
  auto ids = remember_batch(*engine_, "r", atoms);
  ASSERT_TRUE(ids) << ids.error().display();
  const std::string limit = "dependent forget exceeds the work limit of 10000";
  EXPECT_EQ(error_of(forget_cascade(*engine_, "r", *ids, false)), limit);
  // One root whose dependants are every other atom.
  const int64_t root = ids->front();
  ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind) SELECT id, " + std::to_string(root) +
                 ", 'derived_from' FROM " + kPlainTable + " WHERE id <> " + std::to_string(root)),
            "ok");
  EXPECT_EQ(error_of(forget_cascade(*engine_, "r", std::vector<int64_t>{root}, false)), limit);
  EXPECT_EQ(count("SELECT count(*) FROM " + kPlainTable), 10001);
  // Without the root's edges, 10000 roots fit (expanded only: deleting
  // them is the SQL layer's business, and slow with lists this long).
  ASSERT_EQ(exec("DELETE FROM memory_edges"), "ok");
  auto region = engine_->resolve_region("r");
  ASSERT_TRUE(region);
  EngineLockGuard guard = engine_->lock_engine();
  std::unique_lock<std::mutex> write = guard.lock_memory_write();
  auto conn = sql();
  auto closure = expand_forget_closure(*engine_, *region, "r", std::span(*ids).subspan(1), CancelFlag(), true, *conn);
  ASSERT_TRUE(closure) << closure.error().display();
  ASSERT_TRUE(closure->has_value());
  EXPECT_EQ(**closure, std::vector<int64_t>(ids->begin() + 1, ids->end()));
}

// The table entries a cascade over a derived_from chain visits grow with
// the chain, not with its square, nor with the edges of other atoms: each
// step looks up only the edges pointing at the step's atoms.
TEST_F(CascadeTest, ChainWorkGrowsWithTheAtomsErased) {
  // Edges of atoms that are nowhere near the chain, which no step may read.
  std::string noise;
  for (int i = 0; i < 3000; ++i) {
    noise += (noise.empty() ? "" : ",") + fmt::format("({}, {}, 'derived_from')", 1000000 + i, 2000000 + i);
  }
  ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES " + noise), "ok");
  for (const char* region : {"r", "e"}) {
    for (const int depth : {150, 300}) {
      SCOPED_TRACE(fmt::format("{} {}", region, depth));
      std::vector<AtomInput> atoms(static_cast<size_t>(depth), atom("x"));
      auto ids = remember_batch(*engine_, region, atoms);
      ASSERT_TRUE(ids) << ids.error().display();
      std::string chain;
      for (size_t i = 1; i < ids->size(); ++i) {
        chain += (chain.empty() ? "" : ",") + fmt::format("({}, {}, 'derived_from')", (*ids)[i], (*ids)[i - 1]);
      }
      ASSERT_EQ(exec("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES " + chain), "ok");

      txn::ScopeCellGuard visited = txn::register_thread_scope(db_->manager().id());
      auto receipt = forget_cascade(*engine_, region, std::vector<int64_t>{ids->front()}, false);
      const uint64_t entries = visited.count();
      ASSERT_TRUE(receipt) << receipt.error().display();
      EXPECT_EQ(receipt->rows_deleted, static_cast<uint64_t>(depth));
      EXPECT_EQ(count("SELECT count(*) FROM memory_edges"), 3000);
      EXPECT_LE(entries, 30u * static_cast<uint64_t>(depth)) << entries;
    }
  }
}

}  // namespace
}  // namespace dz::mem::testing

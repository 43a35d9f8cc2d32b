// The walks themselves: hand-built trees (a leaf without cells in the
// middle, a branch pointing back at an ancestor), batched index scans, the
// limit, posting lists that end an inverted scan early, and cancellation,
// read budgets and read accounting injected at every point of every scan.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <map>
#include <random>

#include "access_fixture.hpp"
#include "sql/access/execute_access_path.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/fts/postings.hpp"
#include "sql/select/plain_projection.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/scope_cells.hpp"

namespace dz::sql {
namespace {

using namespace access_testing;
using Entries = std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>>;
using storage::Page;
using storage::PageId;

// Trees laid out by hand, served without a transaction.
class HandBuiltSource final : public ScanSource {
 public:
  const CancelFlag* cancel() const override { return &flag; }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override {
    auto it = roots.find(std::string(tree));
    if (it == roots.end()) return fail(storage::StorageError::table_not_found(std::string(tree)));
    return txn::TableDescriptor{0, it->second, 0, 0};
  }
  Result<const Page*, storage::StorageError> page(PageId id, std::span<const PageId>) override {
    auto it = pages.find(id);
    if (it == pages.end()) return fail(storage::StorageError::page_out_of_bounds(id));
    ++page_reads;
    return it->second.get();
  }
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override {
    const auto& m = values[std::string(tree)];
    auto it = m.find(std::vector<uint8_t>(key.begin(), key.end()));
    if (it == m.end()) return std::optional<txn::Bytes>();
    return std::optional<txn::Bytes>(it->second);
  }
  Result<txn::Bytes, storage::StorageError> overflow(PageId, uint32_t) override {
    return fail(storage::StorageError(storage::StorageErrorKind::DatabaseCorrupted));
  }
  Result<void, storage::StorageError> charge(uint64_t) override { return {}; }
  void add_scanned(uint64_t cells) override { scanned += cells; }

  // A tree of one branch over `leaves`; `separators[i]` parts leaf i from
  // leaf i + 1. Pages are numbered from `first_id`, the branch first.
  void add_tree(const std::string& tree, PageId first_id, const std::vector<Entries>& leaves,
                const std::vector<std::vector<uint8_t>>& separators) {
    auto branch = Page::make_shared(first_id, storage::PageType::Branch, 1);
    for (size_t i = 0; i < leaves.size(); ++i) {
      const PageId id = first_id + 1 + static_cast<PageId>(i);
      auto leaf = Page::make_shared(id, storage::PageType::Leaf, 1);
      for (const auto& [k, v] : leaves[i]) {
        EXPECT_TRUE(storage::leaf_node::insert_at(leaf->bytes(), storage::page::cell_count(leaf->bytes()), k,
                                                  storage::ValueKind::Inline, v));
        values[tree][k] = v;
      }
      pages[id] = leaf;
      if (i == 0) {
        storage::page::set_link(branch->bytes(), id);
      } else {
        EXPECT_TRUE(storage::insert_separator(branch->bytes(), i - 1, id - 1, separators[i - 1], id));
      }
    }
    pages[first_id] = branch;
    roots[tree] = first_id;
  }

  CancelFlag flag = CancelFlag::make();
  std::map<PageId, std::shared_ptr<Page>> pages;
  std::map<std::string, PageId> roots;
  std::map<std::string, std::map<std::vector<uint8_t>, std::vector<uint8_t>>> values;
  uint64_t scanned = 0;
  uint64_t page_reads = 0;
};

std::vector<uint8_t> key_of(std::initializer_list<Value> values) { return encode_key(std::vector<Value>(values)); }

std::vector<uint8_t> row_of(std::initializer_list<Value> cells) { return *encode_row(std::vector<Value>(cells)); }

std::vector<int64_t> ids(const std::vector<Row>& rows, size_t column = 0) {
  std::vector<int64_t> out;
  for (const Row& r : rows) out.push_back(r[column].as_integer());
  return out;
}

TableSchema t_table() {
  return make_table("t", {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer)}, {0},
                    {btree_index("ai", {1, 0})});
}

// Rows 1, 2, 3 | no cells | 7, 8, 9 in the table, its index and its postings;
// composite-key rows (1, y) split the same way.
HandBuiltSource empty_middle_leaf() {
  HandBuiltSource s;
  auto table_leaf = [](std::initializer_list<int64_t> list) {
    Entries e;
    for (int64_t id : list) e.emplace_back(key_of({Value::integer(id)}), row_of({Value::integer(1)}));
    return e;
  };
  s.add_tree("t", 10, {table_leaf({1, 2, 3}), {}, table_leaf({7, 8, 9})},
             {key_of({Value::integer(4)}), key_of({Value::integer(7)})});
  auto index_leaf = [](std::initializer_list<int64_t> list) {
    Entries e;
    for (int64_t id : list) e.emplace_back(key_of({Value::integer(1), Value::integer(id), Value::integer(id)}), std::vector<uint8_t>{});
    return e;
  };
  s.add_tree("__idx_t_ai", 20, {index_leaf({1, 2, 3}), {}, index_leaf({7, 8, 9})},
             {key_of({Value::integer(1), Value::integer(4)}), key_of({Value::integer(1), Value::integer(7)})});
  const std::vector<uint8_t> term{'x'};
  auto posting_leaf = [&](std::initializer_list<int64_t> list) {
    Entries e;
    for (int64_t id : list) e.emplace_back(fts::fts_posting_key(term, key_of({Value::integer(id)})), std::vector<uint8_t>{});
    return e;
  };
  s.add_tree("__idx_t_fx", 30, {posting_leaf({1, 2, 3}), {}, posting_leaf({7, 8, 9})},
             {fts::fts_posting_key(term, key_of({Value::integer(4)})), fts::fts_posting_key(term, key_of({Value::integer(7)}))});
  auto pair_leaf = [](std::initializer_list<int64_t> list) {
    Entries e;
    for (int64_t y : list) e.emplace_back(key_of({Value::integer(1), Value::integer(y)}), row_of({Value::integer(y)}));
    return e;
  };
  s.add_tree("p", 40, {pair_leaf({1, 2}), {}, {}, pair_leaf({8, 9})},
             {key_of({Value::integer(1), Value::integer(3)}), key_of({Value::integer(1), Value::integer(5)}),
              key_of({Value::integer(1), Value::integer(8)})});
  return s;
}

TEST(ScanMechanics, LeavesWithoutCellsDoNotEndAWalk) {
  HandBuiltSource s = empty_middle_leaf();
  const TableSchema t = t_table();
  const TableSchema p = make_table(
      "p", {column("x", ValueKind::Integer, false), column("y", ValueKind::Integer, false), column("z", ValueKind::Integer)},
      {0, 1});
  const std::vector<int64_t> all{1, 2, 3, 7, 8, 9};
  struct Case {
    const char* name;
    AccessPath path;
    std::vector<int64_t> ids;
  };
  path::PkRange range;
  range.start_key = key_of({Value::integer(2)});
  range.bounds = {RangeBound{BinaryOperator::GtEq, Value::integer(2)}};
  path::IndexScan index;
  index.index_name = "ai";
  index.tree_name = "__idx_t_ai";
  index.eq_prefix_key = key_of({Value::integer(1)});
  index.key_positions = {1, 0};
  index.eq_count = 1;
  path::InvertedScan inverted;
  inverted.tree_name = "__idx_t_fx";
  inverted.probe_keys = {{'x'}};
  inverted.recheck = false;
  const Case cases[] = {{"full", path::FullScan{}, all},
                        {"range", range, {2, 3, 7, 8, 9}},
                        {"index", index, all},
                        {"inverted", inverted, all}};
  for (const Case& c : cases) {
    auto got = execute_access_path(s, t, nullptr, std::nullopt, c.path, nullptr);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(ids(got->rows), c.ids) << c.name;
    if (std::holds_alternative<path::InvertedScan>(c.path)) continue;
    // Backward over the same leaves: the same rows, last first.
    got = execute_access_path(s, t, nullptr, std::nullopt, c.path, nullptr, KeyDirection::Backward);
    ASSERT_TRUE(got) << c.name << ": " << got.error().display();
    EXPECT_EQ(ids(got->rows), std::vector<int64_t>(c.ids.rbegin(), c.ids.rend())) << c.name;
  }
  path::PkPrefix prefix;
  prefix.prefix_key = key_of({Value::integer(1)});
  auto got = execute_access_path(s, p, nullptr, std::nullopt, prefix, nullptr);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ids(got->rows, 1), (std::vector<int64_t>{1, 2, 8, 9}));
  got = execute_access_path(s, p, nullptr, std::nullopt, prefix, nullptr, KeyDirection::Backward);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(ids(got->rows, 1), (std::vector<int64_t>{9, 8, 2, 1}));
  // With a limit the index walk runs in batches over the same leaves.
  got = execute_access_path(s, t, nullptr, 5, index, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(got->rows), (std::vector<int64_t>{1, 2, 3, 7, 8}));
  got = execute_access_path(s, t, nullptr, 5, index, nullptr, KeyDirection::Backward);
  ASSERT_TRUE(got);
  EXPECT_EQ(ids(got->rows), (std::vector<int64_t>{9, 8, 7, 3, 2}));
}

TEST(ScanMechanics, ABranchPointingAtAnAncestorIsCorruption) {
  HandBuiltSource s = empty_middle_leaf();
  // The table's branch now leads back to itself in place of its last leaf.
  storage::page::set_link(s.pages[10]->bytes(), 10);
  const TableSchema t = t_table();
  path::PkRange range;
  range.bounds = {RangeBound{BinaryOperator::GtEq, Value::integer(0)}};
  for (const AccessPath& path : {AccessPath(path::FullScan{}), AccessPath(range)}) {
    for (KeyDirection direction : {KeyDirection::Forward, KeyDirection::Backward}) {
      auto got = execute_access_path(s, t, nullptr, std::nullopt, path, nullptr, direction);
      ASSERT_FALSE(got);
      ASSERT_NE(got.error().storage_error(), nullptr);
      EXPECT_TRUE(got.error().storage_error()->is(storage::StorageErrorKind::DatabaseCorrupted)) << got.error().display();
    }
  }
}

TEST(ScanMechanics, AProbeKeyWithoutPostingsEndsTheInvertedScan) {
  HandBuiltSource s = empty_middle_leaf();
  const TableSchema t = t_table();
  path::InvertedScan inverted;
  inverted.tree_name = "__idx_t_fx";
  inverted.probe_keys = {{'x'}, {'m'}, {'x'}};
  auto got = execute_access_path(s, t, nullptr, std::nullopt, inverted, nullptr);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->rows.empty());
  EXPECT_TRUE(got->where_applied);
  EXPECT_EQ(s.scanned, 6u);  // the postings of the first key only
}

// Forwards to a snapshot, counting what the walks read; trips the cancel
// flag at the n-th page or value.
class WatchedSource final : public ScanSource {
 public:
  WatchedSource(txn::ReadTxn& txn, uint64_t trip_at) : inner_(txn), trip_at_(trip_at) {}
  const CancelFlag* cancel() const override { return &flag_; }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override {
    return inner_.resolve(tree);
  }
  Result<const Page*, storage::StorageError> page(PageId id, std::span<const PageId> pending) override {
    step();
    return inner_.page(id, pending);
  }
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override {
    return inner_.get(tree, key);
  }
  Result<txn::Bytes, storage::StorageError> overflow(PageId first, uint32_t length) override {
    return inner_.overflow(first, length);
  }
  Result<void, storage::StorageError> charge(uint64_t length) override {
    ++charges;
    step();
    return inner_.charge(length);
  }
  void add_scanned(uint64_t cells) override {
    scanned += cells;
    inner_.add_scanned(cells);
  }
  bool tripped() const { return flag_.is_cancelled(); }

  uint64_t charges = 0;
  uint64_t scanned = 0;

 private:
  void step() {
    if (++steps_ == trip_at_) flag_.cancel();
  }
  ReadScanSource inner_;
  CancelFlag flag_ = CancelFlag::make();
  uint64_t trip_at_;
  uint64_t steps_ = 0;
};

struct RealTable {
  AccessDb db;
  TableSchema t = make_table(
      "t",
      {column("id", ValueKind::Integer, false), column("a", ValueKind::Integer), column("b", ValueKind::Text),
       column("g", ValueKind::Integer), column("doc", ValueKind::Jsonb)},
      {0}, {btree_index("ai", {1, 0}), btree_index("ax", {1}), inverted_index("gin", 4, InvertedIndexKind::Kind::Gin)});

  RealTable() {
    std::vector<Row> rows;
    for (int64_t id = 1; id <= 1500; ++id) {
      const std::string doc = "{\"k\": " + std::to_string(id % 3) + "}";
      rows.push_back({Value::integer(id), Value::integer(id % 5 == 0 ? 2 : 1),
                      Value::text(std::string(static_cast<size_t>(id % 40), 'b')), Value::integer(id % 7),
                      Value::jsonb(json_bytes(doc))});
    }
    db.create(t, rows);
  }

  static std::vector<uint8_t> json_bytes(const std::string& doc) {
    const Expr e = parse_expr("'" + doc + "'::jsonb");
    const Value v = std::get<expr::Literal>(e.v).value;
    return std::vector<uint8_t>(v.as_bytes().begin(), v.as_bytes().end());
  }
};

TEST(ScanMechanics, BatchedIndexScansReadWhatTheLimitNeeds) {
  RealTable f;
  txn::ReadTxn r = f.db.read();
  const Expr where = parse_expr("a = 1");
  const AccessPath ordered = plan_access_path(f.t, &where, true);
  ASSERT_TRUE(std::holds_alternative<path::IndexScan>(ordered));
  ASSERT_EQ(std::get<path::IndexScan>(ordered).index_name, "ai");
  struct Case {
    std::optional<uint64_t> limit;
    size_t rows;
    uint64_t cells;
  } cases[] = {
      {10, 10, 10},                      // one batch the limit's size
      {1000, 1000, 256 + 257 + 257 + 233},  // 256-entry batches, each later one re-reads its resume entry
      {0, 0, 0},                         // nothing read
      {std::nullopt, 1200, 1201},        // every entry, and the first one past the prefix
  };
  for (const Case& c : cases) {
    WatchedSource s(r, 0);
    auto got = execute_access_path(s, f.t, &where, c.limit, ordered, nullptr);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->rows.size(), c.rows);
    EXPECT_EQ(s.scanned, c.cells);
    const std::vector<int64_t> got_ids = ids(got->rows);
    EXPECT_TRUE(std::is_sorted(got_ids.begin(), got_ids.end()));
  }
  // An index whose order is not the key's stops at the limit too: the rows
  // are its first ones in its own order, which is all a limit asks for.
  path::IndexScan unordered = std::get<path::IndexScan>(ordered);
  unordered.index_name = "ax";
  unordered.tree_name = "__idx_t_ax";
  unordered.key_positions = {1};
  WatchedSource s(r, 0);
  auto got = execute_access_path(s, f.t, &where, 10, unordered, nullptr);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->rows.size(), 10u);
  EXPECT_EQ(s.scanned, 10u);
}

// The newest row of a prefix (ORDER BY key DESC LIMIT k over the index)
// reads k entries when the index answers the WHERE; a residual condition
// that rejects rows costs later batches of at least 32. The rows are the
// oracle's either way.
TEST(ScanMechanics, BackwardLimitedIndexScansReadWhatTheLimitNeeds) {
  RealTable f;
  txn::ReadTxn r = f.db.read();
  // The fixture's rows: a = 2 for every fifth id, g = id % 7, b never 'nothing'.
  auto a2 = [](int64_t id) { return id % 5 == 0; };
  auto a2_g3 = [](int64_t id) { return id % 5 == 0 && id % 7 == 3; };
  auto none = [](int64_t) { return false; };
  struct Case {
    const char* where;
    uint64_t limit;
    uint64_t cells;
    bool (*keeps)(int64_t id);
  } cases[] = {
      {"a = 2", 1, 1, a2},
      {"a = 2", 5, 5, a2},
      {"a = 2", 300, 256 + 44, a2},  // every a = 2 entry; a backward walk resumes below its last entry
      // g = 3 keeps one a = 2 row in 7 (ids 1465, 1430, ...: entries 8, 15,
      // ...): the first walk reads the limit, the later ones 32 each.
      {"a = 2 AND g = 3", 1, 1 + 32, a2_g3},
      {"a = 2 AND g = 3", 5, 5 + 32, a2_g3},
      {"a = 1 AND b = 'nothing'", 3, 1200, none},  // every a = 1 entry, 3 then 32 at a time
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.where) + " LIMIT " + std::to_string(c.limit));
    const Expr where = parse_expr(c.where);
    const AccessPath path = plan_access_path(f.t, &where, true);
    ASSERT_TRUE(std::holds_alternative<path::IndexScan>(path));
    ASSERT_EQ(std::get<path::IndexScan>(path).index_name, "ai");
    WatchedSource s(r, 0);
    auto got = execute_access_path(s, f.t, &where, c.limit, path, nullptr, KeyDirection::Backward);
    ASSERT_TRUE(got) << got.error().display();
    std::vector<int64_t> want;
    for (int64_t id = 1500; id >= 1 && want.size() < c.limit; --id) {
      if (c.keeps(id)) want.push_back(id);
    }
    EXPECT_EQ(ids(got->rows), want);
    EXPECT_EQ(s.scanned, c.cells);
  }
}

TEST(ScanMechanics, LimitZeroReadsNothingAndLimitsStopWalks) {
  RealTable f;
  txn::ReadTxn r = f.db.read();
  const Expr where = parse_expr("id > 100");
  for (const AccessPath& path : {AccessPath(path::FullScan{}), plan_access_path(f.t, &where, true)}) {
    for (uint64_t limit : {0, 1, 7}) {
      WatchedSource s(r, 0);
      auto got = execute_access_path(s, f.t, &where, limit, path, nullptr);
      ASSERT_TRUE(got);
      EXPECT_EQ(got->rows.size(), limit);
      if (limit == 0) EXPECT_EQ(s.scanned, 0u);
      if (!got->rows.empty()) EXPECT_EQ(got->rows[0][0].as_integer(), 101);
    }
  }
}

// Cancels at a random page or value of every scan and driver: the result is
// Interrupted without rows whenever the flag tripped, and the visited cells
// are counted either way.
TEST(ScanMechanics, CancellationAtAnyPointFailsWithoutRows) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  RealTable f;
  txn::ReadTxn r = f.db.read();
  struct Where {
    const char* sql;
    bool inverted;
  } wheres[] = {{"a > 1 AND g = 3", false}, {"id = 77", false},       {"id BETWEEN 200 AND 900", false},
                {"a = 1", false},           {"a = 2 AND id > 40", false}, {"doc @> '{\"k\": 1}'::jsonb", true}};
  const char* selects[] = {"SELECT g, COUNT(*) FROM t GROUP BY g", "SELECT * FROM t ORDER BY b DESC LIMIT 5",
                           "SELECT SUM(a) FROM t WHERE g > 2", "SELECT COUNT(*) FROM t WHERE a = 2",
                           "SELECT * FROM t ORDER BY id LIMIT 40", "SELECT * FROM t ORDER BY id DESC LIMIT 900",
                           "SELECT COUNT(*) FROM t WHERE id > 300"};
  const char* projections[] = {"SELECT * FROM t", "SELECT b, a FROM t", "SELECT a + g, id FROM t"};
  for (int round = 0; round < 60; ++round) {
    for (const Where& w : wheres) {
      SCOPED_TRACE(w.sql);
      const Expr where = parse_expr(w.sql);
      const AccessPath path = plan_access_path(f.t, &where, true);
      WatchedSource s(r, 1 + rng() % 2000);
      const KeyDirection direction = w.inverted || rng() % 2 == 0 ? KeyDirection::Forward : KeyDirection::Backward;
      auto got = execute_access_path(s, f.t, &where, std::nullopt, path, nullptr, direction);
      if (s.tripped()) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is_interrupted()) << got.error().display();
      } else {
        ASSERT_TRUE(got) << got.error().display();
      }
      EXPECT_EQ(s.scanned, s.charges);
    }
    for (const char* sql : selects) {
      SCOPED_TRACE(sql);
      const SelectStmt select = parse_select(sql);
      auto plan = choose_fused_strategy(select, f.t, nullptr);
      ASSERT_TRUE(plan);
      WatchedSource s(r, 1 + rng() % 2000);
      auto got = execute_fused_plan(s, *plan, select, f.t);
      if (s.tripped()) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is_interrupted()) << got.error().display();
      } else {
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_TRUE(got->has_value());
      }
      EXPECT_EQ(s.scanned, s.charges);
    }
    for (const char* sql : projections) {
      SCOPED_TRACE(sql);
      WatchedSource s(r, 1 + rng() % 2000);
      auto got = execute_plain_projection(s, parse_select(sql), f.t, s.cancel());
      if (s.tripped()) {
        ASSERT_FALSE(got);
        EXPECT_TRUE(got.error().is_interrupted()) << got.error().display();
      } else {
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_TRUE(got->has_value());
        EXPECT_EQ((*got)->rows.size(), 1500u);
      }
      EXPECT_EQ(s.scanned, s.charges);
    }
  }
}

TEST(ScanMechanics, ABudgetBelowTheFirstValueStopsEveryScan) {
  RealTable f;
  txn::ReadTxn r = f.db.read();
  auto budget = std::make_shared<txn::ReadBudget>();
  budget->remaining = 3;
  r.set_budget(budget);
  for (const char* sql : {"g = 3", "id > 5", "a = 1", "id = 9"}) {
    const Expr where = parse_expr(sql);
    auto got = execute_access_path(r, f.t, &where, std::nullopt, plan_access_path(f.t, &where, true), nullptr);
    ASSERT_FALSE(got) << sql;
    ASSERT_NE(got.error().storage_error(), nullptr) << got.error().display();
    EXPECT_TRUE(got.error().storage_error()->is(storage::StorageErrorKind::ReadBudgetExceeded)) << sql;
  }
}

TEST(ScanMechanics, ScopeCellsCountTheCellsVisited) {
  RealTable f;
  txn::ScopeCellGuard guard = txn::register_thread_scope(f.db.manager().id());
  txn::ReadTxn r = f.db.read();
  const Expr where = parse_expr("g = 3");
  ASSERT_TRUE(execute_access_path(r, f.t, &where, std::nullopt, path::FullScan{}, nullptr));
  EXPECT_EQ(guard.count(), 1500u);
  const Expr range = parse_expr("id > 1490");
  ASSERT_TRUE(execute_access_path(r, f.t, &range, std::nullopt, plan_access_path(f.t, &range, true), nullptr));
  EXPECT_EQ(guard.count(), 1500u + 11u);  // from the seek position: 1490 is read and skipped
}

TEST(ScanMechanics, WhereErrorsAndShortCircuits) {
  RealTable f;
  AccessDb empty_db;
  const TableSchema empty = f.t.clone();
  empty_db.create(empty, {});
  txn::ReadTxn r = f.db.read();
  txn::ReadTxn e = empty_db.read();
  set_thread_parameters({Value::integer(1), Value::integer(2)});
  const Expr third = parse_expr("a = $3");
  auto got = execute_access_path(r, f.t, &third, std::nullopt, path::FullScan{}, nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().display(), "parameter count mismatch: expected 3, got 2");
  set_thread_parameters({});
  const Expr misspelt = parse_expr("nme = 1");
  for (txn::ReadTxn* txn : {&r, &e}) {
    for (const AccessPath& path : {AccessPath(path::FullScan{}), AccessPath(path::PkLookup{{Value::integer(1)}, false})}) {
      got = execute_access_path(*txn, f.t, &misspelt, std::nullopt, path, nullptr);
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().display(), "column 'nme' not found");
    }
  }
  const Expr guarded = parse_expr("0 AND 1/0 = 1");
  for (bool compiled : {true, false}) {
    set_access_shortcuts({true, compiled, true});
    got = execute_access_path(r, f.t, &guarded, std::nullopt, path::FullScan{}, nullptr);
    set_access_shortcuts({});
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_TRUE(got->rows.empty());
  }
}


// An index scan whose equalities fix every index column takes the row key
// as the bytes after the encoded prefix, without decoding the entry's index
// values: decoding them must stop exactly where the prefix ends, whatever
// the values (texts and blobs with zero bytes, reals, NULLs).
TEST(ScanMechanics, IndexValuesDecodeToTheEndOfTheirPrefix) {
  std::mt19937_64 rng(20261217u);
  auto random_value = [&]() -> Value {
    std::string bytes(rng() % 24, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() % 4 == 0 ? 0 : rng() % 256);
    std::string text;  // valid UTF-8, zero bytes included
    for (size_t i = 0, n = rng() % 12; i < n; ++i) text += rng() % 3 == 0 ? std::string(1, '\0') : "a\xc3\xa9";
    switch (rng() % 6) {
      case 0: return Value::null();
      case 1: return Value::integer(static_cast<int64_t>(rng()));
      case 2: return Value::real(static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 7.0);
      case 3: return Value::text(text);
      case 4: return Value::blob(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
      default: return Value::timestamp(static_cast<int64_t>(rng() % 1000000));
    }
  };
  for (int round = 0; round < 2000; ++round) {
    const size_t columns = 1 + rng() % 3;
    std::vector<uint8_t> key;
    for (size_t i = 0; i < columns; ++i) encode_key_value(key, random_value());
    const size_t prefix = key.size();
    for (size_t i = 0, n = 1 + rng() % 2; i < n; ++i) encode_key_value(key, random_value());
    auto row_key = index_entry_row_key(key, {}, false, columns);
    ASSERT_TRUE(row_key.has_value()) << "round " << round;
    EXPECT_EQ(*row_key, std::vector<uint8_t>(key.begin() + static_cast<std::ptrdiff_t>(prefix), key.end()))
        << "round " << round;
  }
}

}  // namespace
}  // namespace dz::sql

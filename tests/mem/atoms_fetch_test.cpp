// The fetch family, fetch by ids and edge reads over rows stored as the
// writers store them, in a plaintext and an encrypted region.
#include "atoms_fixture.hpp"

#include "json/json_reader.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/maintenance_reads.hpp"
#include "mem/limits/read_limits.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem::testing {
namespace {

class FetchTest : public AtomsTest {
 protected:
  // Atoms 1-10 of kind "f" in "r" (plaintext) and 11-20 in "e" (encrypted).
  void seed_ten() {
    for (int i = 1; i <= 10; ++i) {
      seed_plain(i, "f", "t" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
      seed_sealed(10 + i, "f", "t" + std::to_string(i), "{\"n\":" + std::to_string(i) + "}");
    }
  }
  std::vector<int64_t> fetch_ids(std::string_view region, FetchOptions options) {
    auto hits = fetch(*engine_, region, options);
    EXPECT_TRUE(hits) << hits.error().display();
    return hits ? ids_of(*hits) : std::vector<int64_t>{};
  }
  static std::vector<int64_t> shifted(std::vector<int64_t> ids, int64_t by) {
    for (auto& id : ids) id += by;
    return ids;
  }
};

TEST_F(FetchTest, LimitsNewestAndCursorsAgreeInBothRegions) {
  seed_ten();
  struct Case {
    const char* name;
    FetchOptions options;
    std::vector<int64_t> plain_ids;
  } cases[] = {
      {"first three", [] { FetchOptions o; o.kind = "f"; o.limit = 3; return o; }(), {1, 2, 3}},
      {"newest three", [] { FetchOptions o; o.kind = "f"; o.limit = 3; o.newest = true; return o; }(), {8, 9, 10}},
      {"after 5", [] { FetchOptions o; o.limit = 2; o.after_id = 5; return o; }(), {6, 7}},
      {"everything", [] { FetchOptions o; o.limit = UINT64_MAX; return o; }(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"newest everything", [] { FetchOptions o; o.limit = 50; o.newest = true; return o; }(),
       {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
      {"other kind", [] { FetchOptions o; o.kind = "g"; return o; }(), {}},
      {"payload filter", [] { FetchOptions o; o.payload_filter = *json::json_from_str("{\"n\":7}"); return o; }(), {7}},
      {"limit 0", [] { FetchOptions o; o.limit = 0; o.payload_filter = *json::json_from_str("{}"); return o; }(), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fetch_ids("r", c.options), c.plain_ids) << c.name;
    // The encrypted region's ids are the plaintext ones plus 10, except
    // where a cursor id is given in the plaintext range.
    if (c.options.after_id) continue;
    EXPECT_EQ(fetch_ids("E", c.options), shifted(c.plain_ids, 10)) << c.name;
  }
  FetchOptions after;
  after.after_id = 15;
  after.newest = true;
  after.limit = 2;
  EXPECT_EQ(fetch_ids("e", after), (std::vector<int64_t>{19, 20}));
  after.newest = false;
  EXPECT_EQ(fetch_ids("e", after), (std::vector<int64_t>{16, 17}));
  // A region that does not exist fails even with limit 0.
  FetchOptions zero;
  zero.limit = 0;
  EXPECT_EQ(error_of(fetch(*engine_, "x", zero)), "region 'x' not found (call create_region first)");
}

TEST_F(FetchTest, HitsCarryTheStoredFields) {
  seed_plain(1, "fact", "hello", "{\"a\":[1,\"x\"]}");
  seed_sealed(2, "fact", "sealed hello", "{\"a\":[1,\"x\"]}");
  for (int64_t id : {1, 2}) {
    auto hit = fetch_one(*engine_, id == 1 ? "r" : "e", id);
    ASSERT_TRUE(hit && *hit) << id;
    EXPECT_EQ((*hit)->kind, "fact");
    EXPECT_EQ((*hit)->text, id == 1 ? "hello" : "sealed hello");
    EXPECT_EQ((*hit)->payload, *json::json_from_str("{\"a\":[1,\"x\"]}"));
    EXPECT_EQ((*hit)->importance, 0.5f);
    EXPECT_EQ((*hit)->created_at, 1000);
    EXPECT_FALSE((*hit)->expires_at);
  }
  // Other region, missing id: absent.
  EXPECT_FALSE(*fetch_one(*engine_, "r", 2));
  EXPECT_FALSE(*fetch_one(*engine_, "e", 1));
}

TEST_F(FetchTest, ExpiryAndErasedKeysHideAtoms) {
  static int64_t now = 5'000'000;
  set_clock_for_testing([] { return now; });
  seed_plain(1, "f", "a", "null", now);      // expires exactly now: gone
  seed_plain(2, "f", "b", "null", now + 1);  // still live
  seed_sealed(3, "f", "c", "null", now);
  seed_sealed(4, "f", "d", "null");
  seed_sealed(5, "f", "e", "null");
  erase_key(5);
  EXPECT_FALSE(*fetch_one(*engine_, "r", 1));
  EXPECT_TRUE(*fetch_one(*engine_, "r", 2));
  EXPECT_FALSE(*fetch_one(*engine_, "e", 3));
  EXPECT_FALSE(*fetch_one(*engine_, "e", 5));
  FetchOptions all;
  EXPECT_EQ(fetch_ids("r", all), (std::vector<int64_t>{2}));
  EXPECT_EQ(fetch_ids("e", all), (std::vector<int64_t>{4}));
  // fetch_last skips newer atoms whose key was erased.
  auto last = fetch_last(*engine_, "e", "f");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ((*last)->id, 4);
  EXPECT_EQ((*fetch_last(*engine_, "r", "f"))->id, 2);
  EXPECT_FALSE(*fetch_last(*engine_, "r", "none"));
  auto by_ids = fetch_by_ids(*engine_, "e", std::vector<int64_t>{5, 4, 3});
  ASSERT_TRUE(by_ids);
  EXPECT_FALSE((*by_ids)[0]);
  EXPECT_EQ((*by_ids)[1]->id, 4);
  EXPECT_FALSE((*by_ids)[2]);
  set_clock_for_testing(nullptr);
}

TEST_F(FetchTest, ErasedKeysAreSkippedPageByPage) {
  // Forty atoms whose keys are erased, then one live: limit 1 still finds it.
  for (int i = 1; i <= 41; ++i) seed_sealed(i, "f", "x", i == 41 ? "{\"hit\":true}" : "{}");
  for (int i = 1; i <= 40; ++i) erase_key(i);
  FetchOptions one;
  one.limit = 1;
  EXPECT_EQ(fetch_ids("e", one), (std::vector<int64_t>{41}));
  one.payload_filter = *json::json_from_str("{\"hit\":true}");
  EXPECT_EQ(fetch_ids("e", one), (std::vector<int64_t>{41}));
  one.payload_filter = *json::json_from_str("{\"hit\":false}");
  EXPECT_EQ(fetch_ids("e", one), (std::vector<int64_t>{}));
}

TEST_F(FetchTest, FetchByIds) {
  for (int i = 1; i <= 10; ++i) seed_plain(i, "f", "t", "null");
  EXPECT_EQ(error_of(fetch_by_ids(*engine_, "r", std::vector<int64_t>{5, 7, 5})),
            "atom ids must be unique; duplicate id 5");
  EXPECT_TRUE(fetch_by_ids(*engine_, "no such region", {})->empty());
  auto two = fetch_by_ids(*engine_, "r", std::vector<int64_t>{7, 99, -5});
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 3u);
  EXPECT_EQ((*two)[0]->id, 7);
  EXPECT_FALSE((*two)[1]);
  EXPECT_FALSE((*two)[2]);
  // More ids than one IN list holds keep their order across chunks.
  std::vector<int64_t> many;
  for (int64_t i = 4097; i >= 1; --i) many.push_back(i);
  auto hits = fetch_by_ids(*engine_, "r", many);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 4097u);
  for (size_t i = 0; i < many.size(); ++i) {
    EXPECT_EQ((*hits)[i].has_value(), many[i] <= 10) << many[i];
    if ((*hits)[i]) EXPECT_EQ((*hits)[i]->id, many[i]);
  }
}

TEST_F(FetchTest, TamperedRowsAreRefusedWithTheirValue) {
  seed_plain(1, "f", "t", "null");
  struct Case {
    const char* update;
    const char* error;
  } cases[] = {
      {"UPDATE memory_atoms_d8_cosine SET score = 1e39",
       "stored number is outside the finite f32 range: 1000000000000000000000000000000000000000"},
      {"UPDATE memory_atoms_d8_cosine SET score = 0.5, immutable = 2",
       "stored boolean must be INTEGER 0 or 1, got Integer(2)"},
      {"UPDATE memory_atoms_d8_cosine SET immutable = NULL", "stored boolean must be INTEGER 0 or 1, got Null"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(exec(c.update), "ok") << c.update;
    EXPECT_EQ(error_of(fetch_one(*engine_, "r", 1)), c.error) << c.update;
  }
}

TEST_F(FetchTest, ReadLimits) {
  seed_plain(1, "abc", "hello", "null");
  seed_plain(2, "abc", "hello!", "null");
  auto rows_read = std::make_shared<ReadLimitBudget>();
  rows_read->remaining = 100;
  rows_read->per_value_limit = 28;
  {
    ReadLimitScope scope(ReadLimitKind::RowsRead, rows_read);
    auto one = fetch_one(*engine_, "r", 1);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(rows_read->remaining.load(), 72u);
    EXPECT_EQ(error_of(fetch_one(*engine_, "r", 2)),
              "memory read limit exceeded: item is 29 bytes, per-item limit is 28 bytes, 72 bytes remain");
    FetchOptions all;
    EXPECT_EQ(error_of(fetch(*engine_, "r", all)),
              "memory read limit exceeded: item is 29 bytes, per-item limit is 28 bytes, 44 bytes remain");
  }
  // The SQL engine's own read budget surfaces as the same error.
  {
    auto sql_budget = std::make_shared<ReadLimitBudget>();
    sql_budget->remaining = 1000;
    sql_budget->per_value_limit = 2;
    sql::ReadBudgetScope scope(sql_budget);
    auto refused = fetch_one(*engine_, "r", 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), MemoryErrorKind::ReadLimitExceeded);
    EXPECT_TRUE(refused.error().display().starts_with("memory read limit exceeded: item is "));
    EXPECT_NE(refused.error().display().find("per-item limit is 2 bytes"), std::string::npos);
  }
  // Returned items: the second hit does not fit; nothing is returned.
  auto returned = std::make_shared<ReadLimitBudget>();
  returned->remaining = 40;
  returned->per_value_limit = 40;
  ReadLimitScope scope(ReadLimitKind::ReturnedItems, returned);
  FetchOptions all;
  EXPECT_EQ(error_of(fetch(*engine_, "r", all)),
            "memory read limit exceeded: item is 29 bytes, per-item limit is 40 bytes, 12 bytes remain");
}

TEST_F(FetchTest, CancelledCallsReadNothing) {
  seed_ten();
  CancelFlag flag = CancelFlag::make();
  db_->set_cancel(flag);
  flag.cancel();
  const std::string cancelled = "the operation was cancelled";
  FetchOptions all;
  EXPECT_EQ(error_of(fetch(*engine_, "r", all)), cancelled);
  EXPECT_EQ(error_of(fetch(*engine_, "e", all)), cancelled);
  EXPECT_EQ(error_of(fetch_one(*engine_, "e", 11)), cancelled);
  EXPECT_EQ(error_of(fetch_by_ids(*engine_, "r", std::vector<int64_t>{1})), cancelled);
  EXPECT_EQ(error_of(fetch_edges(*engine_, "r", EdgeQuery{})), cancelled);
  // An empty id list is answered before any check; an empty batch is not.
  EXPECT_TRUE(fetch_by_ids(*engine_, "r", {}));
  EXPECT_EQ(error_of(remember_batch(*engine_, "r", {})), cancelled);
  db_->set_cancel(CancelFlag());
}

TEST_F(FetchTest, MaintenanceReads) {
  seed_ten();
  erase_key(13);
  auto conn = sql();
  auto region = engine_->resolve_region("e");
  EXPECT_EQ(*maintenance_count(*db_, *conn, 1, false, "memory_atoms_d8_cosine", CancelFlag()), 10u);
  EXPECT_EQ(*maintenance_count(*db_, *conn, 2, true, "memory_atoms_d8_cosine_enc", CancelFlag()), 9u);
  EXPECT_EQ(*maintenance_count(*db_, *conn, 7, false, "memory_atoms_d8_cosine", CancelFlag()), 0u);
  FetchOptions newest;
  newest.limit = 3;
  newest.newest = true;
  auto sealed = maintenance_fetch(*db_, *conn, 2, "memory_atoms_d8_cosine_enc", newest, region->atom_wrap_key.get(),
                                  CancelFlag());
  ASSERT_TRUE(sealed) << sealed.error().display();
  EXPECT_EQ(ids_of(*sealed), (std::vector<int64_t>{18, 19, 20}));
  // A bad key slot is raised only when its row is reached.
  ASSERT_EQ(exec("UPDATE memory_atoms_d8_cosine_enc SET key_slot = -1 WHERE id = 12"), "ok");
  FetchOptions first;
  first.limit = 1;
  EXPECT_EQ(ids_of(*maintenance_fetch(*db_, *conn, 2, "memory_atoms_d8_cosine_enc", first, region->atom_wrap_key.get(),
                                      CancelFlag())),
            (std::vector<int64_t>{11}));
  first.limit = 2;
  EXPECT_EQ(error_of(maintenance_fetch(*db_, *conn, 2, "memory_atoms_d8_cosine_enc", first,
                                       region->atom_wrap_key.get(), CancelFlag())),
            "atom 12 key_slot is out of range");
  auto plain = maintenance_fetch(*db_, *conn, 1, "memory_atoms_d8_cosine", first, nullptr, CancelFlag());
  EXPECT_EQ(ids_of(*plain), (std::vector<int64_t>{1, 2}));
}

}  // namespace
}  // namespace dz::mem::testing

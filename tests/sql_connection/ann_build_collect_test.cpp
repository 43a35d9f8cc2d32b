// The index a query builds from a table walk reads each vector cell where
// it lies, straight into the build's one buffer; only a row whose cell is
// not a whole vector (NULL, missing from an older row) is decoded into a
// value. Whatever road each row takes, the index answers as the exact road
// does: ids of both signs, NULL and zero vectors, rows that predate a
// column.
#include <fmt/format.h>

#include <algorithm>
#include <random>
#include <set>

#include "connection_fixture.hpp"
#include "sql/access/ann/ann_build_rows.hpp"

namespace dz::sql::testing {
namespace {

class AnnBuildCollectTest : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    conn_ = open();
    ASSERT_NE(conn_, nullptr);
  }
  void TearDown() override {
    conn_.reset();
    ConnectionTest::TearDown();
  }

  // "id:distance" of the nearest rows (NULL distances first, as the ANN
  // road places them); `exact` asks for the exact road (an explicit NULLS
  // placement keeps the ANN road out), `with_distance` leaves the rows
  // without a distance out.
  std::vector<std::string> nearest(std::string_view op, std::string_view query, bool exact, bool with_distance) {
    auto r = conn_->query(fmt::format("SELECT id, emb {0} '{1}'::VECTOR(4) FROM docs WHERE kind = 'b'{3} "
                                      "ORDER BY emb {0} '{1}'::VECTOR(4){2} LIMIT 9",
                                      op, query, exact ? " NULLS FIRST" : "",
                                      with_distance ? fmt::format(" AND emb {} '{}'::VECTOR(4) IS NOT NULL", op, query)
                                                    : ""),
                          {});
    EXPECT_TRUE(r) << (r ? "" : r.error().display());
    std::vector<std::string> out;
    if (r) {
      for (const Row& row : r->rows) {
        out.push_back(fmt::format("{}:{}", row[0].as_integer(), row[1].is_null() ? -1.0 : row[1].as_real()));
      }
    }
    return out;
  }

  std::unique_ptr<Connection> conn_;
};

TEST_F(AnnBuildCollectTest, RowsReadInPlaceAnswerAsTheExactRoad) {
  struct Metric {
    const char* name;
    const char* op;
  };
  for (const Metric m : {Metric{"l2", "<->"}, Metric{"cosine", "<=>"}}) {
    SCOPED_TRACE(m.name);
    ASSERT_EQ(run(*conn_, "DROP TABLE IF EXISTS docs"), "ok");
    // The vector column comes after the filter column in some rows' cells
    // and is added to the older rows by ALTER: those rows lack the cell.
    ASSERT_EQ(run(*conn_, "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, note TEXT)"), "ok");
    std::mt19937_64 rng(41);
    std::uniform_real_distribution<float> d(-1, 1);
    std::uniform_int_distribution<int64_t> pick_id(-5000, 5000);
    std::set<int64_t> ids;
    while (ids.size() < 400) ids.insert(pick_id(rng));
    std::vector<int64_t> order(ids.begin(), ids.end());
    std::shuffle(order.begin(), order.end(), rng);
    uint64_t whole_decodes = 0;
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (size_t i = 0; i < 20; ++i) {
      ASSERT_EQ(run(*conn_, fmt::format("INSERT INTO docs VALUES ({}, '{}', 'old')", order[i], i % 2 ? "a" : "b")),
                "ok");
      ++whole_decodes;  // no vector cell: the column's DEFAULT, NULL
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");
    ASSERT_EQ(run(*conn_, "ALTER TABLE docs ADD COLUMN emb VECTOR(4)"), "ok");
    ASSERT_EQ(run(*conn_, fmt::format("CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = '{}', "
                                      "filters = 'kind')",
                                      m.name)),
              "ok");
    ASSERT_EQ(run(*conn_, "BEGIN"), "ok");
    for (size_t i = 20; i < order.size(); ++i) {
      std::string emb;
      if (i % 17 == 0) {
        emb = "NULL";
        ++whole_decodes;
      } else if (i % 13 == 0) {
        emb = "'[0,0,0,0]'::VECTOR(4)";
      } else {
        emb = fmt::format("'[{},{},{},{}]'::VECTOR(4)", d(rng), d(rng), d(rng), d(rng));
      }
      ASSERT_EQ(run(*conn_, fmt::format("INSERT INTO docs VALUES ({}, '{}', 'n{}', {})", order[i],
                                        i % 3 ? "b" : "a", i, emb)),
                "ok");
    }
    ASSERT_EQ(run(*conn_, "COMMIT"), "ok");

    const uint64_t builds = ann_scan_build_count();
    const uint64_t decoded = ann_build_rows_decoded();
    for (int q = 0; q < 6; ++q) {
      const std::string query = fmt::format("[{},{},{},{}]", d(rng), d(rng), d(rng), d(rng));
      for (bool with_distance : {false, true}) {
        EXPECT_EQ(nearest(m.op, query, false, with_distance), nearest(m.op, query, true, with_distance)) << query;
      }
    }
    EXPECT_EQ(ann_scan_build_count() - builds, 1u);
    EXPECT_EQ(ann_build_rows_decoded() - decoded, whole_decodes);
  }
}

}  // namespace
}  // namespace dz::sql::testing

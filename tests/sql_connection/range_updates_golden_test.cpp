// Pins what seeded multi-row UPDATEs over key ranges store under each sync
// mode: a table of integer, text and indexed columns (the text now and then
// long enough for overflow pages), updated by ranges in autocommit
// statements and explicit transactions, with a few deletes and inserts
// between. Every statement's outcome, the rows read back and every
// committed page image (decrypted; IVs are random) feed digests, so a
// cheaper update or commit road must store the same bytes, digests
// included, and answer the same rows.
#include <random>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "connection_fixture.hpp"
#include "hex_text.hpp"

namespace dz::sql::testing {
namespace {

using test_files::hex;

// Enough rows that an update of the whole table writes more leaves than
// the commit digests and seals on the calling thread alone.
constexpr int64_t kRows = 12000;

std::string text_literal(std::mt19937_64& rng) {
  if (rng() % 12 == 0) return "'" + std::string(3000 + rng() % 9000, 'L') + "'";
  if (rng() % 8 == 0) return "NULL";
  return "'" + std::string(rng() % 60, 't') + "'";
}

std::string statement(std::mt19937_64& rng) {
  const int64_t lo = static_cast<int64_t>(rng() % (kRows + 20)) - 10;
  const int64_t span = std::vector<int64_t>{1, 7, 100, 100, 400}[rng() % 5];
  const std::string where = "WHERE id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + span - 1);
  switch (rng() % 9) {
    case 0:
    case 1: return "UPDATE w SET b = b + " + std::to_string(1 + rng() % 4) + " " + where;
    case 2: return "UPDATE w SET s = " + text_literal(rng) + " " + where;
    case 3:
    case 4: return "UPDATE w SET x = x + 1 " + where;
    case 5: return "UPDATE w SET name = 'n" + std::to_string(rng() % 40) + "' " + where;
    case 6: return "UPDATE w SET b = NULL, s = s || 'x', x = x - 2 " + where + " AND id % 3 <> 1";
    case 7: return "DELETE FROM w WHERE id BETWEEN " + std::to_string(lo) + " AND " + std::to_string(lo + 2);
    default:
      return "INSERT INTO w VALUES (" + std::to_string(lo) + ", 5, 'back', " + std::to_string(rng() % 97) +
             ", 'ins') ON CONFLICT DO NOTHING";
  }
}

std::string shown(const Value& v) {
  if (v.is_null()) return "NULL";
  if (v.kind() == ValueKind::Integer) return std::to_string(v.as_integer());
  if (v.kind() == ValueKind::Text) return std::string(v.as_text());
  return "?";
}

// Rows (or the error) of `sql`, one line each, into `digest`.
void feed_rows(Connection& c, std::string_view sql, Blake3& digest) {
  auto r = c.query(sql, {});
  if (!r) {
    digest.update(r.error().display());
    return;
  }
  for (const Row& row : r->rows) {
    std::string line;
    for (const Value& v : row) line += shown(v) + ",";
    digest.update(line);
  }
}

struct Pinned {
  txn::SyncMode mode;
  uint32_t high_water_mark;
  const char* pages;
  const char* outcomes;
};

class RangeUpdatesGolden : public ConnectionTest, public ::testing::WithParamInterface<Pinned> {};

TEST_P(RangeUpdatesGolden, SeededRangeUpdatesStoreTheSamePagesAndRows) {
  const Pinned& pin = GetParam();
  db_.reset();
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) std::filesystem::remove_all(entry.path());
  core::DatabaseBuilder b = builder();
  b.sync_mode(pin.mode);
  auto h = std::move(b).create();
  ASSERT_TRUE(h) << h.error().display();
  db_ = *h;
  auto c = open();
  ASSERT_NE(c, nullptr);
  for (const char* sql : {"CREATE TABLE w (id INTEGER PRIMARY KEY, b INTEGER, s TEXT, x INTEGER, name TEXT)",
                          "CREATE INDEX w_x ON w (x)", "CREATE INDEX w_name ON w (name)"}) {
    ASSERT_EQ(run(*c, sql), "ok") << sql;
  }
  std::mt19937_64 rng(4471);
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  for (int64_t id = 0; id < kRows; ++id) {
    const std::vector<Value> row{Value::integer(id), Value::integer(static_cast<int64_t>(rng() % 1000000)),
                                 Value::text("s-" + std::to_string(rng() % 1000000)),
                                 Value::integer(static_cast<int64_t>(rng() % 97)), Value::text("abcdefgh")};
    ASSERT_EQ(run_params(*c, "INSERT INTO w VALUES ($1, $2, $3, $4, $5)", row), "ok");
  }
  ASSERT_EQ(run(*c, "COMMIT"), "ok");
  Blake3 outcomes;
  for (int group = 0; group < 60; ++group) {
    const bool explicit_txn = group % 4 == 3;
    if (explicit_txn) ASSERT_EQ(run(*c, "BEGIN"), "ok");
    for (int s = 0; s < 5; ++s) {
      const std::string sql = statement(rng);
      outcomes.update(sql);
      feed_rows(*c, sql, outcomes);
    }
    if (explicit_txn) outcomes.update(run(*c, "COMMIT"));
  }
  // Whole-table updates in one transaction: a commit of well over a
  // hundred leaves, digested and sealed on the thread pool.
  ASSERT_EQ(run(*c, "BEGIN"), "ok");
  for (const char* sql : {"UPDATE w SET x = x + 1", "UPDATE w SET b = b + 1 WHERE id % 2 = 0"}) {
    outcomes.update(sql);
    feed_rows(*c, sql, outcomes);
  }
  outcomes.update(run(*c, "COMMIT"));
  feed_rows(*c, "UPDATE w SET name = 'all'", outcomes);
  feed_rows(*c, "SELECT id, b, length(s), substr(s, 1, 8), x, name FROM w ORDER BY id", outcomes);
  feed_rows(*c, "SELECT x, count(*), sum(id) FROM w GROUP BY x ORDER BY x", outcomes);
  feed_rows(*c, "SELECT id FROM w WHERE x = 40 ORDER BY id", outcomes);
  feed_rows(*c, "SELECT id FROM w WHERE name = 'n7' ORDER BY id", outcomes);

  const storage::CommitRecord rec = db_->manager().commit_record();
  Blake3 pages;
  hash_committed_pages(rec, pages);
  pages.update(std::span<const uint8_t>(rec.merkle_root.data(), rec.merkle_root.size()));
  EXPECT_EQ(rec.high_water_mark, pin.high_water_mark);
  EXPECT_EQ(hex(pages.finalize()), pin.pages);
  EXPECT_EQ(hex(outcomes.finalize()), pin.outcomes);
}

INSTANTIATE_TEST_SUITE_P(SyncModes, RangeUpdatesGolden,
                         ::testing::Values(Pinned{txn::SyncMode::Full, 2936u, "a37e312e919f452d6fea3e5a1c13d1e301108662e2fa5bf6961eee4631b2265e",
                                                  "119858de0aa1a08fa067b858c224c5127ad585deca1ec971902a9abe3f1bcdc0"},
                                           Pinned{txn::SyncMode::Off, 2935u, "a519defba6ce8fe6a74e6a720bbcbf33888be115abe634006d4506c058617307",
                                                  "119858de0aa1a08fa067b858c224c5127ad585deca1ec971902a9abe3f1bcdc0"}),
                         [](const ::testing::TestParamInfo<Pinned>& info) {
                           return info.param.mode == txn::SyncMode::Full ? std::string("Full") : std::string("Off");
                         });

}  // namespace
}  // namespace dz::sql::testing

// Pins what seeded inserts, updates and deletes into a table of many
// indexes store: plain, composite, unique (NULLs allowed), collated,
// expression and partial B-tree indexes beside a GIN and a full-text index,
// in autocommit statements and explicit transactions. Every statement's
// outcome (with the text of each uniqueness error, so the index that
// reports first) and every committed page image (decrypted; IVs are random)
// feed digests, so a cheaper road to the index entries must store the same
// bytes and refuse the same rows in the same words.
#include <random>
#include <string>
#include <vector>

#include "base/hash.hpp"
#include "connection_fixture.hpp"
#include "hex_text.hpp"

namespace dz::sql::testing {
namespace {

using test_files::hex;

const char* const kWords[] = {"alpha", "Beta", "gamma", "DELTA", "beta", "Alpha", "omega", "kappa", "Gamma", "zeta"};

std::string word(std::mt19937_64& rng) { return kWords[rng() % std::size(kWords)]; }

// A SQL literal: NULL now and then, else what `make` gives.
template <class F>
std::string or_null(std::mt19937_64& rng, unsigned null_in, F make) {
  return rng() % null_in == 0 ? std::string("NULL") : make();
}

std::string text_literal(const std::string& s) { return "'" + s + "'"; }

std::string doc_literal(std::mt19937_64& rng) {
  std::string doc = "'{";
  const unsigned members = 1 + rng() % 4;
  for (unsigned m = 0; m < members; ++m) {
    if (m > 0) doc += ", ";
    doc += "\"k" + std::to_string(rng() % 6) + "\": ";
    switch (rng() % 3) {
      case 0: doc += std::to_string(rng() % 20); break;
      case 1: doc += "\"" + word(rng) + "\""; break;
      default: doc += "[" + std::to_string(rng() % 5) + ", \"" + word(rng) + "\"]"; break;
    }
  }
  return doc + "}'";
}

std::string body_literal(std::mt19937_64& rng) {
  std::string body;
  const unsigned words = 1 + rng() % 7;
  for (unsigned w = 0; w < words; ++w) body += (w > 0 ? " " : "") + word(rng) + "s";
  return text_literal(body);
}

std::string row_values(std::mt19937_64& rng, int64_t id) {
  auto integer = [&](unsigned range) { return [&rng, range] { return std::to_string(rng() % range); }; };
  auto text = [&] { return text_literal(word(rng)); };
  return "(" + std::to_string(id) + ", " + or_null(rng, 9, integer(30)) + ", " + or_null(rng, 9, text) + ", " +
         or_null(rng, 9, text) + ", " + or_null(rng, 4, integer(400)) + ", " + or_null(rng, 5, text) + ", " +
         or_null(rng, 6, [&] { return std::to_string(static_cast<int64_t>(rng() % 300) - 5); }) + ", " +
         or_null(rng, 7, [&] { return doc_literal(rng); }) + ", " + or_null(rng, 7, [&] { return body_literal(rng); }) +
         ")";
}

std::string assignment(std::mt19937_64& rng) {
  switch (rng() % 6) {
    case 0: return "a = " + std::to_string(rng() % 30);
    case 1: return "b = " + text_literal(word(rng)) + ", c = " + text_literal(word(rng));
    case 2: return "u = " + or_null(rng, 4, [&] { return std::to_string(rng() % 400); });
    case 3: return "v = " + text_literal(word(rng)) + ", n = " + std::to_string(static_cast<int64_t>(rng() % 300) - 5);
    case 4: return "doc = " + doc_literal(rng);
    default: return "body = " + body_literal(rng) + ", a = a + 1";
  }
}

std::string statement(std::mt19937_64& rng) {
  const int64_t id = 1 + static_cast<int64_t>(rng() % 2500);
  switch (rng() % 10) {
    case 0:
    case 1:
    case 2:
    case 3:
      return "INSERT INTO t VALUES " + row_values(rng, id);
    case 4:
      return "INSERT INTO t VALUES " + row_values(rng, id) + ", " + row_values(rng, id + 1 + rng() % 5);
    case 5:
      return "INSERT INTO t VALUES " + row_values(rng, id) + " ON CONFLICT DO NOTHING";
    case 6:
    case 7:
      return "UPDATE t SET " + assignment(rng) + " WHERE id = " + std::to_string(id);
    case 8:
      return "DELETE FROM t WHERE id = " + std::to_string(id);
    default:
      return rng() % 2 == 0 ? "DELETE FROM t WHERE a = " + std::to_string(rng() % 30)
                            : "UPDATE t SET " + assignment(rng) + " WHERE a = " + std::to_string(rng() % 30);
  }
}

TEST_F(ConnectionTest, IndexEntriesOfSeededWritesStoreTheSamePagesAndErrors) {
  auto c = open();
  ASSERT_NE(c, nullptr);
  for (const char* sql : {
           "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT COLLATE NOCASE, u INTEGER UNIQUE, "
           "v TEXT, n INTEGER, doc JSONB, body TEXT)",
           "CREATE INDEX t_a ON t (a)",
           "CREATE INDEX t_ab ON t (a, b)",
           "CREATE UNIQUE INDEX t_vn ON t (v, n)",
           "CREATE INDEX t_c ON t (c COLLATE NOCASE)",
           "CREATE INDEX t_lower ON t (lower(b))",
           "CREATE UNIQUE INDEX t_pos ON t (n) WHERE n > 250",
           "CREATE INDEX t_expr ON t ((a * 2)) WHERE a > 10",
           "CREATE INDEX t_doc ON t USING GIN (doc)",
           "CREATE INDEX t_body ON t USING fts (body)",
       }) {
    ASSERT_EQ(run(*c, sql), "ok") << sql;
  }
  std::mt19937_64 rng(2606);
  Blake3 outcomes;
  size_t refused = 0;
  for (int group = 0; group < 200; ++group) {
    const bool explicit_txn = group % 3 == 0;
    if (explicit_txn) {
      ASSERT_EQ(run(*c, "BEGIN"), "ok");
    }
    const int statements = 5 + static_cast<int>(rng() % 25);
    for (int s = 0; s < statements; ++s) {
      const std::string sql = statement(rng);
      const std::string outcome = run(*c, sql);
      outcomes.update(sql).update(outcome);
      if (outcome == "ok") continue;
      ++refused;
      // A refused statement spoils an explicit transaction: it starts again.
      if (explicit_txn) {
        ASSERT_EQ(run(*c, "ROLLBACK"), "ok");
        ASSERT_EQ(run(*c, "BEGIN"), "ok");
      }
    }
    if (explicit_txn) outcomes.update(run(*c, "COMMIT"));
  }
  // Enough refusals that the order of the uniqueness checks shows.
  EXPECT_GT(refused, 100u);

  const storage::CommitRecord rec = db_->manager().commit_record();
  Blake3 pages;
  hash_committed_pages(rec, pages);
  EXPECT_EQ(rec.high_water_mark, 82u);
  EXPECT_EQ(hex(pages.finalize()), "424fa3aa5947006cd22a9777a9d29d2140d9926397bd471388ce0c2d53b0f148");
  EXPECT_EQ(hex(outcomes.finalize()), "fe4326fb77d71f1d91c3095c06761d6553991ceda3877b21ae7edfa4aa200025");
}

}  // namespace
}  // namespace dz::sql::testing

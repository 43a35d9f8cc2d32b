// A plaintext payload is read from its stored JSONB bytes: every read hands
// back the document the stored JSON text parses to, for payloads of every
// shape (seeded random documents against the text road as the oracle).
#include <random>

#include "atoms_fixture.hpp"

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::mem::testing {
namespace {

class PayloadReadRoadTest : public AtomsTest {};

// A random JSON document as text: nested containers, escapes and non-ASCII
// text, integers at the 64-bit edges, reals, and repeated keys.
std::string random_json(std::mt19937_64& rng, int depth) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); };
  static const char* const kStrings[] = {"\"\"", "\"a\"", "\"tab\\tquote\\\"slash\\\\\"", "\"\\u00e9t\\u00e9 \\ud83d\\ude00\"",
                                         "\"caf\xc3\xa9\"", "\"line\\nbreak\"", "\"\\/\""};
  static const char* const kNumbers[] = {"0",    "-0",   "7",     "-12",      "9223372036854775807", "-9223372036854775808",
                                         "1.5",  "-0.0", "1e-6",  "2.5E+10",  "0.1", "18446744073709551616",
                                         "1E2",  "3.0"};
  const int choice = depth >= 4 ? pick(4) : pick(6);
  switch (choice) {
    case 0: return kStrings[pick(std::size(kStrings))];
    case 1: return kNumbers[pick(std::size(kNumbers))];
    case 2: return pick(2) ? "true" : "false";
    case 3: return "null";
    case 4: {
      std::string out = "[";
      const int n = pick(4);
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + random_json(rng, depth + 1);
      return out + "]";
    }
    default: {
      static const char* const kKeys[] = {"a", "b", "zz", "\\u00e9", "k k", ""};
      std::string out = "{";
      const int n = pick(5);
      for (int i = 0; i < n; ++i) {
        out += std::string(i ? "," : "") + "\"" + kKeys[pick(std::size(kKeys))] + "\":" + random_json(rng, depth + 1);
      }
      return out + "}";
    }
  }
}

std::string text_of(const json::JsonValue& v) { return *json::render_json(v); }

TEST_F(PayloadReadRoadTest, EveryReadMatchesTheStoredTextParsed) {
  std::mt19937_64 rng(20261215);
  constexpr int64_t kAtoms = 150;
  for (int64_t id = 1; id <= kAtoms; ++id) {
    // Objects as the writers store them, and now and then another top level.
    const std::string doc = rng() % 5 == 0 ? random_json(rng, 3) : "{\"p\":" + random_json(rng, 0) + "}";
    seed_plain(id, "k", "t", doc);
  }
  // The oracle: the stored bytes rendered as text by SQL, then parsed.
  sql::QueryResult stored = rows("SELECT id, CAST(payload AS TEXT) FROM memory_atoms_d8_cosine ORDER BY id");
  ASSERT_EQ(stored.rows.size(), static_cast<size_t>(kAtoms));
  std::vector<std::string> expected;
  for (const auto& row : stored.rows) {
    auto parsed = json::json_from_str(row[1].as_text());
    ASSERT_TRUE(parsed) << row[1].as_text();
    expected.push_back(text_of(*parsed));
  }

  FetchOptions all;
  all.limit = UINT64_MAX;
  auto fetched = fetch(*engine_, "r", all);
  ASSERT_TRUE(fetched) << fetched.error().display();
  ASSERT_EQ(fetched->size(), static_cast<size_t>(kAtoms));
  std::vector<int64_t> ids;
  for (int64_t id = 1; id <= kAtoms; ++id) ids.push_back(id);
  auto by_ids = fetch_by_ids(*engine_, "r", ids);
  ASSERT_TRUE(by_ids) << by_ids.error().display();
  for (int64_t id = 1; id <= kAtoms; ++id) {
    SCOPED_TRACE(id);
    const std::string& want = expected[static_cast<size_t>(id - 1)];
    EXPECT_EQ(text_of((*fetched)[static_cast<size_t>(id - 1)].payload), want);
    ASSERT_TRUE((*by_ids)[static_cast<size_t>(id - 1)]);
    EXPECT_EQ(text_of((*by_ids)[static_cast<size_t>(id - 1)]->payload), want);
    auto one = fetch_one(*engine_, "r", id);
    ASSERT_TRUE(one && *one);
    EXPECT_EQ(text_of((*one)->payload), want);
  }
  auto last = fetch_last(*engine_, "r", "k");
  ASSERT_TRUE(last && *last);
  EXPECT_EQ(text_of((*last)->payload), expected.back());
}

}  // namespace
}  // namespace dz::mem::testing

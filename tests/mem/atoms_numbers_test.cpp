// Payload numbers on their way through both kinds of region. A sealed
// payload keeps each number's text as the writer received it; a plaintext
// payload lives in a JSONB column, which keeps 64-bit integers and finite
// doubles (a longer integer as the nearest double, re-rendered in the
// codec's text) and turns away numbers beyond the double range before
// anything is written.
#include "atoms_fixture.hpp"

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"

namespace dz::mem::testing {
namespace {

const std::string k50 = "12345678901234567890123456789012345678901234567890";

struct NumberCase {
  std::string sent;      // as received, verbatim (the MCP reader keeps it so)
  std::string plain;     // what a plaintext region hands back, or the refusal
  bool plain_refused;
};

const NumberCase kCases[] = {
    {"1e400", "unsupported number: 1e400", true},
    {"-1e400", "unsupported number: -1e400", true},
    {"1e+400", "unsupported number: 1e+400", true},
    {"1E-400", "0.0", false},  // below the double range: a zero, as the codec reads it
    {k50, "1.2345678901234567e+49", false},
    {"0.1", "0.1", false},
    {"-0", "0", false},
    {"-0.0", "-0.0", false},
    {"1E2", "100.0", false},
    {"0.000001", "1e-6", false},
    {"9223372036854775807", "9223372036854775807", false},
};

json::JsonValue payload_with(const std::string& number) {
  auto v = json::json_from_str_verbatim("{\"n\":" + number + ",\"deep\":[{\"m\":" + number + "}]}");
  EXPECT_TRUE(v) << number;
  return std::move(*v);
}

std::string text_of(const json::JsonValue& v) { return *json::render_json(v); }

std::string expected_text(const std::string& number) {
  return "{\"deep\":[{\"m\":" + number + "}],\"n\":" + number + "}";
}

class PayloadNumbersTest : public AtomWritesTest {
 protected:
  // The payload of atom `id` as fetch_by_ids and a filtered fetch return it.
  std::string read_back(const char* region, int64_t id) {
    const int64_t ids[] = {id};
    auto by_id = fetch_by_ids(*engine_, region, ids);
    EXPECT_TRUE(by_id && (*by_id)[0]) << error_of(by_id);
    if (!by_id || !(*by_id)[0]) return "missing";
    FetchOptions options;
    options.after_id = id - 1;
    options.limit = 1;
    auto fetched = fetch(*engine_, region, options);
    EXPECT_TRUE(fetched && fetched->size() == 1) << error_of(fetched);
    if (fetched && fetched->size() == 1) EXPECT_EQ(text_of((*fetched)[0].payload), text_of((*by_id)[0]->payload));
    return text_of((*by_id)[0]->payload);
  }
};

TEST_F(PayloadNumbersTest, SealedPayloadsKeepEveryNumberText) {
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent);
    auto a = atom("x");
    a.payload = payload_with(c.sent);
    auto id = remember(*engine_, "e", a, {}, nullptr);
    ASSERT_TRUE(id) << id.error().display();
    EXPECT_EQ(read_back("e", *id), expected_text(c.sent));
    std::vector<AtomInput> batch{a};
    auto ids = remember_batch(*engine_, "e", batch);
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(read_back("e", (*ids)[0]), expected_text(c.sent));
    // The same payload again is no change; another number text is one.
    EXPECT_EQ(update_atom_payload(*engine_, "e", *id, payload_with(c.sent)).value(), false);
    EXPECT_EQ(update_atom_payload(*engine_, "e", *id, payload_with("7")).value(), true);
    EXPECT_EQ(update_atom_payload(*engine_, "e", *id, payload_with(c.sent)).value(), true);
    EXPECT_EQ(read_back("e", *id), expected_text(c.sent));
  }
}

TEST_F(PayloadNumbersTest, PlaintextPayloadsFollowTheJsonbColumn) {
  int64_t next = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.sent);
    auto a = atom("x");
    a.payload = payload_with(c.sent);
    std::vector<AtomInput> batch{atom("first"), a};
    auto id = remember(*engine_, "r", a, {}, nullptr);
    auto ids = remember_batch(*engine_, "r", batch);
    if (c.plain_refused) {
      EXPECT_EQ(error_of(id), c.plain);
      EXPECT_EQ(error_of(ids), c.plain);
      // Nothing written: the ids stay free.
      ASSERT_EQ(remember(*engine_, "r", atom("ok"), {}, nullptr).value(), next);
      ++next;
      EXPECT_EQ(error_of(update_atom_payload(*engine_, "r", next - 1, payload_with(c.sent))), c.plain);
      EXPECT_EQ(read_back("r", next - 1), "null");
      continue;
    }
    ASSERT_TRUE(id) << id.error().display();
    ASSERT_TRUE(ids) << ids.error().display();
    EXPECT_EQ(*id, next);
    next += 3;
    EXPECT_EQ(read_back("r", *id), expected_text(c.plain));
    EXPECT_EQ(read_back("r", (*ids)[1]), expected_text(c.plain));
    EXPECT_EQ(update_atom_payload(*engine_, "r", (*ids)[0], payload_with(c.sent)).value(), true);
    EXPECT_EQ(read_back("r", (*ids)[0]), expected_text(c.plain));
  }
}

TEST_F(PayloadNumbersTest, TheFirstUnstorableNumberInDocumentOrderIsNamed) {
  auto a = atom("x");
  a.payload = *json::json_from_str_verbatim(R"({"a":[2,{"x":-1e400}],"b":1e400,"c":[1E999]})");
  EXPECT_EQ(error_of(remember(*engine_, "r", a, {}, nullptr)), "unsupported number: -1e400");
}

TEST_F(PayloadNumbersTest, EdgeEvidenceBeyondTheDoubleRangeIsRefused) {
  const int64_t a = remember(*engine_, "r", atom("a"), {}, nullptr).value();
  const int64_t b = remember(*engine_, "r", atom("b"), {}, nullptr).value();
  const json::JsonValue huge = payload_with("1e400");
  EXPECT_EQ(error_of(link(*engine_, "r", a, b, EdgeKind::Causes, 1.0f, &huge)),
            "unsupported number: 1e400");
  const int64_t sources[] = {a};
  EXPECT_EQ(error_of(remember(*engine_, "r", atom("c"), sources, &huge)), "unsupported number: 1e400");
  EXPECT_EQ(count("SELECT COUNT(*) FROM memory_edges"), 0);
  EXPECT_EQ(remember(*engine_, "r", atom("d"), {}, nullptr).value(), b + 1);
  const json::JsonValue fine = payload_with(k50);
  ASSERT_TRUE(link(*engine_, "r", a, b, EdgeKind::Causes, 1.0f, &fine));
  EdgeQuery q;
  q.limit = 10;
  auto edges = fetch_edges(*engine_, "r", q);
  ASSERT_TRUE(edges && edges->size() == 1);
  EXPECT_EQ(text_of(*(*edges)[0].evidence), expected_text("1.2345678901234567e+49"));
}

}  // namespace
}  // namespace dz::mem::testing

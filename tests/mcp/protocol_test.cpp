#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "mcp/protocol/frame_encoding.hpp"
#include "mcp/protocol/in_flight.hpp"
#include "mcp/protocol/jsonrpc.hpp"
#include "mcp/protocol/request_id.hpp"
#include "mcp/protocol/white_space.hpp"

namespace dz::mcp {
namespace {

using json::JsonValue;

JsonValue parse(std::string_view text) { return json::json_from_str_verbatim(text).value(); }
std::string wire(const JsonValue& v) { return json::render_json(v).value(); }

TEST(RequestIdKey, NormalisesNumbersAndKeepsKindsApart) {
  struct Case {
    const char* id;
    const char* key;  // nullptr: no key
    RequestIdKey::Kind kind = RequestIdKey::Kind::Number;
  } cases[] = {
      {"7", "7"}, {"7.0", "7"}, {"7e0", "7"}, {"7E0", "7"}, {"70e-1", "7"}, {"-0.0", "0"}, {"-3", "-3"},
      {"\"7\"", "7", RequestIdKey::Kind::String}, {"\"\"", "", RequestIdKey::Kind::String},
      {"18446744073709551615", "18446744073709551615"}, {"-9223372036854775808", "-9223372036854775808"},
      {"9007199254740993", "9007199254740993"}, {"9007199254740991.0", "9007199254740991"},
      {"18446744073709551616", nullptr}, {"9007199254740993.0", nullptr}, {"1.5", nullptr}, {"1e16", nullptr},
      {"1e300", nullptr}, {"true", nullptr}, {"null", nullptr}, {"[1]", nullptr}, {"{}", nullptr},
  };
  for (const Case& c : cases) {
    auto key = request_id_key(parse(c.id));
    if (c.key == nullptr) {
      EXPECT_FALSE(key) << c.id;
      continue;
    }
    ASSERT_TRUE(key) << c.id;
    EXPECT_EQ(key->text, c.key) << c.id;
    EXPECT_EQ(key->kind, c.kind) << c.id;
  }
  EXPECT_NE(request_id_key(parse("7")), request_id_key(parse("\"7\"")));
}

TEST(RequestIdKey, ResponseIdEchoesTheIdAsReceived) {
  EXPECT_EQ(wire(response_id_of(parse(R"({"id":1.0})"))), "1.0");
  EXPECT_EQ(wire(response_id_of(parse(R"({"id":1e3})"))), "1e3");
  EXPECT_EQ(wire(response_id_of(parse(R"({"id":1.5})"))), "null");
  EXPECT_EQ(wire(response_id_of(parse(R"({"x":1})"))), "null");
  EXPECT_EQ(wire(response_id_of(parse(R"([1])"))), "null");
}

TEST(InFlightRegistry, RegistersRetiresAndCancelsByKey) {
  InFlightRegistry registry;
  const RequestIdKey seven{RequestIdKey::Kind::Number, "7"};
  EntryRef first = registry.register_id(seven, true);
  ASSERT_TRUE(first);
  EXPECT_FALSE(registry.register_id(seven, true)) << "a key in flight is refused";

  registry.cancel(seven);
  registry.cancel(seven);
  EXPECT_EQ(first->state(), EntryState::Cancelled);
  EXPECT_TRUE(first->cancel_flag().is_cancelled());
  EXPECT_TRUE(first->cancelled_by_client());
  EXPECT_FALSE(first->claim()) << "a cancelled request is never answered";

  // Retiring under a key that a newer request took over leaves the newer one.
  registry.remove_if_owner(seven, first);
  EntryRef second = registry.register_id(seven, true);
  ASSERT_TRUE(second);
  registry.remove_if_owner(seven, first);
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(second->claim());
  registry.cancel(seven);
  EXPECT_EQ(second->state(), EntryState::Answered) << "an answered request stays answered";
  EXPECT_FALSE(second->cancel_flag().is_cancelled());
  registry.remove_if_owner(seven, second);
  EXPECT_EQ(registry.size(), 0u);

  registry.cancel(RequestIdKey{RequestIdKey::Kind::String, "unknown"});  // silent
}

TEST(InFlightRegistry, CancelAllSparesInitializeAndAnswered) {
  InFlightRegistry registry;
  EntryRef pending = registry.register_id({RequestIdKey::Kind::Number, "1"}, true);
  EntryRef initialize = registry.register_id({RequestIdKey::Kind::Number, "2"}, false);
  EntryRef answered = registry.register_id({RequestIdKey::Kind::Number, "3"}, true);
  ASSERT_TRUE(answered->claim());
  registry.cancel_all_in_flight();
  EXPECT_EQ(pending->state(), EntryState::Cancelled);
  EXPECT_FALSE(pending->cancelled_by_client());
  EXPECT_EQ(initialize->state(), EntryState::Pending);
  EXPECT_TRUE(initialize->claim());
  EXPECT_EQ(answered->state(), EntryState::Answered);
  EXPECT_EQ(registry.size(), 3u) << "cancelling retires nothing";
}

TEST(InFlightRegistry, ClaimAndCancelRaceHasOneWinner) {
  for (int round = 0; round < 200; ++round) {
    auto entry = std::make_shared<InFlightEntry>(true);
    std::atomic<int> claims{0};
    std::thread canceller([&] { entry->cancel(true); });
    if (entry->claim()) ++claims;
    canceller.join();
    const bool cancelled = entry->state() == EntryState::Cancelled;
    EXPECT_NE(claims.load() == 1, cancelled);
    EXPECT_EQ(entry->cancel_flag().is_cancelled(), cancelled);
  }
}

TEST(PendingByteBudget, ThreeFullFramesFitAndAFourthDoesNot) {
  PendingByteBudget budget;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(budget.reserve(kDefaultFrameLimit));
  EXPECT_FALSE(budget.reserve(kDefaultFrameLimit));
  EXPECT_TRUE(budget.reserve(kMaxPendingBytes - 3 * kDefaultFrameLimit));
  EXPECT_FALSE(budget.reserve(1));
  EXPECT_FALSE(budget.reserve(UINT64_MAX)) << "no overflow";
  budget.release(UINT64_MAX);
  EXPECT_EQ(budget.used(), 0u) << "a release never goes below zero";
  {
    PendingReservation held(std::shared_ptr<PendingByteBudget>(&budget, [](auto*) {}), 10);
    ASSERT_TRUE(budget.reserve(10));
    EXPECT_EQ(budget.used(), 10u);
  }
  EXPECT_EQ(budget.used(), 0u) << "a reservation gives its bytes back when dropped";
}

TEST(JsonRpcErrors, WireShapes) {
  struct Case {
    JsonValue response;
    const char* wire;
  } cases[] = {
      {server_busy_error(JsonValue::from_i64(5), "request queue is full"),
       R"({"error":{"code":-31998,"data":{"maxPendingBytes":33554432,"maxPendingRequests":16,"reason":"request queue is full"},"message":"server is busy"},"id":5,"jsonrpc":"2.0"})"},
      {jsonrpc_error_response(JsonValue::null(), code::kParseError, "parse error: invalid JSON"),
       R"({"error":{"code":-32700,"message":"parse error: invalid JSON"},"id":null,"jsonrpc":"2.0"})"},
      {jsonrpc_result_response(parse("1.0"), JsonValue::object()), R"({"id":1.0,"jsonrpc":"2.0","result":{}})"},
      {jsonrpc_result_response(parse("\"a\""), parse(R"({"b":1,"a":[1e3,"x\n\t\u0001/é"]})")),
       "{\"id\":\"a\",\"jsonrpc\":\"2.0\",\"result\":{\"a\":[1e3,\"x\\n\\t\\u0001/\xC3\xA9\"],\"b\":1}}"},
  };
  for (const Case& c : cases) EXPECT_EQ(wire(c.response), c.wire);
}

TEST(FrameEncoding, LimitIsInclusiveAndFallbacksShrink) {
  const JsonValue response = jsonrpc_result_response(JsonValue::from_i64(1), parse(R"({"pad":"xxxxxxxxxx"})"));
  const std::string text = wire(response);
  EXPECT_EQ(encode_json_limited(response, text.size()), text);
  EXPECT_FALSE(encode_json_limited(response, text.size() - 1));
  EXPECT_EQ(encode_response_frame(response, text.size()), text);

  // One byte short: the error with data when it fits, then without id and
  // data, then the fixed text.
  const std::string big_id = "\"" + std::string(200, 'i') + "\"";
  const JsonValue huge = jsonrpc_result_response(parse(big_id), parse(R"({"pad":")" + std::string(600, 'x') + "\"}"));
  const std::string with_data =
      R"({"error":{"code":-32603,"data":{"hint":"narrow the query or lower its limit","maxFrameBytes":512},"message":"response exceeds stdio frame limit"},"id":)" +
      big_id + R"(,"jsonrpc":"2.0"})";
  const std::string bare = R"({"error":{"code":-32603,"message":"response exceeds stdio frame limit"},"id":null,"jsonrpc":"2.0"})";
  EXPECT_EQ(encode_response_frame(huge, 512), with_data);
  EXPECT_EQ(encode_response_frame(huge, 200), bare);
  const std::string fixed = encode_response_frame(huge, 50);
  EXPECT_EQ(fixed.size(), 98u);
  EXPECT_EQ(fixed, R"({"jsonrpc":"2.0","id":null,"error":{"code":-32603,"message":"response exceeds stdio frame limit"}})");
}

TEST(WhiteSpace, TrimsTheUnicodeSet) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"  mock  ", "mock"},
      {"\t\n\v\f\r mock", "mock"},
      {"\xC2\x85\xC2\xA0mock\xE3\x80\x80\xE2\x80\xAF", "mock"},
      {"\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A\xE2\x80\xA8\xE2\x80\xA9\xE2\x81\x9F", ""},
      {"\xE2\x80\x8B" "x", "\xE2\x80\x8B" "x"},  // zero width space is not white space
      {"a b", "a b"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace dz::mcp

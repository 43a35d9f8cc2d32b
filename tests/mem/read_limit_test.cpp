// Read limits: the charged size of JSON values, charges against the
// innermost budget of each kind, and concurrent charges on one budget.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "json/json_reader.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {
namespace {

json::JsonValue parse(std::string_view text) {
  auto v = json::json_from_str(text);
  EXPECT_TRUE(v) << text;
  return v ? std::move(*v) : json::JsonValue();
}

std::shared_ptr<ReadLimitBudget> budget(uint64_t remaining, uint64_t per_item) {
  auto b = std::make_shared<ReadLimitBudget>();
  b->remaining = remaining;
  b->per_value_limit = per_item;
  return b;
}

std::string error_of(const Result<void, MemoryError>& r) { return r ? "ok" : r.error().display(); }

TEST(JsonChargedSize, NodeSizes) {
  struct Case {
    const char* json;
    uint64_t size;
  } cases[] = {
      {"null", 20}, {"true", 21}, {"false", 21}, {"\"abc\"", 19}, {"1.5", 19}, {"[]", 16},
      {"[1]", 34}, {"{\"a\":1}", 35}, {"{}", 16},
      // 16+2 for the array, 20 for null, 16+1+1 for the object with key "k", 16+1 for 7.
      {"[null,{\"k\":7}]", 18 + 20 + 18 + 17},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_charged_size(parse(c.json), UINT64_MAX), c.size) << c.json;
  }
}

TEST(JsonChargedSize, StopsOnceTheBoundIsPassed) {
  // Children are visited last first: the walk passes a bound of 40 after the
  // array (18) and its last element "bbbbbbbbbb" (26), never visiting the first.
  auto v = parse("[\"aaaaaaaaaaaaaaaaaaaaaaaa\",\"bbbbbbbbbb\"]");
  EXPECT_EQ(json_charged_size(v, 40), 18u + 26u);
  EXPECT_EQ(json_charged_size(v, UINT64_MAX), 18u + 26u + 40u);
}

TEST(ReadLimitCharges, WithoutAScopeEverythingPasses) {
  EXPECT_EQ(read_limit_current(ReadLimitKind::RowsRead), nullptr);
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, UINT64_MAX)), "ok");
  EXPECT_EQ(error_of(read_limit_charge_payload(ReadLimitKind::ReturnedItems, 1 << 30, 1 << 30, parse("[1,2]"))), "ok");
}

TEST(ReadLimitCharges, PerItemLimitAndRemainingBytes) {
  auto b = budget(100, 28);
  ReadLimitScope scope(ReadLimitKind::RowsRead, b);
  // An atom of kind "abc", text "hello" and a null payload costs 3 + 5 + 20.
  EXPECT_EQ(error_of(read_limit_charge_payload(ReadLimitKind::RowsRead, 3, 5, json::JsonValue())), "ok");
  EXPECT_EQ(b->remaining.load(), 72u);
  EXPECT_EQ(error_of(read_limit_charge_payload(ReadLimitKind::RowsRead, 3, 6, json::JsonValue())),
            "memory read limit exceeded: item is 29 bytes, per-item limit is 28 bytes, 72 bytes remain");
  EXPECT_EQ(b->remaining.load(), 72u);
  // The other kind has no scope: it is not limited.
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::ReturnedItems, 1000)), "ok");
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 28)), "ok");
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 28)), "ok");
  EXPECT_EQ(b->remaining.load(), 16u);
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 17)),
            "memory read limit exceeded: item is 17 bytes, per-item limit is 28 bytes, 16 bytes remain");
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 16)), "ok");
  EXPECT_EQ(b->remaining.load(), 0u);
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 1)),
            "memory read limit exceeded: item is 1 bytes, per-item limit is 28 bytes, 0 bytes remain");
  EXPECT_EQ(error_of(read_limit_charge_bytes(ReadLimitKind::RowsRead, 0)), "ok");
}

TEST(ReadLimitCharges, ScopesNestAndRestore) {
  auto outer = budget(1000, 1000);
  auto inner = budget(10, 10);
  {
    ReadLimitScope a(ReadLimitKind::ReturnedItems, outer);
    {
      ReadLimitScope b(ReadLimitKind::ReturnedItems, inner);
      EXPECT_EQ(read_limit_current(ReadLimitKind::ReturnedItems), inner);
      EXPECT_FALSE(read_limit_charge_bytes(ReadLimitKind::ReturnedItems, 11));
    }
    EXPECT_EQ(read_limit_current(ReadLimitKind::ReturnedItems), outer);
    EXPECT_TRUE(read_limit_charge_bytes(ReadLimitKind::ReturnedItems, 11));
    EXPECT_EQ(outer->remaining.load(), 989u);
  }
  EXPECT_EQ(read_limit_current(ReadLimitKind::ReturnedItems), nullptr);
}

TEST(ReadLimitCharges, AtomChargeScrubsWhatItRefuses) {
  auto b = budget(1000, 30);
  ReadLimitScope scope(ReadLimitKind::RowsRead, b);
  std::string text = "a secret text that is long enough";
  json::JsonValue payload = parse("{\"k\":\"secret\"}");
  auto r = read_limit_charge_atom(3, text, payload);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), MemoryErrorKind::ReadLimitExceeded);
  EXPECT_TRUE(text.empty());
  EXPECT_TRUE(payload.is_null());
  EXPECT_EQ(b->remaining.load(), 1000u);
}

TEST(ReadLimitCharges, EdgesAreChargedByTheirEvidence) {
  auto b = budget(40, 40);
  ReadLimitScope scope(ReadLimitKind::RowsRead, b);
  EXPECT_EQ(error_of(read_limit_charge_edges(ReadLimitKind::RowsRead, nullptr)), "ok");
  auto evidence = parse("{\"a\":1}");
  EXPECT_EQ(error_of(read_limit_charge_edges(ReadLimitKind::RowsRead, &evidence)), "ok");
  EXPECT_EQ(b->remaining.load(), 5u);
  // The walk stops once it passes the 5 bytes left: the object alone (18).
  EXPECT_EQ(error_of(read_limit_charge_edges(ReadLimitKind::RowsRead, &evidence)),
            "memory read limit exceeded: item is 18 bytes, per-item limit is 40 bytes, 5 bytes remain");
}

TEST(ReadLimitCharges, ThreadsSharingABudgetNeverOverdrawIt) {
  // Each thread opens its own scope on the one budget; exactly floor(10000/7)
  // charges of 7 bytes can succeed, whatever the interleaving.
  auto b = budget(10000, 7);
  std::atomic<uint64_t> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      ReadLimitScope scope(ReadLimitKind::RowsRead, b);
      for (int i = 0; i < 400; ++i) {
        if (read_limit_charge_bytes(ReadLimitKind::RowsRead, 7)) ok.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 10000u / 7);
  EXPECT_EQ(b->remaining.load(), 10000u % 7);
}

}  // namespace
}  // namespace dz::mem

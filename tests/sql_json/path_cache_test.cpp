// The per-thread cache of parsed paths behind the path functions: repeated
// texts share one tree, the cache stays bounded, failures are reported the
// same way every time, and the session's zone is taken from each call rather
// than from whichever call parsed the text first.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "helpers.hpp"
#include "sql/json/path_bridge.hpp"
#include "sql/json/path_functions.hpp"
#include "sql/json/session.hpp"

namespace dz::sql {
namespace {

using testing::jb;
using testing::show;
using testing::tx;

std::shared_ptr<const jsonpath::JsonPath> tree_of(std::string_view text) {
  auto p = prepare_cached_json_path(text);
  EXPECT_TRUE(p) << text;
  return p ? p->path : nullptr;
}

std::string nth_path(size_t i) { return "$.k" + std::to_string(i) + " ? (@ like_regex \"^x\")"; }

TEST(JsonPathCache, RepeatedTextsShareOneTreeAndTheCacheIsBounded) {
  const auto first = tree_of("$.a[*] ? (@ > 1)");
  EXPECT_EQ(tree_of("$.a[*] ? (@ > 1)"), first);
  EXPECT_NE(tree_of("$.a[*] ? (@ > 2)"), first);

  // A recently used text survives a flood of others while an older one goes.
  const auto kept = tree_of(nth_path(0));
  for (size_t i = 1; i < kJsonPathCacheEntries; ++i) {
    tree_of(nth_path(i));
    if (i % 16 == 0) {
      EXPECT_EQ(tree_of(nth_path(0)), kept);
    }
  }
  EXPECT_EQ(tree_of(nth_path(0)), kept);
  EXPECT_NE(tree_of("$.a[*] ? (@ > 1)"), first);  // `first` is still held, so a new tree has another address

  // Texts above the size bound are parsed anew each time.
  const std::string long_text = "$.a" + std::string(kJsonPathCacheMaxText, ' ');
  const auto once = tree_of(long_text);
  EXPECT_NE(tree_of(long_text), once);
}

TEST(JsonPathCache, InvalidPathsFailTheSameWayEveryTime) {
  const std::vector<Value> args = {jb("{\"a\":1}"), tx("$.a ? (@ like_regex \"(\")")};
  const std::string first = show(jsonb_path_exists(args, nullptr));
  EXPECT_TRUE(first.starts_with("invalid value: invalid JSON path: at position ")) << first;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(show(jsonb_path_exists(args, nullptr)), first);

  const std::vector<Value> bad = {jb("[1]"), tx("$[*] ? (@ >"), Value::null(), Value::boolean(true)};
  const std::string bad_first = show(jsonb_path_query_array(bad, nullptr));
  EXPECT_TRUE(bad_first.starts_with("invalid value: invalid JSON path: at position ")) << bad_first;
  EXPECT_EQ(show(jsonb_path_query_array(bad, nullptr)), bad_first);
  // A valid text still parses after failures.
  const std::vector<Value> good = {jb("[1,2]"), tx("$[*] ? (@ > 1)")};
  EXPECT_EQ(show(jsonb_path_query_array(good, nullptr)), "jsonb:[2]");
}

TEST(JsonPathCache, SessionZoneIsTakenFromEachCall) {
  const std::vector<Value> args = {jb("\"2024-05-01\""), tx("$.timestamp_tz()")};
  const JsonSession plus5{datetime::TzHandle::fixed(5 * 3600).value(), datetime::CivilDate{2024, 5, 1}};
  const JsonSession minus3{datetime::TzHandle::fixed(-3 * 3600).value(), datetime::CivilDate{2024, 5, 1}};
  for (int round = 0; round < 2; ++round) {
    {
      JsonSessionScope scope(plus5);
      EXPECT_EQ(show(jsonb_path_query_first_tz(args, nullptr)), "jsonb:\"2024-05-01T00:00:00+05:00\"");
    }
    {
      JsonSessionScope scope(minus3);
      EXPECT_EQ(show(jsonb_path_query_first_tz(args, nullptr)), "jsonb:\"2024-05-01T00:00:00-03:00\"");
    }
    EXPECT_EQ(show(jsonb_path_query_first_tz(args, nullptr)), "jsonb:\"2024-05-01T00:00:00+00:00\"");
  }
}

// Threads running the same text under different zones each see their own.
TEST(JsonPathCache, ThreadsKeepTheirOwnSessions) {
  const std::vector<Value> args = {jb("[\"2024-05-01\",\"2024-06-01\"]"), tx("$[*].timestamp_tz()")};
  std::vector<std::string> got(4);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      JsonSessionScope scope(JsonSession{datetime::TzHandle::fixed(t * 3600).value(), datetime::CivilDate{2024, 5, 1}});
      std::string last;
      for (int i = 0; i < 200; ++i) {
        std::string now = show(jsonb_path_query_array_tz(args, nullptr));
        if (!last.empty() && now != last) now = "changed: " + now;
        last = now;
      }
      got[t] = last;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    const std::string zone = "+0" + std::to_string(t) + ":00";
    EXPECT_EQ(got[t], "jsonb:[\"2024-05-01T00:00:00" + zone + "\",\"2024-06-01T00:00:00" + zone + "\"]");
  }
}

}  // namespace
}  // namespace dz::sql

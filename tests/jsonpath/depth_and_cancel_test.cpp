#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>

#include "base/thread_pool.hpp"
#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"

using namespace dz::jsonpath;
using dz::json::JsonValue;

namespace {

std::string outcome(const JsonPath& path, const JsonValue& doc, const dz::CancelFlag* flag) {
  EvalOptions options;
  options.cancel = flag;
  auto r = eval_json_path(path, doc, JsonValue(), options);
  if (!r) return r.error().interrupted ? "INTERRUPTED" : r.error().error.display();
  std::string out;
  for (const PathItem& item : *r) out += *dz::json::render_json(item.value()) + ";";
  return out;
}

// The deepest path of a shape that the parser accepts.
std::string deepest(const std::function<std::string(int)>& shape) {
  // Acceptance is monotone in the depth: search for the boundary.
  int lo = 1, hi = 400;
  while (hi - lo > 1) {
    const int mid = (lo + hi) / 2;
    (parse_json_path(shape(mid)) ? lo : hi) = mid;
  }
  EXPECT_FALSE(parse_json_path(shape(lo + 1)));
  EXPECT_GT(lo, 30);  // the shape itself parses: only the bound stops it
  return shape(lo);
}

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(PathDepth, DeepestAcceptedPathsEvaluateOnPoolWorkers) {
  const std::vector<std::pair<std::string, std::string>> shapes = {
      {deepest([](int n) { return repeat("(", n) + "1" + repeat(" + 1)", n); }), ""},
      {deepest([](int n) {
         std::string p = "@ == 1";
         for (int i = 0; i < n; ++i) p = "exists(@ ? (" + p + "))";
         return "$ ? (" + p + ")";
       }),
       ""},
      {deepest([](int n) { return repeat("$[", n) + "0" + repeat("]", n); }), ""},
      {deepest([](int n) { return "$" + repeat(".a", n); }), ""},
      {deepest([](int n) { return repeat("!(", n) + "$ == 1" + repeat(")", n); }), ""},
  };
  const auto doc = dz::json::json_from_str("{\"a\":1}");
  ASSERT_TRUE(doc);
  dz::ThreadPool pool(4);
  const size_t jobs = pool.thread_count();
  std::atomic<size_t> started{0};
  std::atomic<size_t> on_workers{0};
  std::vector<std::string> results(jobs * shapes.size());
  const auto main_id = std::this_thread::get_id();
  pool.run(
      jobs,
      [&](size_t i) {
        // Hold every participant until all have a job, so workers run some.
        started.fetch_add(1);
        for (int spin = 0; spin < 5000000 && started.load() < jobs; ++spin) std::this_thread::yield();
        if (std::this_thread::get_id() != main_id) on_workers.fetch_add(1);
        for (size_t s = 0; s < shapes.size(); ++s) {
          auto path = parse_json_path(shapes[s].first);
          results[i * shapes.size() + s] = path ? outcome(*path, *doc, nullptr) : "PARSE FAILED";
        }
      },
      [](size_t) { return false; });
  EXPECT_GT(on_workers.load(), 0u);
  for (size_t i = 0; i < jobs; ++i) {
    for (size_t s = 0; s < shapes.size(); ++s) {
      EXPECT_NE(results[i * shapes.size() + s], "PARSE FAILED");
      EXPECT_EQ(results[i * shapes.size() + s], results[s]);
    }
  }
  // The arithmetic shape computes 1 + n.
  EXPECT_EQ(results[0], std::to_string(1 + std::count(shapes[0].first.begin(), shapes[0].first.end(), '(')) + ";");
}

std::string random_doc(std::mt19937& rng, int depth) {
  switch (depth <= 0 ? rng() % 4 : rng() % 7) {
    case 0: return std::to_string(static_cast<int>(rng() % 21) - 10);
    case 1: return rng() % 2 ? "\"abc\"" : "\"b\"";
    case 2: return rng() % 2 ? "null" : "true";
    case 3: return "1.50";
    case 4:
    case 5: {
      std::string out = "{";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::string(1, static_cast<char>('a' + i)) + "\":" + random_doc(rng, depth - 1);
      return out + "}";
    }
    default: {
      std::string out = "[";
      const int n = static_cast<int>(rng() % 4);
      for (int i = 0; i < n; ++i) out += (i ? "," : "") + random_doc(rng, depth - 1);
      return out + "]";
    }
  }
}

std::string random_path_expr(std::mt19937& rng, int depth) {
  static const char* steps[] = {".a", ".b", "[*]", ".*", ".**", "[0]", "[last]", "[0 to 1]", ".size()", ".type()",
                                ".abs()", ".keyvalue()", ".floor()", ".string()", ".double()"};
  std::string out = "$";
  const int n = static_cast<int>(rng() % 4);
  for (int i = 0; i < n; ++i) {
    if (depth > 0 && rng() % 5 == 0) {
      out += " ? (@" + std::string(steps[rng() % 3]) + (rng() % 2 ? " > 0" : " like_regex \"b\"") + ")";
    } else {
      out += steps[rng() % std::size(steps)];
    }
  }
  if (depth > 0 && rng() % 4 == 0) out = "(" + out + ") + " + random_path_expr(rng, depth - 1);
  return out;
}

TEST(PathCancel, NeverSetFlagChangesNothing) {
  std::mt19937 rng(2024);
  const dz::CancelFlag idle = dz::CancelFlag::make();
  for (int i = 0; i < 3000; ++i) {
    const std::string doc_text = random_doc(rng, 4);
    auto doc = dz::json::json_from_str(doc_text);
    ASSERT_TRUE(doc) << doc_text;
    std::string path_text = (rng() % 2 ? "strict " : "lax ") + random_path_expr(rng, 2);
    if (rng() % 3 == 0) path_text += " == 1";
    auto path = parse_json_path(path_text);
    ASSERT_TRUE(path) << path_text;
    EXPECT_EQ(outcome(*path, *doc, &idle), outcome(*path, *doc, nullptr)) << path_text << " on " << doc_text;
  }
}

}  // namespace

// Counting index entries from their keys: an index on (a, b) plus the row
// key, an equality on a and range bounds on b; the count equals the rows a
// model filter keeps, NULL b never counted, inclusive upper bounds counting
// the entries equal to them (their keys continue past the bound's bytes).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <algorithm>
#include <random>

#include "sql/encoding/key_codec.hpp"
#include "sql/select/index_count.hpp"

namespace dz::sql {
namespace {

struct Entry {
  int64_t a;
  std::optional<int64_t> b;
  int64_t id;
  std::vector<uint8_t> key;
};

TEST(IndexCount, CountsWhatTheBoundsKeep) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::vector<Entry> entries;
  for (int64_t id = 1; id <= 600; ++id) {
    Entry e{static_cast<int64_t>(rng() % 8), std::nullopt, id, {}};
    if (rng() % 8 != 0) e.b = static_cast<int64_t>(rng() % 7) - 1;
    encode_key_value(e.key, Value::integer(e.a));
    encode_key_value(e.key, e.b ? Value::integer(*e.b) : Value::null());
    encode_key_value(e.key, Value::integer(e.id));
    entries.push_back(std::move(e));
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) { return x.key < y.key; });
  const BinaryOperator ops[] = {BinaryOperator::Lt, BinaryOperator::LtEq, BinaryOperator::Gt, BinaryOperator::GtEq};
  auto holds = [](int64_t b, BinaryOperator op, int64_t v) {
    switch (op) {
      case BinaryOperator::Lt: return b < v;
      case BinaryOperator::LtEq: return b <= v;
      case BinaryOperator::Gt: return b > v;
      default: return b >= v;
    }
  };
  for (int round = 0; round < 300; ++round) {
    path::IndexScan scan;
    const int64_t a = static_cast<int64_t>(rng() % 8);
    encode_key_value(scan.eq_prefix_key, Value::integer(a));
    scan.eq_count = 1;
    scan.key_positions = {1, 2};
    const size_t bounds = rng() % 3;
    for (size_t i = 0; i < bounds; ++i) {
      scan.bounds.push_back(RangeBound{ops[rng() % 4], Value::integer(static_cast<int64_t>(rng() % 9) - 2)});
    }
    uint64_t expected = 0;
    for (const Entry& e : entries) {
      if (e.a != a || (bounds > 0 && !e.b)) continue;
      bool keep = true;
      for (const RangeBound& rb : scan.bounds) keep = keep && holds(*e.b, rb.op, rb.value.as_integer());
      expected += keep ? 1 : 0;
    }
    IndexCountState state(scan);
    auto it = std::lower_bound(entries.begin(), entries.end(), state.start(),
                               [](const Entry& e, const std::vector<uint8_t>& k) { return e.key < k; });
    for (; it != entries.end(); ++it) {
      if (!state.count_index_entry(it->key)) break;
    }
    std::string shown;
    for (const RangeBound& rb : scan.bounds) shown += " op" + std::to_string(static_cast<int>(rb.op)) + " " +
                                                      std::to_string(rb.value.as_integer());
    EXPECT_EQ(state.count(), expected) << "a = " << a << shown;
  }
}

}  // namespace
}  // namespace dz::sql

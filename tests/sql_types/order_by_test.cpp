#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "sql/sort/order_by.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql_types/value_testing.hpp"

namespace dz::sql {
namespace {

using testing::identical;

// Sorts single-value rows by `order_by_compare` with one key.
std::vector<Value> sorted_by(const std::vector<Value>& values, OrderKeySpec key, Collation c = Collation::Binary) {
  std::vector<Row> rows;
  for (const auto& v : values) rows.push_back(Row{v});
  const OrderKeySpec keys[] = {key};
  const Collation colls[] = {c};
  auto r = sort_by_key_then_permute(
      std::move(rows), [&](const Row& a, const Row& b) { return order_by_compare(a, b, keys, colls); }, nullptr);
  std::vector<Value> out;
  for (auto& row : *r) out.push_back(row[0]);
  return out;
}

std::string show(const std::vector<Value>& vs) {
  std::string s;
  for (const auto& v : vs) {
    if (!s.empty()) s += ",";
    if (v.is_null()) s += "NULL";
    else if (v.is(ValueKind::Integer)) s += std::to_string(v.as_integer());
    else if (v.is(ValueKind::Text)) s += "'" + std::string(v.as_text()) + "'";
    else if (v.is(ValueKind::Boolean)) s += v.as_bool() ? "TRUE" : "FALSE";
    else s += "?";
  }
  return s;
}

TEST(OrderByCompare, NullPlacement) {
  const std::vector<Value> vs = {Value(), Value::integer(1), Value(), Value::integer(0)};
  EXPECT_EQ(show(sorted_by(vs, {false, std::nullopt})), "NULL,NULL,0,1");
  EXPECT_EQ(show(sorted_by(vs, {true, std::nullopt})), "1,0,NULL,NULL");
  EXPECT_EQ(show(sorted_by(vs, {true, true})), "NULL,NULL,1,0");
  EXPECT_EQ(show(sorted_by(vs, {false, false})), "0,1,NULL,NULL");
  EXPECT_EQ(show(sorted_by({Value::text("x"), Value::integer(2), Value::boolean(true)}, {})), "TRUE,2,'x'");
}

TEST(OrderByCompare, CollationsAndTies) {
  auto t = [](const char* s) { return Value::text(s); };
  EXPECT_EQ(show(sorted_by({t("Banana"), t("apple")}, {}, Collation::NoCase)), "'apple','Banana'");
  EXPECT_EQ(show(sorted_by({t("apple"), t("Banana")}, {}, Collation::Binary)), "'Banana','apple'");
  EXPECT_EQ(show(sorted_by({t("abc"), t("ABC"), t("abc")}, {}, Collation::NoCase)), "'abc','ABC','abc'");
  EXPECT_EQ(show(sorted_by({t("a  "), t("a")}, {}, Collation::Rtrim)), "'a  ','a'");
  EXPECT_EQ(show(sorted_by({t("a\t"), t("a")}, {}, Collation::Rtrim)), "'a','a\t'");
  EXPECT_EQ(show(sorted_by({t("abc"), t("ab")}, {}, Collation::Rtrim)), "'ab','abc'");
  // DESC never breaks a tie.
  EXPECT_EQ(show(sorted_by({t("ABC"), t("abc")}, {true, std::nullopt}, Collation::NoCase)), "'ABC','abc'");
  // INTEGER 1 ties with REAL 1.0; 1 month with 30 days.
  const Row a = {Value::integer(1), Value::interval(1, 0, 0)}, b = {Value::real(1.0), Value::interval(0, 30, 0)};
  const OrderKeySpec two[] = {{}, {}};
  EXPECT_EQ(order_by_compare(a, b, two, {}), Ordering::Equal);
  // Second key descending breaks ties of the first; a short collation list
  // leaves the second key BINARY.
  const Row r1 = {Value::integer(1), Value::text("B")}, r2 = {Value::integer(1), Value::text("a")};
  const OrderKeySpec asc_desc[] = {{false, std::nullopt}, {true, std::nullopt}};
  const Collation one_coll[] = {Collation::NoCase};
  EXPECT_EQ(order_by_compare(r1, r2, asc_desc, one_coll), Ordering::Greater);  // 'B' < 'a' bytewise, reversed
  const Collation two_coll[] = {Collation::Binary, Collation::NoCase};
  EXPECT_EQ(order_by_compare(r1, r2, asc_desc, two_coll), Ordering::Less);
}

// The three comparator forms order random one-column rows identically.
TEST(OrderByCompare, ThreeFormsAgree) {
  testing::RandomValues rnd(0x5eed'0007);
  for (int iter = 0; iter < 200; ++iter) {
    size_t n = rnd.below(300);
    std::vector<Row> rows(n);
    for (auto& r : rows) {
      switch (rnd.below(4)) {
        case 0: r = {Value()}; break;
        case 1: r = {Value::integer(static_cast<int64_t>(rnd.below(5)))}; break;
        default: r = {Value::text(rnd.bytes(4, true))};
      }
    }
    bool desc = rnd.coin();
    std::optional<bool> nf;
    if (rnd.coin()) nf = rnd.coin();
    OrderKeySpec key{desc, nf};
    bool nulls_first = key.resolved_nulls_first();
    Collation c = static_cast<Collation>(rnd.below(3));
    std::vector<TextSortKey> text_keys;
    for (const auto& r : rows) text_keys.push_back(TextSortKey::of(r[0], c));
    const OrderKeySpec keys[] = {key};
    const Collation colls[] = {c};

    auto run = [&](auto cmp) {
      std::vector<uint64_t> pos(n);
      std::iota(pos.begin(), pos.end(), 0);
      EXPECT_TRUE(sort_indices_cancellable(pos, nullptr, cmp));
      return pos;
    };
    auto general = run([&](uint64_t i, uint64_t j) { return order_by_compare(rows[i], rows[j], keys, colls); });
    auto text = run([&](uint64_t i, uint64_t j) {
      return order_by_compare_text_key(text_keys, rows, 0, desc, nulls_first, i, j);
    });
    ASSERT_EQ(general, text);
    std::vector<Value> flat;
    for (const auto& r : rows) flat.push_back(r[0]);
    const WindowKeyTable window{flat, 1, n};
    auto win = run([&](uint64_t i, uint64_t j) { return window_order_compare(window, keys, colls, i, j); });
    ASSERT_EQ(general, win);
    if (c == Collation::Binary) {
      auto single = run([&](uint64_t i, uint64_t j) {
        return order_by_compare_single_key(rows, 0, desc, nulls_first, i, j);
      });
      ASSERT_EQ(general, single);
    }
  }
}

TEST(RowSortKeys, NullsFollowTheValueOrderAndFlip) {
  std::vector<Row> rows = {{Value::text("b"), Value::integer(1)}, {Value(), Value::integer(2)},
                           {Value::text("B"), Value::integer(3)}, {Value::integer(5), Value::integer(4)}};
  const RowSortKey asc[] = {{0, false, Collation::NoCase}};
  auto r = sort_by_key_then_permute(rows, [&](const Row& a, const Row& b) { return compare_rows_by_keys(asc, a, b); },
                                    nullptr);
  ASSERT_TRUE(r);
  std::vector<int64_t> order;
  for (auto& row : *r) order.push_back(row[1].as_integer());
  EXPECT_EQ(order, (std::vector<int64_t>{2, 4, 1, 3}));  // NULL, INTEGER, then 'b' = 'B' in input order
  const RowSortKey desc[] = {{0, true, Collation::Binary}};
  CancelFlag flag = CancelFlag::make();
  r = sort_by_key_then_permute(rows, [&](const Row& a, const Row& b) { return compare_rows_by_keys(desc, a, b); },
                               &flag);
  ASSERT_TRUE(r);
  order.clear();
  for (auto& row : *r) order.push_back(row[1].as_integer());
  EXPECT_EQ(order, (std::vector<int64_t>{1, 3, 4, 2}));
  EXPECT_EQ(compare_rows_by_keys({}, rows[0], rows[1]), Ordering::Equal);
  flag.cancel();
  EXPECT_FALSE(sort_by_key_then_permute(std::vector<Row>{rows[0]},
                                        [&](const Row& a, const Row& b) { return compare_rows_by_keys(asc, a, b); },
                                        &flag));
}

TEST(SortRecords, NullsByNullsFirstAlone) {
  auto records = [](bool desc, bool nulls_first, Collation c, std::vector<Value> vals) {
    std::vector<SortRecord> rs;
    for (size_t i = 0; i < vals.size(); ++i) {
      SortRecord r;
      r.key = {static_cast<uint8_t>(i)};
      r.value = vals[i];
      r.descending = desc;
      r.nulls_first = nulls_first;
      r.collation = c;
      rs.push_back(std::move(r));
    }
    auto sorted = sort_by_key_then_permute(std::move(rs), compare_sort_records, nullptr);
    std::string order;
    for (auto& r : *sorted) order += static_cast<char>('0' + r.key[0]);
    return order;
  };
  const std::vector<Value> vs = {Value::integer(2), Value(), Value::integer(1), Value()};
  EXPECT_EQ(records(false, true, Collation::Binary, vs), "1320");
  EXPECT_EQ(records(true, false, Collation::Binary, vs), "0213");
  EXPECT_EQ(records(true, true, Collation::Binary, vs), "1302");
  EXPECT_EQ(records(false, false, Collation::Binary, vs), "2013");
  EXPECT_EQ(records(false, true, Collation::NoCase, {Value::text("b"), Value::text("B"), Value::text("a")}), "201");
  EXPECT_EQ(records(false, true, Collation::NoCase, {Value::text("a"), Value::integer(9)}), "10");
}

}  // namespace
}  // namespace dz::sql

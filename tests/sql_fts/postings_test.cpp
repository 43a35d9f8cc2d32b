#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/cancel_flag.hpp"
#include "base/chacha.hpp"
#include "fts_test_util.hpp"
#include "sql/fts/postings.hpp"
#include "sql/fts/sql_functions.hpp"
#include "storage/error.hpp"

namespace dz::sql::fts {
namespace {

using testing::hex;
using testing::to_hex;

Bytes B(std::string_view s) { return Bytes(s.begin(), s.end()); }

bool starts_with(const Bytes& b, const Bytes& p) {
  return b.size() >= p.size() && std::equal(p.begin(), p.end(), b.begin());
}

// Unsigned byte order, a proper prefix first.
int compare(const Bytes& a, const Bytes& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}
struct ByteLess {
  bool operator()(const Bytes& a, const Bytes& b) const { return compare(a, b) < 0; }
};

std::vector<std::pair<std::string, std::string>> postings(const Value& v, uint8_t kind, uint8_t config) {
  auto r = fts_collect_postings(v, kind, config, nullptr, nullptr);
  EXPECT_TRUE(r) << (r ? "" : r.error().display());
  std::vector<std::pair<std::string, std::string>> out;
  if (r)
    for (auto& p : *r) out.push_back({std::string(p.term.begin(), p.term.end()), to_hex(p.value)});
  return out;
}

TEST(Postings, FromTextAndTsvector) {
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(postings(Value::text("the cat and the hat"), 1, 1), (P{{"cat", "02 00"}, {"hat", "05 00"}}));
  EXPECT_EQ(postings(Value::text("b a b"), 1, 0), (P{{"a", "02 00"}, {"b", "01 00 03 00"}}));
  // Stored words as they are, ascending as 16-bit numbers (weight first).
  Bytes v = hex("00 01 00 00 00 01 00 78 02 00 05 00 02 c0");
  EXPECT_EQ(postings(Value::tsvector(v), 1, 0), (P{{"x", "05 00 02 c0"}}));
  EXPECT_EQ(postings(Value::null(), 1, 1), P{});
  EXPECT_EQ(postings(Value::integer(1), 2, 0), P{});
  // Tokens past the 16383rd are stored at position 0.
  std::string text;
  for (int i = 0; i < 17000; ++i) text += (i % 2 ? "a " : "b ");
  auto many = postings(Value::text(text), 1, 0);
  ASSERT_EQ(many.size(), 2u);
  EXPECT_TRUE(many[0].second.starts_with("00 00 02 00 04 00")) << many[0].second.substr(0, 40);
  EXPECT_EQ(many[0].second.size(), (8191 + 1) * 6 - 1);  // 8191 stored positions + one 0
}

TEST(Postings, Errors) {
  auto e = [](const Value& v, uint8_t kind, uint8_t config) {
    auto r = fts_collect_postings(v, kind, config, nullptr, nullptr);
    return r ? std::string("<ok>") : r.error().display();
  };
  EXPECT_EQ(e(Value::integer(1), 1, 0), "unsupported: FTS index requires TEXT or TSVECTOR, got INTEGER");
  const float three[] = {1, 2, 3};
  EXPECT_EQ(e(Value::vector(three), 1, 0), "unsupported: FTS index requires TEXT or TSVECTOR, got VECTOR(3)");
  EXPECT_EQ(e(Value::text("a"), 1, 7), "invalid value: unknown FTS config_id: 7");
  EXPECT_EQ(e(Value::tsvector(Bytes{}), 1, 0), "invalid value: empty tsvector");
  EXPECT_EQ(e(Value::tsvector(hex("00 01")), 1, 0), "invalid value: truncated tsvector header");
  EXPECT_EQ(e(Value::tsvector(hex("00 01 00 00 00 09 00")), 1, 0), "invalid value: truncated lex bytes");
}

TEST(PostingKeys, SeparatorAndEscape) {
  EXPECT_EQ(to_hex(fts_posting_key(B("cat"), hex("04 81 01"))), "63 61 74 1f 00 04 81 01");
  EXPECT_EQ(to_hex(fts_posting_key(hex("01 61 1f 62"), hex("aa"))), "01 61 1f 01 62 1f 00 aa");
  EXPECT_EQ(to_hex(fts_posting_prefix(hex("01 61"))), "01 61 1f 00");
  EXPECT_FALSE(fts_posting_split(hex("61 1f")).has_value());
  EXPECT_FALSE(fts_posting_split(hex("61 1f 02 00")).has_value());
  EXPECT_FALSE(fts_posting_split(hex("61 62")).has_value());
}

// GIN rows {"a\u001fb":1} and {"a":1} under jsonb_ops: object-key terms
// 01 61 1F 62 and 01 61. A scan for key a must find only the second row.
TEST(PostingKeys, ScanForATermFindsOnlyItsRows) {
  std::map<Bytes, Bytes, ByteLess> table;
  table[fts_posting_key(hex("01 61 1f 62"), hex("04 81 01"))] = {};
  table[fts_posting_key(hex("01 61"), hex("04 81 02"))] = {};
  Bytes prefix = fts_posting_prefix(hex("01 61"));
  std::vector<Bytes> rows;
  for (auto it = table.lower_bound(prefix); it != table.end() && starts_with(it->first, prefix); ++it)
    rows.push_back(fts_posting_split(it->first)->second);
  EXPECT_EQ(rows, (std::vector<Bytes>{hex("04 81 02")}));
}

Bytes random_bytes(ChaCha12Rng& rng, size_t max_len) {
  static const uint8_t alphabet[] = {0x00, 0x01, 0x1f, 0x1f, 0x20, 0x61, 0xff};
  Bytes out(rng.next_below(max_len + 1));
  for (auto& b : out) b = alphabet[rng.next_below(sizeof alphabet)];
  return out;
}

TEST(PostingKeys, RandomTermsAndRowKeys) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(0xF75);
  std::vector<std::pair<Bytes, Bytes>> pairs;
  for (int i = 0; i < 400; ++i) pairs.push_back({random_bytes(rng, 6), random_bytes(rng, 5)});
  std::map<Bytes, std::pair<Bytes, Bytes>, ByteLess> table;
  for (auto& [t, r] : pairs) {
    Bytes key = fts_posting_key(t, r);
    auto split = fts_posting_split(key);
    ASSERT_TRUE(split);
    EXPECT_EQ(split->first, t);
    EXPECT_EQ(split->second, r);
    table[key] = {t, r};
  }
  auto is_prefix = [](const Bytes& a, const Bytes& b) { return starts_with(a, b) || starts_with(b, a); };
  for (auto& [t1, r1] : pairs)
    for (auto& [t2, r2] : pairs) {
      if (t1 != t2 && is_prefix(t1, t2)) continue;
      const int by_term = compare(t1, t2);
      const bool tuple_less = by_term < 0 || (by_term == 0 && compare(r1, r2) < 0);
      EXPECT_EQ(compare(fts_posting_key(t1, r1), fts_posting_key(t2, r2)) < 0, tuple_less);
    }
  for (auto& [t, r] : pairs) {
    Bytes prefix = fts_posting_prefix(t);
    std::set<Bytes, ByteLess> found, want;
    for (auto it = table.lower_bound(prefix); it != table.end() && starts_with(it->first, prefix); ++it)
      found.insert(it->second.second);
    for (auto& [t2, r2] : pairs)
      if (t2 == t) want.insert(r2);
    EXPECT_EQ(found, want);
  }
}

// An index table in memory that can fail at the k-th insert.
class FakeIndexTable : public IndexTableWriter {
 public:
  Result<bool, SqlError> table_insert(std::string_view, std::span<const uint8_t> key, std::span<const uint8_t> value,
                                      bool flag) override {
    ++calls;
    EXPECT_FALSE(flag);
    if (calls == fail_at) return fail(SqlError(fail_with));
    if (key.size() > 2048) return fail(SqlError(storage::StorageError::key_too_large(key.size(), 2048)));
    auto [it, fresh] = rows.insert_or_assign(Bytes(key.begin(), key.end()), Bytes(value.begin(), value.end()));
    (void)it;
    return fresh;
  }
  std::map<Bytes, Bytes, ByteLess> rows;
  size_t calls = 0;
  size_t fail_at = 0;
  storage::StorageErrorKind fail_with = storage::StorageErrorKind::KeyTooLarge;
};

InvertedRows sample_rows() {
  InvertedRows rows;
  rows.kind = INVERTED_KIND_FTS;
  rows.config = 1;
  rows.rows.push_back({hex("04 81 01"), Value::text("the cat and the hat")});
  rows.rows.push_back({hex("04 81 02"), Value::text("fat rats")});
  rows.rows.push_back({hex("04 81 03"), Value::text("a cat")});
  return rows;
}

TEST(BuildIndex, WritesEveryPosting) {
  FakeIndexTable t;
  ASSERT_TRUE(build_fts_index({"idx", false}, nullptr, t, "__idx_t_body", sample_rows(), nullptr));
  std::vector<std::string> keys;
  for (auto& [k, v] : t.rows) keys.push_back(to_hex(k) + " = " + to_hex(v));
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "63 61 74 1f 00 04 81 01 = 02 00", "63 61 74 1f 00 04 81 03 = 02 00",
                      "66 61 74 1f 00 04 81 02 = 01 00", "68 61 74 1f 00 04 81 01 = 05 00",
                      "72 61 74 1f 00 04 81 02 = 02 00"}));
}

TEST(BuildIndex, FailsAtEveryInsertAndWritesNothingAfter) {
  const size_t total = 5;
  for (auto kind : {storage::StorageErrorKind::KeyTooLarge, storage::StorageErrorKind::Interrupted}) {
    for (size_t k = 1; k <= total; ++k) {
      FakeIndexTable t;
      t.fail_at = k;
      t.fail_with = kind;
      auto r = build_fts_index({"idx", false}, nullptr, t, "tbl", sample_rows(), nullptr);
      ASSERT_FALSE(r);
      ASSERT_NE(r.error().storage_error(), nullptr);
      EXPECT_TRUE(r.error().storage_error()->is(kind));
      EXPECT_EQ(t.calls, k);
      EXPECT_EQ(t.rows.size(), k - 1);
    }
  }
}

TEST(BuildIndex, LongWordsCancelAndUniqueEntries) {
  FakeIndexTable t;
  InvertedRows rows;
  rows.config = 0;
  rows.rows.push_back({hex("04 81 01"), Value::text(std::string(3000, 'x'))});
  auto r = build_fts_index({"idx", false}, nullptr, t, "tbl", rows, nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().storage_error()->is(storage::StorageErrorKind::KeyTooLarge));

  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  FakeIndexTable c;
  r = build_fts_index({"idx", false}, &flag, c, "tbl", sample_rows(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is_interrupted());
  EXPECT_EQ(c.calls, 0u);

  FakeIndexTable u;
  PrecomputedEntries pre;
  pre.entries = {{hex("01"), hex("aa")}, {hex("02"), {}}, {hex("01"), {}}};
  r = build_fts_index({"uq", true}, nullptr, u, "tbl", pre, nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unique constraint violated on index 'uq'");
  EXPECT_EQ(u.calls, 3u);
  FakeIndexTable n;
  EXPECT_TRUE(build_fts_index({"ix", false}, nullptr, n, "tbl", pre, nullptr));
  EXPECT_EQ(n.rows.size(), 2u);
}

}  // namespace
}  // namespace dz::sql::fts

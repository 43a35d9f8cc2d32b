#include <gtest/gtest.h>

#include "base/chacha.hpp"
#include "sql/schema/column_layout.hpp"
#include "sql/schema/table_record.hpp"
#include "test_support.hpp"

namespace dz::sql {
namespace {

using testing::Bytes;
using testing::column;
using testing::make_table;

class TableRecordTest : public ::testing::Test {};

std::string error_of(std::span<const uint8_t> bytes) {
  auto r = decode_table_schema(bytes);
  return r ? std::string("<decoded>") : r.error().display();
}

// Field-by-field comparison of everything the record carries.
void expect_same(const TableSchema& a, const TableSchema& b) {
  ASSERT_EQ(a.name, b.name);
  ASSERT_EQ(a.columns.size(), b.columns.size());
  for (size_t i = 0; i < a.columns.size(); ++i) {
    const ColumnDef& x = a.columns[i];
    const ColumnDef& y = b.columns[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_TRUE(x.data_type == y.data_type) << x.data_type.display() << " vs " << y.data_type.display();
    EXPECT_EQ(x.nullable, y.nullable);
    EXPECT_EQ(x.position, y.position);
    EXPECT_EQ(x.default_sql, y.default_sql);
    EXPECT_EQ(x.default_expr.has_value(), y.default_expr.has_value());
    EXPECT_EQ(x.check_sql, y.check_sql);
    EXPECT_EQ(x.check_name, y.check_name);
    EXPECT_EQ(x.generated_sql, y.generated_sql);
    EXPECT_EQ(x.generated_kind, y.generated_kind);
    EXPECT_EQ(x.collation, y.collation);
  }
  EXPECT_EQ(a.primary_key, b.primary_key);
  ASSERT_EQ(a.indexes.size(), b.indexes.size());
  for (size_t i = 0; i < a.indexes.size(); ++i) {
    const IndexDef& x = a.indexes[i];
    const IndexDef& y = b.indexes[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.unique, y.unique);
    EXPECT_EQ(x.predicate_sql, y.predicate_sql);
    EXPECT_EQ(x.kind.kind, y.kind.kind);
    if (x.is_inverted()) {
      EXPECT_EQ(x.kind.inverted.kind, y.kind.inverted.kind);
      EXPECT_EQ(x.kind.inverted.opclass, y.kind.inverted.opclass);
      EXPECT_EQ(x.kind.inverted.config_id, y.kind.inverted.config_id);
      EXPECT_EQ(x.kind.inverted.metric, y.kind.inverted.metric);
    }
    EXPECT_EQ(x.ann_filter_cols, y.ann_filter_cols);
    ASSERT_EQ(x.keys.size(), y.keys.size());
    for (size_t k = 0; k < x.keys.size(); ++k) {
      ASSERT_EQ(x.keys[k].index(), y.keys[k].index());
      if (const auto* ck = std::get_if<ColumnKey>(&x.keys[k])) {
        EXPECT_EQ(ck->position, std::get<ColumnKey>(y.keys[k]).position);
        EXPECT_EQ(ck->collation, std::get<ColumnKey>(y.keys[k]).collation);
      } else {
        EXPECT_EQ(std::get<ExpressionKey>(x.keys[k]).sql, std::get<ExpressionKey>(y.keys[k]).sql);
      }
    }
  }
  ASSERT_EQ(a.check_constraints.size(), b.check_constraints.size());
  for (size_t i = 0; i < a.check_constraints.size(); ++i) {
    EXPECT_EQ(a.check_constraints[i].name, b.check_constraints[i].name);
    EXPECT_EQ(a.check_constraints[i].sql, b.check_constraints[i].sql);
  }
  ASSERT_EQ(a.foreign_keys.size(), b.foreign_keys.size());
  for (size_t i = 0; i < a.foreign_keys.size(); ++i) {
    const auto& x = a.foreign_keys[i];
    const auto& y = b.foreign_keys[i];
    EXPECT_EQ(x.name, y.name);
    EXPECT_EQ(x.columns, y.columns);
    EXPECT_EQ(x.foreign_table, y.foreign_table);
    EXPECT_EQ(x.referred_columns, y.referred_columns);
    EXPECT_EQ(x.on_delete, y.on_delete);
    EXPECT_EQ(x.on_update, y.on_update);
    EXPECT_EQ(x.deferrable, y.deferrable);
    EXPECT_EQ(x.initially_deferred, y.initially_deferred);
  }
  EXPECT_EQ(a.dropped_positions, b.dropped_positions);
  EXPECT_EQ(a.strict, b.strict);
  EXPECT_EQ(a.value_physical_positions, b.value_physical_positions);
  EXPECT_EQ(a.has_virtual_columns, b.has_virtual_columns);
}

void expect_round_trip(const TableSchema& t) {
  auto bytes = encode_table_schema(t);
  ASSERT_TRUE(bytes) << bytes.error().display();
  auto back = decode_table_schema(*bytes);
  ASSERT_TRUE(back) << back.error().display();
  expect_same(t, *back);
  auto again = encode_table_schema(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*bytes, *again);
}

// A definition touching every section: every type tag, named CHECKs,
// DEFAULT, STORED and VIRTUAL, FK actions and deferral, dropped slots,
// partial, unique and expression keys, GIN, FTS, ANN with filters, STRICT.
TableSchema rich_table() {
  std::vector<ColumnDef> cols;
  const ValueKind kinds[] = {ValueKind::Integer, ValueKind::Null, ValueKind::Blob, ValueKind::Text,
                             ValueKind::Boolean, ValueKind::Real, ValueKind::Time, ValueKind::Date,
                             ValueKind::Timestamp, ValueKind::Interval, ValueKind::Json, ValueKind::Jsonb,
                             ValueKind::TsVector, ValueKind::TsQuery, ValueKind::Array};
  for (size_t i = 0; i < std::size(kinds); ++i) cols.push_back(column("c" + std::to_string(i), kinds[i], i != 0));
  cols.push_back(column("emb", DataType::vector(3)));
  cols[1] = testing::with_default(cols[1], "7");
  cols[3].check_expr = Box<Expr>(testing::parse_test_expr("length(c3)"));
  cols[3].check_sql = "length(c3)";
  cols[3].check_name = "c3_len";
  cols[3].collation = Collation::NoCase;
  cols[4].check_expr = Box<Expr>(testing::parse_test_expr("c4"));
  cols[4].check_sql = "c4";
  cols[5] = testing::generated(cols[5], "c0 * 2", GeneratedKind::Stored);
  cols[6] = testing::generated(cols[6], "c0 * 2 + 1", GeneratedKind::Virtual);
  cols[9].collation = Collation::IntervalLength;
  std::vector<IndexDef> idx;
  idx.push_back(testing::plain_index("by_c3", {3, 0}, true, {Collation::Rtrim, Collation::Binary}));
  IndexDef partial = testing::plain_index("part", {2});
  partial.predicate_expr = Box<Expr>(testing::parse_test_expr("c0 + 1"));
  partial.predicate_sql = "c0 + 1";
  idx.push_back(std::move(partial));
  IndexDef expr_key = testing::plain_index("ek", {0});
  expr_key.keys.insert(expr_key.keys.begin(), ExpressionKey{Box<Expr>(testing::parse_test_expr("lower(c3)")), "lower(c3)"});
  idx.push_back(std::move(expr_key));
  IndexDef gin = testing::plain_index("g", {11});
  gin.kind.kind = IndexKind::Kind::Inverted;
  gin.kind.inverted.kind = InvertedIndexKind::Kind::Gin;
  gin.kind.inverted.opclass = GinOpclass::JsonbPathOps;
  idx.push_back(std::move(gin));
  IndexDef fts = testing::plain_index("f", {3});
  fts.kind.kind = IndexKind::Kind::Inverted;
  fts.kind.inverted.kind = InvertedIndexKind::Kind::Fts;
  fts.kind.inverted.config_id = 200;
  idx.push_back(std::move(fts));
  IndexDef ann = testing::plain_index("a", {15});
  ann.kind.kind = IndexKind::Kind::Inverted;
  ann.kind.inverted.kind = InvertedIndexKind::Kind::Ann;
  ann.kind.inverted.metric = AnnMetric::Cosine;
  ann.ann_filter_cols = {0, 4};
  idx.push_back(std::move(ann));
  TableSchema t = make_table("Rich", std::move(cols), {0}, std::move(idx), {1, 4});
  TableCheckConstraint named;
  named.name = "positive";
  named.expr = Box<Expr>(testing::parse_test_expr("c0"));
  named.sql = "c0";
  t.check_constraints.push_back(std::move(named));
  TableCheckConstraint unnamed;
  unnamed.expr = Box<Expr>(testing::parse_test_expr("c1 + c0"));
  unnamed.sql = "c1 + c0";
  t.check_constraints.push_back(std::move(unnamed));
  ForeignKeyConstraint fk;
  fk.name = "to_p";
  fk.columns = {0, 3};
  fk.foreign_table = "P";
  fk.referred_columns = {"id", "Name"};
  fk.on_delete = ForeignKeyAction::Cascade;
  fk.on_update = ForeignKeyAction::SetDefault;
  fk.deferrable = true;
  fk.initially_deferred = true;
  t.foreign_keys.push_back(fk);
  fk.name.reset();
  fk.on_delete = ForeignKeyAction::Restrict;
  fk.on_update = ForeignKeyAction::SetNull;
  fk.deferrable = true;
  fk.initially_deferred = false;
  t.foreign_keys.push_back(fk);
  t.strict = kTableStrictFlag;
  return t;
}

TEST_F(TableRecordTest, SmallTableHasExactBytes) {
  TableSchema t = make_table("t", {column("id", ValueKind::Integer, false), column("v", ValueKind::Text)}, {0});
  auto bytes = encode_table_schema(t);
  ASSERT_TRUE(bytes);
  Bytes want;
  want.u8(14).text("t").u16(2);
  want.text("id").u8(4).u8(0).u16(0);
  want.text("v").u8(2).u8(1).u16(1);
  want.u16(1).u16(0);  // primary key
  want.u16(0);         // indexes
  want.u8(0).u8(0);    // column DEFAULT/CHECK flags
  want.u16(0).u16(0);  // table CHECKs, foreign keys
  want.u16(0);         // dropped
  want.u8(0).u8(0);    // generated tags
  want.u8(0).u8(0);    // collations
  want.u8(0);          // table flags
  EXPECT_EQ(*bytes, want.get());
}

TEST_F(TableRecordTest, IndexAndForeignKeySectionsHaveExactBytes) {
  TableSchema t = make_table("c", {column("a", ValueKind::Integer, false), column("b", DataType::vector(4))}, {0});
  IndexDef idx = testing::plain_index("i", {0}, true, {Collation::NoCase});
  idx.keys.emplace_back(ExpressionKey{Box<Expr>(testing::parse_test_expr("a + 1")), "a + 1"});
  idx.predicate_expr = Box<Expr>(testing::parse_test_expr("a"));
  idx.predicate_sql = "a";
  t.indexes.push_back(std::move(idx));
  IndexDef ann = testing::plain_index("v", {1});
  ann.kind.kind = IndexKind::Kind::Inverted;
  ann.kind.inverted.kind = InvertedIndexKind::Kind::Ann;
  ann.kind.inverted.metric = AnnMetric::Inner;
  ann.ann_filter_cols = {0};
  t.indexes.push_back(std::move(ann));
  ForeignKeyConstraint fk;
  fk.columns = {0};
  fk.foreign_table = "p";
  fk.referred_columns = {"id"};
  fk.on_delete = ForeignKeyAction::Cascade;
  fk.initially_deferred = true;
  t.foreign_keys.push_back(fk);
  auto bytes = encode_table_schema(t);
  ASSERT_TRUE(bytes) << bytes.error().display();
  Bytes want;
  want.u8(14).text("c").u16(2).text("a").u8(4).u8(0).u16(0).text("b").u8(15).u16(4).u8(1).u16(1);
  want.u16(1).u16(0);
  want.u16(2).text("i").u16(2).u16(0).u16(0xFFFF).u8(1).text("v").u16(1).u16(1).u8(0);
  want.u8(0).u8(0);
  want.u16(0);
  want.u16(1).text("").u16(1).u16(0).text("p").u16(1).text("id");
  want.u16(0);
  want.u8(0).u8(0);
  want.u8(1).long_text("a").u8(0);  // predicates
  want.u8(2).u8(0);                 // actions
  want.u8(2);                       // deferral bits
  want.u8(0).u8(0);                 // column collations
  want.u16(2).u8(1).u8(0).u16(1).u8(0);
  want.u8(0).u8(3).u8(1);           // kinds
  want.u8(0);                       // flags
  want.u16(1).u16(1).long_text("a + 1").u16(0);
  want.u16(0).u16(1).u16(0);        // ANN filter columns
  EXPECT_EQ(*bytes, want.get());
  expect_round_trip(t);
}

TEST_F(TableRecordTest, RichDefinitionRoundTripsByteForByte) { expect_round_trip(rich_table()); }

TEST_F(TableRecordTest, EveryPrefixOfAValidRecordFailsCleanly) {
  auto bytes = encode_table_schema(rich_table());
  ASSERT_TRUE(bytes);
  for (size_t n = 0; n < bytes->size(); ++n) {
    std::span<const uint8_t> prefix(bytes->data(), n);
    EXPECT_FALSE(decode_table_schema(prefix)) << "prefix " << n;
  }
  EXPECT_TRUE(decode_table_schema(*bytes));
}

TEST_F(TableRecordTest, EncodingRefusals) {
  TableSchema t = make_table("t", {column(std::string(70000, 'x'), ValueKind::Integer)}, {});
  EXPECT_EQ(encode_table_schema(t).error().display(),
            "invalid value: schema metadata field exceeds 65535 bytes or entries");

  std::vector<ColumnDef> many(32768, column("c", ValueKind::Integer));
  TableSchema wide = make_table("w", std::move(many), {});
  EXPECT_EQ(encode_table_schema(wide).error().display(), "invalid value: encoded row exceeds 32767 physical columns");

  TableSchema bound = make_table("b", {column("a", ValueKind::Integer)}, {});
  expr::ScalarSubquery sub;
  expr::BinaryOp where{Box<Expr>(Expr(expr::Column{"x"})), BinaryOperator::Eq,
                       Box<Expr>(Expr(expr::InputRef{3, std::nullopt}))};
  sub.subquery->where_clause = Box<Expr>(Expr(std::move(where)));
  bound.columns[0].default_expr = Box<Expr>(Expr(std::move(sub)));
  bound.columns[0].default_sql = "(SELECT 1)";
  EXPECT_EQ(encode_table_schema(bound).error().display(),
            "invalid value: runtime-bound columns cannot be stored in schema definitions");
}

TEST_F(TableRecordTest, VersionAndTruncationErrors) {
  EXPECT_EQ(error_of({}), "invalid value: invalid schema version");
  EXPECT_EQ(error_of(std::vector<uint8_t>{0, 1, 0}), "invalid value: invalid schema version");
  EXPECT_EQ(error_of(std::vector<uint8_t>{15, 1, 0}), "invalid value: invalid schema version");
  EXPECT_EQ(error_of(std::vector<uint8_t>{14}), "invalid value: truncated schema metadata");
  EXPECT_EQ(error_of(std::vector<uint8_t>{14, 0}), "invalid value: truncated schema metadata");
  EXPECT_EQ(error_of(Bytes().u8(1).text("t").u16(1).text("a").u8(16).u8(1).u16(0).u16(0)),
            "invalid value: unknown data type tag");
  EXPECT_EQ(error_of(Bytes().u8(1).text("t").u16(1).text("a").u8(15).u8(1)),
            "invalid value: truncated schema metadata");
}

// v1: (id INTEGER, v TEXT) key (id).
Bytes v1_record(uint8_t version) {
  Bytes b;
  b.u8(version).text("T1").u16(2).text("id").u8(4).u8(0).u16(0).text("v").u8(2).u8(1).u16(1).u16(1).u16(0);
  return b;
}

TEST_F(TableRecordTest, VersionOneRecordTakesDefaults) {
  auto t = decode_table_schema(v1_record(1));
  ASSERT_TRUE(t) << t.error().display();
  EXPECT_EQ(t->name, "T1");
  ASSERT_EQ(t->columns.size(), 2u);
  EXPECT_TRUE(t->columns[0].data_type == DataType(ValueKind::Integer));
  EXPECT_FALSE(t->columns[0].nullable);
  EXPECT_TRUE(t->columns[1].nullable);
  EXPECT_EQ(t->columns[1].collation, Collation::Binary);
  EXPECT_FALSE(t->columns[1].default_sql);
  EXPECT_EQ(t->primary_key, std::vector<uint16_t>{0});
  EXPECT_TRUE(t->indexes.empty());
  EXPECT_EQ(t->strict, 0);
  EXPECT_EQ(t->value_physical_positions, std::vector<uint16_t>{0});
}

TEST_F(TableRecordTest, VersionThreeAndSixRecords) {
  // v3: DEFAULT and named CHECK on v, a table CHECK, a foreign key.
  Bytes v3 = v1_record(3);
  v3.u16(1).text("i").u16(1).u16(1).u8(0);  // index
  v3.u8(0).u8(3).text("5").text("v").text("");
  v3.u16(1).text("ck").text("id");
  v3.u16(1).text("").u16(1).u16(1).text("p").u16(1).text("x");
  auto t3 = decode_table_schema(v3);
  ASSERT_TRUE(t3) << t3.error().display();
  EXPECT_EQ(t3->columns[1].default_sql, "5");
  EXPECT_EQ(t3->columns[1].check_sql, "v");
  EXPECT_FALSE(t3->columns[1].check_name);
  EXPECT_EQ(t3->check_constraints[0].name, "ck");
  EXPECT_EQ(t3->foreign_keys[0].on_delete, ForeignKeyAction::NoAction);
  EXPECT_FALSE(t3->foreign_keys[0].deferrable);
  EXPECT_TRUE(t3->dropped_positions.empty());

  // v6: predicate flag 2 means no predicate; actions read.
  Bytes v6 = v1_record(6);
  v6.u16(1).text("i").u16(1).u16(1).u8(0);
  v6.u8(0).u8(0).u16(0);
  v6.u16(1).text("").u16(1).u16(1).text("p").u16(1).text("x");
  v6.u16(0);           // dropped
  v6.u8(0).u8(2).long_text("id * 3");  // generated
  v6.u8(2);            // predicate flag 2
  v6.u8(1).u8(4);      // actions
  auto t6 = decode_table_schema(v6);
  ASSERT_TRUE(t6) << t6.error().display();
  EXPECT_FALSE(t6->indexes[0].predicate_sql);
  EXPECT_EQ(t6->columns[1].generated_kind, GeneratedKind::Virtual);
  EXPECT_TRUE(t6->has_virtual_columns);
  EXPECT_EQ(t6->foreign_keys[0].on_delete, ForeignKeyAction::Restrict);
  EXPECT_EQ(t6->foreign_keys[0].on_update, ForeignKeyAction::SetDefault);
  EXPECT_EQ(t6->columns[0].collation, Collation::Binary);

  Bytes bad_tag = v1_record(6);
  bad_tag.u16(0).u8(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(3).long_text("id");
  EXPECT_EQ(error_of(bad_tag), "invalid value: unknown GENERATED kind tag");
  Bytes bad_default = v1_record(3);
  bad_default.u16(0).u8(1).text("1 +").u8(0).u16(0).u16(0);
  EXPECT_EQ(error_of(bad_default), "invalid value: cannot parse DEFAULT expression: 1 +");
}

// Sections 2 to 13 of a v7+ record with one index "i" on v.
Bytes through_section13(uint8_t version) {
  Bytes b = v1_record(version);
  b.u16(1).text("i").u16(1).u16(1).u8(1);
  b.u8(0).u8(0).u16(0).u16(0).u16(0);  // 6, 7, 8, 9
  b.u8(0).u8(0);                       // 10
  b.u8(0);                             // 11 (no foreign keys for 12, 13)
  return b;
}

TEST_F(TableRecordTest, VersionSevenNineTwelveThirteenRecords) {
  // v7: key collation list longer than the key list; flags byte present.
  Bytes v7 = through_section13(7);
  v7.u8(0).u8(1);                  // column collations
  v7.u16(3).u8(2).u8(1).u8(3);     // three tags for one key
  v7.u8(1);                        // flags: STRICT
  auto t7 = decode_table_schema(v7);
  ASSERT_TRUE(t7) << t7.error().display();
  EXPECT_EQ(t7->columns[1].collation, Collation::NoCase);
  EXPECT_EQ(std::get<ColumnKey>(t7->indexes[0].keys[0]).collation, Collation::Rtrim);
  EXPECT_TRUE(t7->is_strict());
  // Without the flags byte the flags are 0.
  Bytes v7_short = through_section13(7);
  v7_short.u8(0).u8(0).u16(1).u8(0);
  ASSERT_TRUE(decode_table_schema(v7_short));
  EXPECT_EQ(decode_table_schema(v7_short)->strict, 0);

  // v9: FTS with config 200 decodes; GIN as the last byte fails.
  Bytes v9 = through_section13(9);
  v9.u8(0).u8(0).u16(1).u8(0).u8(2).u8(200);
  auto t9 = decode_table_schema(v9);
  ASSERT_TRUE(t9) << t9.error().display();
  EXPECT_EQ(t9->indexes[0].kind.inverted.kind, InvertedIndexKind::Kind::Fts);
  EXPECT_EQ(t9->indexes[0].kind.inverted.config_id, 200);
  Bytes v9_gin = through_section13(9);
  v9_gin.u8(0).u8(0).u16(1).u8(0).u8(1);
  EXPECT_EQ(error_of(v9_gin), "invalid value: GIN index missing opclass tag");
  Bytes v9_bad = through_section13(9);
  v9_bad.u8(0).u8(0).u16(1).u8(0).u8(3).u8(3);
  EXPECT_EQ(error_of(v9_bad), "invalid value: unknown ANN metric tag");

  // v12 and v13: flags then expression keys; the key list gets the expression.
  for (uint8_t version : {12, 13}) {
    Bytes v12 = through_section13(version);
    v12.u8(0).u8(0).u16(1).u8(0).u8(0);
    v12.u8(0);                                  // flags
    v12.u16(1).u16(0).long_text("lower(v)");    // expression key 0
    auto t12 = decode_table_schema(v12);
    ASSERT_TRUE(t12) << t12.error().display();
    ASSERT_TRUE(std::holds_alternative<ExpressionKey>(t12->indexes[0].keys[0]));
    EXPECT_EQ(std::get<ExpressionKey>(t12->indexes[0].keys[0]).sql, "lower(v)");
    EXPECT_TRUE(t12->indexes[0].ann_filter_cols.empty());
  }
  Bytes v12_missing = through_section13(12);
  v12_missing.u8(0).u8(0).u16(1).u8(0).u8(0);
  EXPECT_EQ(error_of(v12_missing), "invalid value: truncated schema metadata");
  Bytes v12_short = through_section13(12);
  v12_short.u8(0).u8(0).u16(1).u8(0).u8(0).u8(0).u16(1).u16(0).u8(5);
  EXPECT_EQ(error_of(v12_short), "invalid value: truncated index expression key");
  Bytes v12_len = through_section13(12);
  v12_len.u8(0).u8(0).u16(1).u8(0).u8(0).u8(0).u16(1).u16(0).u32(9).u8('a');
  EXPECT_EQ(error_of(v12_len), "invalid value: truncated expression-key SQL");
}

TEST_F(TableRecordTest, InvalidUtf8IsReplaced) {
  Bytes b;
  b.u8(1).u16(3).u8('a').u8(0xFF).u8('b').u16(1).text("id").u8(4).u8(0).u16(0).u16(0);
  auto t = decode_table_schema(b);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->name, "a\xEF\xBF\xBD" "b");
}

TEST_F(TableRecordTest, StoredPositionsMustNameColumns) {
  struct Case {
    const char* what;
    Bytes record;
    const char* message;
  };
  std::vector<Case> cases;
  {
    Bytes b;  // key [5] on 2 columns
    b.u8(1).text("t").u16(2).text("a").u8(4).u8(0).u16(0).text("b").u8(4).u8(1).u16(1).u16(1).u16(5);
    cases.push_back({"key", b, "schema metadata for table 't' names column position 5 of 2 columns"});
  }
  {
    Bytes b;  // repeated key position
    b.u8(1).text("t").u16(2).text("a").u8(4).u8(0).u16(0).text("b").u8(4).u8(1).u16(1).u16(2).u16(1).u16(1);
    cases.push_back({"repeat", b, "schema metadata for table 't' repeats primary-key position 1"});
  }
  {
    Bytes b;  // column position not its index
    b.u8(1).text("t").u16(2).text("a").u8(4).u8(0).u16(0).text("b").u8(4).u8(1).u16(7).u16(0);
    cases.push_back({"position", b, "schema metadata for table 't' names column position 7 of 2 columns"});
  }
  {
    Bytes b = v1_record(3);  // FK child 9
    b.u16(0).u8(0).u8(0).u16(0).u16(1).text("").u16(1).u16(9).text("p").u16(1).text("x");
    cases.push_back({"fk", b, "schema metadata for table 'T1' names column position 9 of 2 columns"});
  }
  {
    Bytes b = through_section13(14);  // ANN filter 7
    b.u8(0).u8(0).u16(1).u8(0).u8(0).u8(0).u16(0).u16(1).u16(7);
    cases.push_back({"ann", b, "schema metadata for table 'T1' names column position 7 of 2 columns"});
  }
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(c.record), std::string("invalid value: ") + c.message) << c.what;
  }
  // A v12 expression key beyond the key list is dropped, so the placeholder
  // position 0xFFFF stays a column key.
  Bytes b = v1_record(12);
  b.u16(1).text("i").u16(1).u16(0xFFFF).u8(0);
  b.u8(0).u8(0).u16(0).u16(0).u16(0).u8(0).u8(0).u8(0);
  b.u8(0).u8(0).u16(1).u8(0).u8(0).u8(0);
  b.u16(1).u16(4).long_text("lower(v)");
  EXPECT_EQ(error_of(b), "invalid value: schema metadata for table 'T1' names column position 65535 of 2 columns");
}

// Seeded random definitions within the invariants: encode, decode, compare.
TableSchema random_table(ChaCha12Rng& rng) {
  auto pick = [&](uint64_t n) { return rng.next_below(n); };
  auto name = [&](size_t max_len) {
    static const char* const kPieces[] = {"a", "b", "c", "X", "Y", "Z", "_", "9", "\xC3\xA9"};
    std::string s;
    const size_t len = 1 + pick(max_len);
    for (size_t i = 0; i < len; ++i) s += kPieces[pick(9)];
    return s;
  };
  const char* exprs[] = {"1", "a0 + 2", "a1 * 3 + 4", "lower(a0)", "now()"};
  const size_t n = 1 + pick(8);
  std::vector<ColumnDef> cols;
  for (size_t i = 0; i < n; ++i) {
    const uint64_t tag = pick(16);
    DataType ty = tag == 15 ? DataType::vector(static_cast<uint16_t>(pick(2000))) : DataType(static_cast<ValueKind>(tag));
    ColumnDef c = column("a" + std::to_string(i) + name(4), ty, pick(2) == 0);
    if (pick(3) == 0) c = testing::with_default(std::move(c), exprs[pick(5)]);
    if (pick(4) == 0) {
      c.check_sql = exprs[pick(5)];
      c.check_expr = Box<Expr>(testing::parse_test_expr(*c.check_sql));
      if (pick(2)) c.check_name = name(5);
    }
    if (pick(4) == 0) c = testing::generated(std::move(c), exprs[pick(5)], pick(2) ? GeneratedKind::Virtual : GeneratedKind::Stored);
    c.collation = static_cast<Collation>(pick(4));
    cols.push_back(std::move(c));
  }
  std::vector<uint16_t> pk;
  for (size_t i = 0; i < n; ++i) {
    if (pick(3) == 0) pk.push_back(static_cast<uint16_t>(i));
  }
  std::vector<IndexDef> idx;
  for (size_t k = pick(4); k > 0; --k) {
    IndexDef d;
    d.name = name(8);
    d.unique = pick(2) == 0;
    for (size_t j = 1 + pick(3); j > 0; --j) {
      if (pick(4) == 0) {
        const char* sql = exprs[pick(5)];
        d.keys.emplace_back(ExpressionKey{Box<Expr>(testing::parse_test_expr(sql)), sql});
      } else {
        d.keys.emplace_back(ColumnKey{static_cast<uint16_t>(pick(n)), static_cast<Collation>(pick(4))});
      }
    }
    if (pick(3) == 0) {
      d.predicate_sql = exprs[pick(5)];
      d.predicate_expr = Box<Expr>(testing::parse_test_expr(*d.predicate_sql));
    }
    const uint64_t kind = pick(4);
    if (kind > 0) {
      d.kind.kind = IndexKind::Kind::Inverted;
      d.kind.inverted.kind = static_cast<InvertedIndexKind::Kind>(kind - 1);
      d.kind.inverted.opclass = static_cast<GinOpclass>(kind == 1 ? pick(2) : 0);
      d.kind.inverted.config_id = static_cast<uint8_t>(kind == 2 ? pick(256) : 0);
      d.kind.inverted.metric = static_cast<AnnMetric>(kind == 3 ? pick(3) : 0);
      if (kind == 3) {
        for (size_t j = pick(3); j > 0; --j) d.ann_filter_cols.push_back(static_cast<uint16_t>(pick(n)));
      }
    }
    idx.push_back(std::move(d));
  }
  const size_t values = n - pk.size();
  std::vector<uint16_t> dropped;
  const size_t drops = pick(3);
  for (size_t p = 0, left = drops; p < values + drops && left > 0; ++p) {
    if (pick(2) == 0) {
      dropped.push_back(static_cast<uint16_t>(p));
      --left;
    }
  }
  // Keep only as many drops as fit the physical count.
  while (!dropped.empty() && dropped.back() >= values + dropped.size()) dropped.pop_back();
  TableSchema t = make_table(name(12), std::move(cols), std::move(pk), std::move(idx), std::move(dropped));
  for (size_t k = pick(3); k > 0; --k) {
    TableCheckConstraint c;
    if (pick(2)) c.name = name(6);
    c.sql = exprs[pick(5)];
    c.expr = Box<Expr>(testing::parse_test_expr(c.sql));
    t.check_constraints.push_back(std::move(c));
  }
  for (size_t k = pick(3); k > 0; --k) {
    ForeignKeyConstraint fk;
    if (pick(2)) fk.name = name(6);
    for (size_t j = 1 + pick(2); j > 0; --j) {
      fk.columns.push_back(static_cast<uint16_t>(pick(n)));
      fk.referred_columns.push_back(name(5));
    }
    fk.foreign_table = name(7);
    fk.on_delete = static_cast<ForeignKeyAction>(pick(5));
    fk.on_update = static_cast<ForeignKeyAction>(pick(5));
    fk.deferrable = pick(2);
    fk.initially_deferred = pick(2);
    t.foreign_keys.push_back(std::move(fk));
  }
  t.strict = static_cast<uint8_t>(pick(2));
  return t;
}

TEST_F(TableRecordTest, RandomDefinitionsRoundTrip) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(0x5C7E3A);
  for (int i = 0; i < 1500; ++i) {
    TableSchema t = random_table(rng);
    SCOPED_TRACE(i);
    expect_round_trip(t);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace dz::sql

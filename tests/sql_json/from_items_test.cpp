// The JSON FROM items: set-returning functions, populate rows and JSON_TABLE.
#include <gtest/gtest.h>

#include "helpers.hpp"
#include "json/json_number.hpp"
#include "sql/json/cast_hook.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/json/json_table.hpp"
#include "sql/json/set_functions.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {
namespace {

using testing::in;
using testing::jb;
using testing::js;
using testing::show;
using testing::tx;

std::string show_rows(const Result<JsonRowSet, SqlError>& r) {
  if (!r) return r.error().display();
  std::string out;
  for (const std::string& n : r->column_names) out += (out.empty() ? "" : ",") + n;
  out += ":";
  for (const Row& row : r->rows) {
    out += " (";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + show(row[i]);
    out += ")";
  }
  return out;
}

std::string set_fn(std::string_view name, std::vector<Value> args) {
  return show_rows(eval_json_table_function(name, args, nullptr));
}

TEST(JsonSetFunctions, RowsByFunction) {
  EXPECT_EQ(set_fn("JSON_EACH", {js("{\"b\":1,\"a\":[2]}")}), "key,value: (text:a, json:[2]) (text:b, json:1)");
  EXPECT_EQ(set_fn("jsonb_each", {js("{\"b\":1,\"a\":[2]}")}), "key,value: (text:a, jsonb:[2]) (text:b, jsonb:1)");
  EXPECT_EQ(set_fn("JSON_EACH_TEXT", {js("{\"a\":\"x\",\"b\":null,\"c\":{\"d\":1}}")}),
            "key,value: (text:a, text:x) (text:b, text:null) (text:c, text:{\"d\":1})");
  EXPECT_EQ(set_fn("JSONB_OBJECT_KEYS", {jb("{\"b\":1,\"a\":2}")}), "key: (text:a) (text:b)");
  EXPECT_EQ(set_fn("json_object_keys", {js("[1]")}), "invalid value: json_object_keys requires JSON object");
  EXPECT_EQ(set_fn("JSON_ARRAY_ELEMENTS", {js("[1,\"x\",null]")}), "value: (json:1) (json:\"x\") (json:null)");
  EXPECT_EQ(set_fn("JSON_ARRAY_ELEMENTS_TEXT", {js("[1,\"x\",null]")}), "value: (text:1) (text:x) (text:null)");
  EXPECT_EQ(set_fn("JSON_ARRAY_ELEMENTS", {js("{}")}), "invalid value: JSON_ARRAY_ELEMENTS requires JSON array");
  EXPECT_EQ(set_fn("JSON_ARRAY_ELEMENTS", {js("[]")}), "value:");
  EXPECT_EQ(set_fn("JSON_EACH", {Value::null()}), "key,value:");
  EXPECT_EQ(set_fn("JSON_EACH", {Value::null(), Value::null()}), "invalid value: JSON_EACH requires 1 argument");
  EXPECT_EQ(set_fn("json_each", {js("{\"a\":1}")}), "key,value: (text:a, json:1)");
  EXPECT_EQ(set_fn("JSON_POPULATE_RECORD", {js("{}")}), "unsupported: set-returning function: JSON_POPULATE_RECORD");
  EXPECT_EQ(set_fn("JSON_EACH", {tx("{\"a\":1}")}), "type mismatch: expected JSON or JSONB, got TEXT");
}

// Stands in for the evaluator's CAST in these tests.
Result<Value, SqlError> test_cast(const Value& v, const DataType& target) {
  if (v.data_type() == target) return v;
  if (target.is(ValueKind::Integer) && v.is(ValueKind::Text)) {
    if (auto i = json::read_i64_text(v.as_text())) return Value::integer(*i);
  }
  if (target.is(ValueKind::Integer) && v.is(ValueKind::Real)) return Value::integer(static_cast<int64_t>(v.as_real()));
  return fail(SqlError::invalid_value("cannot cast " + v.data_type().display() + " to " + target.display()));
}

class JsonPopulate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { install_json_cast(&test_cast); }
  std::vector<JsonRecordColumn> columns = {
      {"id", ValueKind::Integer}, {"name", ValueKind::Text}, {"flag", ValueKind::Boolean}, {"doc", ValueKind::Json}};
};

std::string row_text(const Result<Row, SqlError>& r) {
  if (!r) return r.error().display();
  std::string out;
  for (const Value& v : *r) out += (out.empty() ? "" : ", ") + show(v);
  return out;
}

TEST_F(JsonPopulate, RowsFromObjects) {
  auto row = [&](const char* text) {
    CancelProbe none;
    auto doc = value_to_json(js(text), none).value();
    return row_text(json_populate_row(doc.as_object(), columns, nullptr));
  };
  EXPECT_EQ(row("{\"id\":\"7\",\"name\":\"x\",\"extra\":1}"), "7, text:x, NULL, NULL");
  EXPECT_EQ(row("{\"ID\":7}"), "NULL, NULL, NULL, NULL");
  EXPECT_EQ(row("{\"id\":1.5}"), "1, NULL, NULL, NULL");
  EXPECT_EQ(row("{\"id\":1e400}"), "NULL, NULL, NULL, NULL");
  EXPECT_EQ(row("{\"name\":{\"b\":[1]}}"), "NULL, text:{\"b\":[1]}, NULL, NULL");
  EXPECT_EQ(row("{\"name\":5,\"flag\":true}"), "invalid value: cannot cast INTEGER to TEXT");
  EXPECT_EQ(row("{\"flag\":true,\"doc\":\"x\"}"), "NULL, NULL, true, json:\"x\"");
  EXPECT_EQ(row("{\"id\":\"abc\"}"), "invalid value: cannot cast TEXT to INTEGER");
  EXPECT_EQ(row("{}"), "NULL, NULL, NULL, NULL");
}

TEST_F(JsonPopulate, RowsFromArrays) {
  auto rows = [&](const char* text) {
    CancelProbe none;
    auto doc = value_to_json(jb(text), none).value();
    auto source = open_json_populate_source(std::move(doc), columns, nullptr);
    if (!source) return source.error().display();
    return show_rows(collect_json_rows(**source));
  };
  EXPECT_EQ(rows("[{\"id\":1},{\"id\":2}]"),
            "id,name,flag,doc: (1, NULL, NULL, NULL) (2, NULL, NULL, NULL)");
  EXPECT_EQ(rows("[{\"id\":1},2]"), "invalid value: jsonb_populate_recordset array elements must be objects");
  EXPECT_EQ(rows("{\"id\":1}"), "invalid value: jsonb_populate_recordset requires JSON array");
  EXPECT_EQ(rows("[]"), "id,name,flag,doc:");
  EXPECT_EQ(populate_record_object_error().display(), "invalid value: jsonb_populate_record requires JSON object");
}

std::string table(const Value& source, const char* root, std::vector<JsonTableColumn> columns) {
  auto rows = open_json_table(source, root, std::move(columns), nullptr);
  if (!rows) return rows.error().display();
  return show_rows(collect_json_rows(**rows));
}

using C = JsonTableColumn;

// Parses texts into DATE and JSON as the evaluator would, for the text rule.
Result<Value, SqlError> test_date(std::string_view text) {
  if (text == "2024-02-29") return Value::date(19782);
  return fail(SqlError::invalid_date_literal(std::string(text)));
}

class JsonTable : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    install_json_conversion_hooks();
    ValueConversionHooks hooks;
    hooks.parse_date_literal = &test_date;
    install_value_conversion_hooks(hooks);
  }
};

TEST_F(JsonTable, RootPathsAndColumns) {
  std::vector<C> cols = {C::ordinality("n"), C::named("a", ValueKind::Integer, "$.a")};
  EXPECT_EQ(table(js("[{\"a\":1},{\"a\":2}]"), "$[*]", cols), "n,a: (1, 1) (2, 2)");
  EXPECT_EQ(table(Value::null(), "$[*]", cols), "n,a:");
  EXPECT_EQ(table(js("{}"), "$[*]", cols), "n,a:");
  EXPECT_EQ(table(tx("[]"), "$[*]", cols), "type mismatch: expected JSON or JSONB, got TEXT");

  std::vector<C> whole = {C::named("v", ValueKind::Text, "$")};
  EXPECT_EQ(table(js("[[1,2],[3]]"), "$", whole), "v: (text:[[1,2],[3]])");
  EXPECT_EQ(table(js("[[1,2],[3]]"), "$[*]", whole), "v: (text:1) (text:2) (text:3)");
  EXPECT_EQ(table(js("[[1,2],[3]]"), "$[*][0]", whole), "v: (text:1) (text:3)");
  EXPECT_EQ(table(js("[1,2,3]"), "$[1]", whole), "v: (text:2)");
  EXPECT_EQ(table(js("[1,2,3]"), "$[-1]", whole), "v: (text:3)");
  EXPECT_EQ(table(js("[1,2,3]"), "$.x", whole), "v:");
  EXPECT_EQ(table(js("[1]"), "$[0", whole), "invalid value: unterminated index");

  std::vector<C> picks = {C::named("none", ValueKind::Integer, "$.zz"), C::named("first", ValueKind::Integer, "$[*]"),
                          C::named("nul", ValueKind::Blob, "$[2]"), C::named("has", ValueKind::Integer, "$[2]", true),
                          C::named("hasnt", ValueKind::Integer, "$[9]", true)};
  EXPECT_EQ(table(js("[[4,5,null]]"), "$[0]", picks), "none,first,nul,has,hasnt: (NULL, 4, NULL, true, false)");
}

TEST_F(JsonTable, ColumnCoercion) {
  auto one = [](const char* doc, DataType ty) {
    return table(js(doc), "$", {C::named("c", ty, "$.v")});
  };
  EXPECT_EQ(one("{\"v\":7}", ValueKind::Integer), "c: (7)");
  EXPECT_EQ(one("{\"v\":7.0}", ValueKind::Integer), "invalid value: JSON_TABLE: number not i64");
  EXPECT_EQ(one("{\"v\":9223372036854775808}", ValueKind::Integer), "invalid value: JSON_TABLE: number not i64");
  EXPECT_EQ(one("{\"v\":\"7\"}", ValueKind::Integer), "invalid value: JSON_TABLE: cannot coerce value to INTEGER");
  EXPECT_EQ(one("{\"v\":1e400}", ValueKind::Real), "invalid value: JSON_TABLE: number not f64");
  EXPECT_EQ(one("{\"v\":{\"b\":1}}", ValueKind::Text), "c: (text:{\"b\":1})");
  EXPECT_EQ(one("{\"v\":true}", ValueKind::Text), "c: (text:true)");
  EXPECT_EQ(one("{\"v\":\"true\"}", ValueKind::Boolean), "invalid value: JSON_TABLE: cannot coerce value to BOOLEAN");
  EXPECT_EQ(one("{\"v\":false}", ValueKind::Boolean), "c: (false)");
  EXPECT_EQ(one("{\"v\":\"x\"}", ValueKind::Jsonb), "c: (jsonb:\"x\")");
  EXPECT_EQ(one("{\"v\":null}", ValueKind::Integer), "c: (NULL)");
  EXPECT_EQ(one("{\"v\":\"x\"}", ValueKind::Blob), "invalid value: JSON_TABLE: cannot coerce value to BLOB");
  EXPECT_EQ(one("{\"v\":1}", DataType::vector(3)), "invalid value: JSON_TABLE: cannot coerce value to VECTOR(3)");
  auto date = open_json_table(js("{\"v\":\"2024-02-29\"}"), "$", {C::named("c", ValueKind::Date, "$.v")}, nullptr);
  ASSERT_TRUE(date);
  auto rows = collect_json_rows(**date);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->rows.size(), 1u);
  ASSERT_TRUE(rows->rows[0][0].is(ValueKind::Date));
  EXPECT_EQ(rows->rows[0][0].as_date(), 19782);
}

TEST_F(JsonTable, NestedPathsMultiplyRows) {
  std::vector<C> cols = {C::named("a", ValueKind::Integer, "$.a"),
                         C::nested("$.xs[*]", {C::ordinality("i"), C::named("x", ValueKind::Integer, "$")}),
                         C::named("d", ValueKind::Integer, "$.d")};
  EXPECT_EQ(table(js("[{\"a\":1,\"xs\":[10,20,30],\"d\":4},{\"a\":2,\"d\":5}]"), "$[*]", cols),
            "a,i,x,d: (1, 1, 10, 4) (1, 2, 20, 4) (1, 3, 30, 4) (2, NULL, NULL, 5)");

  std::vector<C> siblings = {C::nested("$.p[*]", {C::named("p", ValueKind::Text, "$")}),
                             C::nested("$.q[*]", {C::named("q", ValueKind::Text, "$")})};
  EXPECT_EQ(table(js("{\"p\":[1,2],\"q\":[\"x\",\"y\",\"z\"]}"), "$", siblings),
            "p,q: (text:1, text:x) (text:1, text:y) (text:1, text:z) (text:2, text:x) (text:2, text:y) (text:2, text:z)");

  std::vector<C> deep = {C::ordinality("o"),
                         C::nested("$.m[*]", {C::named("k", ValueKind::Integer, "$.k"),
                                              C::nested("$.n[*]", {C::ordinality("j")})})};
  EXPECT_EQ(table(js("[{\"m\":[{\"k\":1,\"n\":[0,0]},{\"k\":2}]}]"), "$[*]", deep),
            "o,k,j: (1, 1, 1) (1, 1, 2) (1, 2, NULL)");

  // The same rows through the per-item entry point.
  CancelProbe none;
  auto doc = value_to_json(js("{\"p\":[1,2],\"q\":[\"x\",\"y\",\"z\"]}"), none).value();
  std::vector<Row> rows;
  ASSERT_TRUE(eval_json_table(doc, siblings, 1, rows, none));
  EXPECT_EQ(rows.size(), 6u);
}

TEST_F(JsonTable, HugeCrossProductsStreamAndStopOnCancel) {
  // Two sibling nested paths over 10,000 elements each make 10^8 rows; they
  // must stream, with bounded work per row, and stop at a tripped flag.
  std::string xs = "[";
  for (int i = 0; i < 10000; ++i) xs += (i ? "," : "") + std::to_string(i);
  xs += "]";
  Value doc = jb("{\"a\":" + xs + ",\"b\":" + xs + "}");
  CancelFlag flag = CancelFlag::make();
  auto source = open_json_table(doc, "$",
                                 {C::nested("$.a[*]", {C::named("x", ValueKind::Integer, "$")}),
                                  C::nested("$.b[*]", {C::named("y", ValueKind::Integer, "$")})},
                                 &flag);
  ASSERT_TRUE(source);
  for (int i = 0; i < 1000; ++i) {
    auto row = (*source)->next();
    ASSERT_TRUE(row && *row);
    EXPECT_EQ((**row)[0].as_integer(), 0);
    EXPECT_EQ((**row)[1].as_integer(), i);
  }
  EXPECT_LT(json_table_probe_steps(**source), 100000u);
  flag.cancel();
  auto stopped = (*source)->next();
  ASSERT_FALSE(stopped);
  EXPECT_TRUE(stopped.error().is_interrupted());
}

TEST(JsonTableNames, NestedColumnsFlattenInPlace) {
  std::vector<C> cols = {C::named("a", ValueKind::Integer, "$.a"),
                         C::nested("$.n", {C::named("b", ValueKind::Text, "$"), C::ordinality("c")}),
                         C::named("d", ValueKind::Integer, "$.d")};
  auto names = json_table_column_names(cols);
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "c", "d"}));
}

}  // namespace
}  // namespace dz::sql

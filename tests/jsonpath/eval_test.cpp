#include <gtest/gtest.h>

#include <string>

#include "json/json_reader.hpp"
#include "json/json_writer.hpp"
#include "jsonpath/eval.hpp"
#include "jsonpath/parser.hpp"

using namespace dz::jsonpath;
using dz::json::JsonValue;

namespace {

struct RunOpts {
  bool first_only = false;
  bool tz_allowed = false;
  const char* vars = nullptr;
  const char* zone = nullptr;
};

// The items as compact JSON joined by ", ", or the error's display text.
std::string eval(const char* path, const char* doc, RunOpts opts = {}) {
  auto parsed = parse_json_path(path);
  if (!parsed) return "PARSE " + parsed.error().display();
  if (opts.zone) {
    parsed->session_time_zone = *dz::datetime::TzHandle::named(opts.zone);
    parsed->session_date = dz::datetime::CivilDate{2024, 1, 15};
  }
  auto context = dz::json::json_from_str(doc);
  EXPECT_TRUE(context) << doc;
  JsonValue vars;
  if (opts.vars) vars = *dz::json::json_from_str(opts.vars);
  EvalOptions options;
  options.first_only = opts.first_only;
  options.tz_allowed = opts.tz_allowed;
  auto r = eval_json_path(*parsed, *context, vars, options);
  if (!r) return r.error().interrupted ? "INTERRUPTED" : r.error().error.display();
  std::string out;
  for (const PathItem& item : *r) {
    if (!out.empty()) out += ", ";
    out += *dz::json::render_json(item.value());
  }
  return out;
}

struct Case {
  const char* path;
  const char* doc;
  const char* want;
  RunOpts run = {};
};

void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) EXPECT_EQ(eval(c.path, c.doc, c.run), c.want) << c.path << " on " << c.doc;
}

TEST(PathEval, Numbers) {
  check({
      {"1 / 3", "null", "0.33333333333333333333"},
      {"10 / 4", "null", "2.5000000000000000"},
      {"$.a + 1", "{\"a\":1.50}", "2.50"},
      {"7 % -3", "null", "1"},
      {"-7 % 3", "null", "-1"},
      {"1 % 0.0", "null", "division by zero"},
      {"1 / 0", "null", "division by zero"},
      {"$.a + 1", "{\"a\":1e200000}", "value overflows numeric format"},
      {"-0.5.ceiling()", "null", "-1"},  // unary minus binds looser than accessors
      {"(-0.5).ceiling()", "null", "0"},
      {"$.ceiling()", "-0.5", "0"},
      {"$.floor()", "-0.5", "-1"},
      {"-(2.50)", "null", "-2.50"},
      {"+(2.50)", "null", "2.50"},
      {"-(0.00)", "null", "0.00"},
      {"2 * 2.50", "null", "5.00"},
      {"\"1\" + 1", "null", "left operand of jsonpath operator + is not a single numeric value"},
      {"1 * true", "null", "right operand of jsonpath operator * is not a single numeric value"},
      {"-\"a\"", "null", "operand of unary jsonpath operator - is not a numeric value"},
      {"-$.a", "{\"a\":true}", "operand of unary jsonpath operator - is not a numeric value"},
  });
}

TEST(PathEval, SequencesAndLaxUnwrapping) {
  check({
      {"$.a + 2", "{\"a\":[1]}", "3"},
      {"strict $.a + 2", "{\"a\":[1]}", "left operand of jsonpath operator + is not a single numeric value"},
      {"$.a + 2", "{\"a\":[1,2]}", "left operand of jsonpath operator + is not a single numeric value"},
      {"$.b + 2", "{\"a\":1}", "left operand of jsonpath operator + is not a single numeric value"},
      {"2 * $.a", "{\"a\":[3]}", "6"},
      {"2 * $.a[*]", "{\"a\":[3,4]}", "right operand of jsonpath operator * is not a single numeric value"},
      {"-$.a", "{\"a\":[1,-2]}", "-1, 2"},
      {"strict -$.a", "{\"a\":[1,-2]}", "operand of unary jsonpath operator - is not a numeric value"},
      {"-$.a[*]", "{\"a\":[]}", ""},
      {"$.d.datetime() + 1", "{\"d\":\"2024-01-01\"}", "left operand of jsonpath operator + is not a single numeric value"},
      {"$.a[*].b", "{\"a\":[{\"b\":1},{\"b\":2}]}", "1", {.first_only = true}},
      {"strict $.a[*].b", "{\"a\":[{\"b\":1},{\"b\":2}]}", "1, 2", {.first_only = true}},
      {"$.a[*] + 1", "{\"a\":[1,2]}", "2", {.first_only = true}},
      {"$.a[*] + 1", "{\"a\":[1,2]}", "left operand of jsonpath operator + is not a single numeric value"},
      {"$.a.keyvalue().value", "{\"a\":{\"x\":[1],\"y\":2}}", "[1], 2"},
      {"$x", "null", "[1,2]", {.vars = "{\"x\":[1,2]}"}},
      {"$y", "null", "could not find jsonpath variable \"y\"", {.vars = "{\"x\":[1,2]}"}},
      {"$v", "null", "could not find jsonpath variable \"v\""},
      {"$[last]", "[]", ""},
      {"$[last]", "[1,2,3]", "3"},
  });
}

TEST(PathEval, Accessors) {
  check({
      {"strict $.b", "{\"a\":1}", "JSON object does not contain key \"b\""},
      {"lax $.b", "{\"a\":1}", ""},
      {"lax $.**", "{\"a\":{\"b\":1},\"c\":[{\"d\":2}]}", "{\"a\":{\"b\":1},\"c\":[{\"d\":2}]}, {\"b\":1}, [{\"d\":2}], 1"},
      {"$[2, 0, 2]", "[10,11,12]", "12, 10, 12"},
      {"$[1 to last]", "[10,11,12]", "11, 12"},
      {"lax $[1 to 5]", "[10,11,12]", "11, 12"},
      {"strict $[1 to 5]", "[10,11,12]", "jsonpath array subscript is out of bounds"},
      {"lax $[-1]", "[10,11,12]", ""},
      {"lax $[-2 to 0]", "[10,11,12]", "10"},
      {"lax $[2 to 1]", "[10,11,12]", ""},
      {"$[3000000000]", "[1]", "jsonpath array subscript is out of integer range"},
      {"$[1.9]", "[10,11,12]", "11"},
      {"$[-0.5]", "[10,11,12]", "10"},
      {"$[\"1\"]", "[10,11,12]", "jsonpath array subscript is not a single numeric value"},
      {"lax $[$.missing]", "[1]", "jsonpath array subscript is not a single numeric value"},
      {"$[$[*]]", "[0,1]", "jsonpath array subscript is not a single numeric value"},
      {"lax $.a", "{\"a\":1}", "1"},
      {"lax $.a", "[{\"a\":1},{\"a\":2}]", "1, 2"},
      {"lax $.a", "[{\"a\":1},{\"b\":2}]", ""},
      {"lax $.a", "[{\"a\":1},5]", ""},
      {"lax $[*].a", "[{\"a\":1},{\"b\":2}]", "1"},
      {"strict $.a", "[{\"a\":1}]", "jsonpath member accessor can only be applied to an object"},
      {"$.*", "{\"b\":2,\"a\":1}", "1, 2"},
      {"lax $[*]", "5", "5"},
      {"strict $[*]", "5", "jsonpath wildcard array accessor can only be applied to an array"},
      {"lax $[0]", "5", "5"},
      {"lax $[1]", "5", ""},
      {"lax $[last]", "5", "5"},
      {"lax $[0 to last]", "[]", ""},
      {"strict $[last]", "[]", "jsonpath array subscript is out of bounds"},
      {"strict $[0 to last]", "[]", "jsonpath array subscript is out of bounds"},
      {"lax $.**{1}", "{\"a\":{\"b\":1}}", "{\"b\":1}"},
      {"lax $.**{last}", "{\"a\":{\"b\":1}}", "1"},
      {"lax $.**{5}", "{\"a\":{\"b\":1}}", ""},
      {"lax $.**{2 to 1}", "{\"a\":{\"b\":1}}", ""},
      {"lax $.**", "[1,{\"a\":2}]", "1, {\"a\":2}, 2"},
      {"strict $.**", "[1,{\"a\":2}]", "[1,{\"a\":2}]"},
      {"lax $ ? (@ > 1)", "[1,2,3]", "2, 3"},
      {"strict $ ? (@ > 1)", "[1,2,3]", ""},
      {"$ ? (@ > 1)", "[1,2,3]", "2", {.first_only = true}},
  });
}

TEST(PathEval, Predicates) {
  check({
      {"$ ? (@.a + 1 > 0)", "[{\"a\":\"x\"}]", ""},
      {"$.a + 1 > 0", "{\"a\":\"x\"}", "null"},
      {"$.a > 1", "{\"a\":2}", "true"},
      {"$.a > 1", "{\"a\":0}", "false"},
      {"($.a > 1)", "{\"a\":2}", "true"},
      {"$.a == 1", "{\"a\":1.0}", "true"},
      {"$.a == 1", "{\"a\":\"1\"}", "null"},
      {"$.a == null", "{\"a\":null}", "true"},
      {"$.a == null", "{\"a\":1}", "false"},
      {"$.a != null", "{\"a\":1}", "true"},
      {"$.a < null", "{\"a\":1}", "false"},
      {"$.a == null", "{\"a\":[1]}", "null"},
      {"$.a == 1", "{\"a\":[1,2]}", "null"},
      {"strict $.a == 1", "{\"a\":[1,2]}", "null"},
      {"$.a[*] == 1", "{\"a\":[1,2]}", "true"},
      {"lax $.a[*] > 1", "{\"a\":[1,\"x\",3]}", "true"},
      {"strict $.a[*] > 1", "{\"a\":[1,\"x\",3]}", "null"},
      {"$.a[*] > $.b[*]", "{\"a\":[1],\"b\":[]}", "false"},
      {"$.a[*] > $.b[*]", "{\"a\":[],\"b\":[1]}", "false"},
      {"true > false", "null", "true"},
      {"\"abc\" < \"abd\"", "null", "true"},
      {"\"ab\" < \"abc\"", "null", "true"},
      {"\"Z\" < \"a\"", "null", "true"},
      {"exists($.a)", "{}", "false"},
      {"strict exists($.a)", "{}", "null"},
      {"exists($x)", "{}", "could not find jsonpath variable \"x\""},
      {"($.a > 0) is unknown", "{\"a\":\"x\"}", "true"},
      {"!($.a > 0)", "{\"a\":\"x\"}", "null"},
      {"$.a > 0 && $x > 0", "{\"a\":0}", "could not find jsonpath variable \"x\""},
      {"$.a > 0 || $.a < 5", "{\"a\":0}", "true"},
      {"$.s starts with \"ab\"", "{\"s\":\"abc\"}", "true"},
      {"$.s starts with \"ab\"", "{\"s\":[\"abc\"]}", "null"},
      {"$.s starts with \"\"", "{\"s\":\"\"}", "true"},
      {"$.s starts with $p", "{\"s\":\"abc\"}", "true", {.vars = "{\"p\":\"a\"}"}},
      {"$.s starts with $p", "{\"s\":\"abc\"}", "could not find jsonpath variable \"p\""},
      {"$.s like_regex \"b\"", "{\"s\":\"abc\"}", "true"},
      {"$.s like_regex \"^b\"", "{\"s\":\"abc\"}", "false"},
      {"$.s like_regex \"A.C\" flag \"i\"", "{\"s\":\"abc\"}", "true"},
      {"$.s like_regex \"a.b\" flag \"q\"", "{\"s\":\"axb\"}", "false"},
      {"$.s like_regex \"a.b\" flag \"q\"", "{\"s\":\"a.b\"}", "true"},
      {"$.s like_regex \"x\\\\by\"", "{\"s\":\"x\\by\"}", "true"},
      {"$.s like_regex \"^b\" flag \"m\"", "{\"s\":\"a\\nb\"}", "true"},
      {"$.s like_regex \"a.b\" flag \"s\"", "{\"s\":\"a\\nb\"}", "true"},
      {"$.s like_regex \"a.b\"", "{\"s\":\"a\\nb\"}", "false"},
      {"$.a == $.b", "{\"a\":1e200000,\"b\":1}", "value overflows numeric format"},
  });
}

TEST(PathEval, Methods) {
  check({
      {"$.keyvalue()", "{\"b\":2,\"a\":1}", "{\"id\":1,\"key\":\"a\",\"value\":1}, {\"id\":1,\"key\":\"b\",\"value\":2}"},
      {"$.*.keyvalue().id", "{\"x\":{\"a\":1},\"y\":{\"b\":2}}", "1, 2"},
      {"$.decimal(4, 1)", "123.45", "123.5"},
      {"$.decimal(4, 1)", "1234.5", "argument \"1234.5\" of jsonpath item method .decimal() is invalid for type numeric"},
      {"$.decimal(0)", "1", "NUMERIC precision 0 must be between 1 and 1000"},
      {"$.decimal(5, 1001)", "1", "NUMERIC scale 1001 must be between -1000 and 1000"},
      {"$.decimal(3000000000)", "1", "precision of jsonpath item method .decimal() is out of range for type integer"},
      {"$.boolean()", "\"Tr\"", "true"},
      {"$.boolean()", "\"YES\"", "true"},
      {"$.boolean()", "\"of\"", "false"},
      {"$.boolean()", "\"o\"", "argument \"o\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "\"\"", "argument \"\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "\" yes\"", "argument \" yes\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.boolean()", "0", "false"},
      {"$.boolean()", "-7", "true"},
      {"$.boolean()", "1.0", "argument \"1.0\" of jsonpath item method .boolean() is invalid for type boolean"},
      {"$.double()", "\"nan(x1)\"", "NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\"-inf\"", "NaN or Infinity is not allowed for jsonpath item method .double()"},
      {"$.double()", "\"  -1.50  \"", "-1.5"},
      {"$.double()", "\"1e2\"", "100"},
      {"$.double()", "\"0.1\"", "0.1"},
      {"$.double()", "\"1e400\"", "argument \"1e400\" of jsonpath item method .double() is invalid for type double precision"},
      {"$.double()", "2.50", "2.50"},
      {"$.double()", "true", "jsonpath item method .double() can only be applied to a string or numeric value"},
      {"$.integer()", "2.5", "3"},
      {"$.integer()", "-2.5", "-3"},
      {"$.integer()", "2147483647.5", "argument \"2147483647.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.integer()", "\"0b101\"", "5"},
      {"$.integer()", "\" 12 \"", "12"},
      {"$.integer()", "\"1.5\"", "argument \"1.5\" of jsonpath item method .integer() is invalid for type integer"},
      {"$.bigint()", "\"9223372036854775808\"", "argument \"9223372036854775808\" of jsonpath item method .bigint() is invalid for type bigint"},
      {"$.bigint()", "\"-9223372036854775808\"", "-9223372036854775808"},
      {"$.number()", "\"1e3\"", "1000"},
      {"$.number()", "\"0x1F\"", "31"},
      {"$.number()", "\"abc\"", "argument \"abc\" of jsonpath item method .number() is invalid for type numeric"},
      {"$.number()", "\"-Infinity\"", "NaN or Infinity is not allowed for jsonpath item method .number()"},
      {"$.string()", "1.50", "\"1.50\""},
      {"$.string()", "true", "\"true\""},
      {"$.string()", "null", "jsonpath item method .string() can only be applied to a boolean, string, numeric, or datetime value"},
      {"$.ceiling()", "\"1.5\"", "jsonpath item method .ceiling() can only be applied to a numeric value"},
      {"lax $.type()", "[1,\"a\"]", "\"array\""},
      {"lax $.abs()", "[-1,[-2.50]]", "1, 2.50"},
      {"strict $.abs()", "[-1]", "jsonpath item method .abs() can only be applied to a numeric value"},
      {"$.floor()", "[[1.2,2.7],3.5]", "1, 2, 3"},
      {"$.size()", "[]", "0"},
      {"lax $.size()", "{\"a\":1}", "1"},
      {"strict $.size()", "{\"a\":1}", "jsonpath item method .size() can only be applied to an array"},
      {"$.keyvalue()", "[1]", "jsonpath item method .keyvalue() can only be applied to an object"},
  });
}

TEST(PathEval, Datetimes) {
  const RunOpts tz{.tz_allowed = true};
  check({
      {"$.datetime()", "\"2024-03-05 10:20:30+05\"", "\"2024-03-05T10:20:30+05:00\""},
      {"$.datetime()", "\"2024-03-05 10:20:30+0530\"", "datetime format is not recognized: \"2024-03-05 10:20:30+0530\""},
      {"$.datetime()", "\"10:20:30EAT\"", "\"10:20:30+03:00\""},
      {"$.datetime()", "\"-0044-03-15\"", "\"-0043-03-15\""},
      {"$.datetime().type()", "\"2024-02-29\"", "\"date\""},
      {"$.datetime()", "1", "jsonpath item method .datetime() can only be applied to a string"},
      {"$.timestamp_tz()", "\"2024-05-01\"", "cannot convert value from date to timestamptz without time zone usage"},
      {"$.timestamp_tz()", "\"2024-05-01\"", "\"2024-05-01T00:00:00+00:00\"", tz},
      {"$.date()", "\"2024-01-01T23:30:00+00:00\"", "\"2024-01-02\"", {.tz_allowed = true, .zone = "Asia/Tokyo"}},
      {"$.timestamp_tz()", "\"2024-03-31 02:30:00\"", "\"2024-03-31T02:30:00+01:00\"", {.tz_allowed = true, .zone = "Europe/Berlin"}},
      {"$.timestamp_tz()", "\"2024-10-27 02:30:00\"", "\"2024-10-27T02:30:00+01:00\"", {.tz_allowed = true, .zone = "Europe/Berlin"}},
      {"$.datetime(\"DD.MM.YY\")", "\"05.03.24\"", "\"2024-03-05\""},
      {"$.datetime(\"YYYY TZH\")", "\"2024 05\"", "datetime format is zoned but not timed"},
      {"$.time(3)", "\"10:20:30.12345\"", "\"10:20:30.123\""},
      {"$.time(0)", "\"23:59:59.6\"", "\"24:00:00\""},
      {"$.time(9)", "\"10:20:30.1234567\"", "\"10:20:30.123456\""},
      {"$.time(9999999999)", "\"10:20:30\"", "time precision of jsonpath item method .time() is out of range for type integer"},
      {"$.timestamp()", "\"2024-05-01\"", "\"2024-05-01T00:00:00\""},
      {"$.date()", "\"2024-05-01T10:20:30\"", "\"2024-05-01\""},
      {"$.time()", "\"2024-05-01T10:20:30\"", "\"10:20:30\""},
      {"$.date()", "\"10:20:30\"", "date format is not recognized: \"10:20:30\""},
      {"$.time_tz()", "\"2024-05-01T10:00:00\"", "time_tz format is not recognized: \"2024-05-01T10:00:00\""},
      {"$.time()", "\"10:00:00+02:00\"", "cannot convert value from timetz to time without time zone usage"},
      {"$.time()", "\"10:00:00+02:00\"", "\"10:00:00\"", tz},
      {"$.date()", "\"2024-05-01T10:00:00+02:00\"", "cannot convert value from timestamptz to date without time zone usage"},
      {"$.time_tz()", "\"2024-05-01T10:00:00+02:00\"", "\"08:00:00+00:00\""},
      {"$.date()", "\"garbage\"", "date format is not recognized: \"garbage\""},
      {"$.datetime()", "\"garbage\"", "datetime format is not recognized: \"garbage\""},
      {"$.datetime().date()", "\"2024-01-01\"", "jsonpath item method .date() can only be applied to a string"},
      {"$.datetime().string()", "\"2024-03-05T10:20:30Z\"", "\"2024-03-05T10:20:30+00:00\""},
      {"$.datetime().type()", "\"2024-03-05T10:20:30Z\"", "\"timestamp with time zone\""},
      // Comparisons.
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"2024-01-01\",\"b\":\"2024-01-01T00:00:00\"}", "true"},
      {"$.a.datetime() < $.b.datetime()", "{\"a\":\"10:00:00\",\"b\":\"10:00:00.5\"}", "true"},
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"10:00:00+02:00\",\"b\":\"08:00:00+00:00\"}", "false"},
      {"$.a.datetime() < $.b.datetime()", "{\"a\":\"10:00:00+02:00\",\"b\":\"08:00:00+00:00\"}", "true"},
      {"$.a.datetime() < $.b.datetime()", "{\"a\":\"2024-01-01\",\"b\":\"2024-01-01T10:00:00+00:00\"}",
       "cannot convert value from date to timestamptz without time zone usage"},
      {"$.a.datetime() < $.b.datetime()", "{\"a\":\"2024-01-01\",\"b\":\"2024-01-01T10:00:00+00:00\"}", "true", tz},
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"10:00:00\",\"b\":\"2024-01-01\"}", "null", tz},
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"10:00:00+01:00\",\"b\":\"2024-01-01\"}",
       "cannot convert value from date to timestamptz without time zone usage"},
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"10:00:00+01:00\",\"b\":\"2024-01-01\"}", "null", tz},
      {"$.a.datetime() == $.b.datetime()", "{\"a\":\"10:00:00+01:00\",\"b\":\"10:00:00\"}", "true",
       {.tz_allowed = true, .zone = "Europe/Berlin"}},
  });
}

// Every cell of the conversion table between the recognised kind and the
// method's kind, with time-zone use, in Europe/Berlin on 2024-01-15.
TEST(PathEval, DatetimeConversions) {
  const RunOpts berlin{.tz_allowed = true, .zone = "Europe/Berlin"};
  check({
      {"$.date()", "\"2024-07-01\"", "\"2024-07-01\"", berlin},
      {"$.time()", "\"2024-07-01\"", "time format is not recognized: \"2024-07-01\"", berlin},
      {"$.time_tz()", "\"2024-07-01\"", "time_tz format is not recognized: \"2024-07-01\"", berlin},
      {"$.timestamp()", "\"2024-07-01\"", "\"2024-07-01T00:00:00\"", berlin},
      {"$.timestamp_tz()", "\"2024-07-01\"", "\"2024-07-01T00:00:00+02:00\"", berlin},
      {"$.date()", "\"12:00:00\"", "date format is not recognized: \"12:00:00\"", berlin},
      {"$.time_tz()", "\"12:00:00\"", "\"12:00:00+01:00\"", berlin},
      {"$.timestamp()", "\"12:00:00\"", "timestamp format is not recognized: \"12:00:00\"", berlin},
      {"$.time()", "\"12:00:00+05:00\"", "\"12:00:00\"", berlin},
      {"$.timestamp_tz()", "\"12:00:00+05:00\"", "timestamp_tz format is not recognized: \"12:00:00+05:00\"", berlin},
      {"$.date()", "\"2024-07-01T23:30:00\"", "\"2024-07-01\"", berlin},
      {"$.time()", "\"2024-07-01T23:30:00\"", "\"23:30:00\"", berlin},
      {"$.time_tz()", "\"2024-07-01T23:30:00\"", "time_tz format is not recognized: \"2024-07-01T23:30:00\"", berlin},
      {"$.timestamp_tz()", "\"2024-07-01T23:30:00\"", "\"2024-07-01T23:30:00+02:00\"", berlin},
      {"$.date()", "\"2024-07-01T23:30:00+00:00\"", "\"2024-07-02\"", berlin},
      {"$.time()", "\"2024-07-01T23:30:00+00:00\"", "\"01:30:00\"", berlin},
      {"$.time_tz()", "\"2024-07-01T23:30:00+00:00\"", "\"01:30:00+02:00\"", berlin},
      {"$.timestamp()", "\"2024-07-01T23:30:00+00:00\"", "\"2024-07-02T01:30:00\"", berlin},
      {"$.timestamp_tz()", "\"2024-07-01T23:30:00+00:00\"", "\"2024-07-01T23:30:00+00:00\"", berlin},
      {"$.timestamp()", "\"294277-01-01\"", "timestamp format is not recognized: \"294277-01-01\""},
      {"$.timestamp(2)", "\"2024-07-01T10:00:00.129\"", "\"2024-07-01T10:00:00.13\""},
      {"$.timestamp_tz(0)", "\"2024-07-01T10:00:00.5+05:30\"", "\"2024-07-01T10:00:01+05:30\""},
      {"$.time_tz()", "\"10:00:00\"", "cannot convert value from time to timetz without time zone usage"},
      {"$.timestamp_tz()", "\"2024-07-01T10:00:00\"", "cannot convert value from timestamp to timestamptz without time zone usage"},
      {"$.timestamp()", "\"2024-07-01T10:00:00+02:00\"", "cannot convert value from timestamptz to timestamp without time zone usage"},
      {"$.time()", "1", "jsonpath item method .time() can only be applied to a string"},
  });
}

TEST(PathEval, DatetimeTemplates) {
  const std::pair<const char*, const char*> cases[] = {
      {"$.datetime(\"YYYY-MM-DD\")", "2024-03-05"},
      {"$.datetime(\"YYYY-MM-DD HH24:MI\")", "input string is too short for datetime format"},
      {"$.datetime(\"Y\")", "2025-01-01"},
      {"$.datetime(\"HH24:MI:SS.FF2\")", "12:30:15.25"},
      {"$.datetime(\"HH24:MI:SS.US\")", "input string is too short for datetime format"},
      {"$.datetime(\"HH12:MI PM\")", "22:00:00"},
      {"$.datetime(\"HH12:MI AM\")", "00:00:00"},
      {"$.datetime(\"YYYY-MM-DD HH24:MI TZH:TZM\")", "2024-01-01T10:00:00+05:30"},
      {"$.datetime(\"YYYY-MM-DD\\\"T\\\"HH24:MI\")", "2024-01-01T10:00:00"},
      {"$.datetime(\"YYYY-MM-DDTHH24:MI\")", "invalid datetime format separator: \"H\""},
      {"$.datetime(\"YYYY-MM-DD BC\")", "-000043-03-15"},
      {"$.datetime(\"TZH:TZM\")", "invalid datetime template: template has no date or time fields"},
      {"$.datetime(\"\")", "invalid datetime template: template has no date or time fields"},
      {"$.datetime(\"YYYY SP\")", "template directive SP is not supported by jsonpath"},
      {"$.datetime(\"\\\"abc\")", "invalid datetime template: unterminated literal"},
      {"$.datetime(\"DD Mon YYYY\")", "05 Mar 2024"},
      {"$.datetime(\"DD MONTH YYYY\")", "invalid datetime input: unknown month: Marc 2024"},
      {"$.datetime(\"MM/DD\")", "invalid value \"a1\" for \"MM\""},
  };
  const char* inputs[] = {"2024-03-05", "2024-03-05", "5", "12:30:15.25", "12:30:15.25", "10:00 xx", "12:00 AM",
                          " 2024-01-01 10:00 +05:30 ", "2024-01-01T10:00", "2024-01-01T10:00", "0044-03-15 BC", "05:30",
                          "x", "2024", "x", "05 mar 2024", "05 Marc 2024", "a1/05"};
  const char* wants_render[] = {"\"2024-03-05\"", nullptr, "\"2025-01-01\"", "\"12:30:15.25\"", nullptr, "\"22:00:00\"",
                                "\"00:00:00\"", "\"2024-01-01T10:00:00+05:30\"", "\"2024-01-01T10:00:00\"", nullptr,
                                "\"-000043-03-15\"", nullptr, nullptr, nullptr, nullptr, "\"2024-03-05\"", nullptr, nullptr};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const std::string doc = "\"" + std::string(inputs[i]) + "\"";
    const std::string want = wants_render[i] ? wants_render[i] : cases[i].second;
    EXPECT_EQ(eval(cases[i].first, doc.c_str()), want) << cases[i].first << " on " << inputs[i];
  }
  EXPECT_EQ(eval("$.datetime(\"YYYY-MM-DD\")", "\"2023-02-29\"").substr(0, 28), "invalid datetime input: date");
  // The reader keeps number texts in its own spelling; the message quotes that text.
  const std::string huge = eval("$.double()", "1e400");
  EXPECT_TRUE(huge.starts_with("argument \"1e")) << huge;
  EXPECT_TRUE(huge.ends_with("of jsonpath item method .double() is invalid for type double precision")) << huge;
  EXPECT_EQ(eval("$.datetime(\"YYYY-MM-DD HH24:MI TZH:TZM\")", "\"2024-01-01 10:00 -00:30\""),
            "\"2024-01-01T10:00:00-00:30\"");
}

TEST(PathEval, CancelFlagStopsLongEvaluations) {
  std::string doc = "[";
  for (int i = 0; i < 20000; ++i) doc += (i ? "," : "") + std::to_string(i);
  doc += "]";
  auto context = dz::json::json_from_str(doc);
  ASSERT_TRUE(context);
  for (const char* text : {"$[*] ? (@ == $[*])", "strict $[*] ? (@ == $[*])"}) {
    auto path = parse_json_path(text);
    ASSERT_TRUE(path);
    dz::CancelFlag flag = dz::CancelFlag::make();
    flag.cancel();
    EvalOptions options;
    options.cancel = &flag;
    auto r = eval_json_path(*path, *context, JsonValue(), options);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().interrupted);
  }
  // A flag that is never set changes nothing.
  auto small = dz::json::json_from_str("[3,1,2,3]");
  auto path = parse_json_path("$[*] ? (@ == $[*]) ? (@ > 1)");
  dz::CancelFlag idle = dz::CancelFlag::make();
  EvalOptions with_flag;
  with_flag.cancel = &idle;
  auto a = eval_json_path(*path, *small, JsonValue(), with_flag);
  auto b = eval_json_path(*path, *small, JsonValue());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
}

}  // namespace

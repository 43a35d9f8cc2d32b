// Parses an expression text and evaluates it against a hand-set row and
// session; results read "kind:display" ("integer:3", "null:NULL") or
// "error: <message>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "sql/eval/column_map.hpp"
#include "sql/eval/hooks.hpp"
#include "sql/eval/session.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/parse_sql.hpp"

namespace dz::sql::testing {

inline std::string describe(const Result<Value, SqlError>& r) {
  static constexpr const char* kKinds[] = {"null", "integer", "real",     "text",    "blob",  "boolean",
                                           "time", "date",    "timestamp", "interval", "json", "jsonb",
                                           "tsvector", "tsquery", "array", "vector"};
  if (!r) return "error: " + r.error().display();
  return std::string(kKinds[static_cast<int>(r->kind())]) + ":" + value_display(*r);
}

class Harness {
 public:
  Harness() { install_sql_eval_hooks(); }

  void set_columns(std::vector<ColumnMap::Column> cols, Row row) {
    map_ = ColumnMap(cols);
    row_ = std::move(row);
  }

  Result<Expr, SqlError> parse(std::string_view text) const { return parse_expression_sql(text); }

  Result<Value, SqlError> eval(std::string_view text) {
    auto e = parse(text);
    if (!e) return fail(e.error());
    return eval(*e);
  }
  Result<Value, SqlError> eval(const Expr& e) {
    session.columns = &map_;
    session.row = row_;
    session.params = params;
    const EvalContext ctx{session};
    return eval_expr_with_session(e, ctx);
  }
  std::string run(std::string_view text) {
    auto e = parse(text);
    if (!e) return "parse error: " + e.error().display();
    return describe(eval(*e));
  }

  EvalSession session;
  std::vector<Value> params;

 private:
  ColumnMap map_;
  Row row_;
};

struct Case {
  const char* sql;
  const char* expected;
};

}  // namespace dz::sql::testing

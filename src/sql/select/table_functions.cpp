// Set-returning JSON functions in FROM: the function's rows are stored
// under a generated name in a copy of the named results, and the statement
// is rewritten to read that entry under the function's alias.
#include <array>

#include <fmt/format.h>

#include "sql/json/json_convert.hpp"
#include "sql/json/set_functions.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/json_table_source.hpp"
#include "sql/select/query_entry.hpp"

namespace dz::sql {

namespace {

constexpr std::string_view kTableFunctionSource = "__vantrel_from_0";

constexpr std::array<std::string_view, 10> kJsonSetFunctions = {
    "JSON_EACH",         "JSONB_EACH",          "JSON_EACH_TEXT",          "JSONB_EACH_TEXT",
    "JSON_OBJECT_KEYS",  "JSONB_OBJECT_KEYS",   "JSON_ARRAY_ELEMENTS",     "JSONB_ARRAY_ELEMENTS",
    "JSON_ARRAY_ELEMENTS_TEXT", "JSONB_ARRAY_ELEMENTS_TEXT"};

bool is_json_set_function(std::string_view upper) {
  for (std::string_view name : kJsonSetFunctions) {
    if (name == upper) return true;
  }
  return false;
}

Result<Value, SqlError> eval_argument(const Expr& e, const CancelFlag* cancel) {
  EvalSession session;
  session.cancel = cancel;
  return eval_const_expr(e, &session);
}

Result<JsonRowSet, SqlError> populate_rows(const Schema& schema, std::string_view upper,
                                           const std::vector<Expr>& args, const CancelFlag* cancel) {
  if (args.size() != 2) {
    return fail(SqlError::invalid_value(fmt::format("{} requires 2 arguments: NULL::table_type, jsonb", upper)));
  }
  const auto* record = args[0].as<expr::TypedNullRecord>();
  if (record == nullptr) {
    return fail(SqlError::invalid_value(fmt::format("{}: first argument must be NULL::table_type", upper)));
  }
  const TableSchema* table = schema.lookup_table(fold_name(record->name));
  if (table == nullptr) {
    return fail(SqlError::table_not_found(fmt::format("row type '{}' (used in {})", record->name, upper)));
  }
  JsonRowSet out;
  std::vector<JsonRecordColumn> columns;
  for (const ColumnDef& c : table->columns) {
    out.column_names.push_back(c.name);
    columns.push_back(JsonRecordColumn{c.name, c.data_type});
  }
  const Value doc = DZ_TRY(eval_argument(args[1], cancel));
  if (doc.is_null()) return out;
  DZ_CHECK(check_cancel(cancel));
  CancelProbe probe(cancel);
  const json::JsonValue tree = DZ_TRY(value_to_json(doc, probe));
  DZ_CHECK(check_cancel(cancel));
  if (upper == "JSONB_POPULATE_RECORD") {
    if (!tree.is_object()) return fail(populate_record_object_error());
    out.rows.push_back(DZ_TRY(json_populate_row(tree.as_object(), columns, cancel)));
  } else {
    if (!tree.is_array()) return fail(populate_recordset_array_error());
    out.rows = DZ_TRY(eval_json_populate_source(tree.as_array(), columns, cancel));
  }
  return out;
}

}  // namespace

Result<std::optional<RewrittenSelect>, SqlError> execute_table_function_source(const Schema& schema,
                                                                               const SelectStmt& stmt,
                                                                               const CteMap& ctes,
                                                                               const CancelFlag* cancel) {
  const std::string upper = str_to_ascii_uppercase(stmt.from);
  const bool populate = upper == "JSONB_POPULATE_RECORD" || upper == "JSONB_POPULATE_RECORDSET";
  const bool recognized = stmt.from_args && !stmt.from.empty() && (populate || is_json_set_function(upper));
  if (!recognized) {
    if (stmt.from_args && !stmt.from_args->empty()) return fail(SqlError::unsupported(fmt::format("table function: {}", stmt.from)));
    if (!stmt.from_json_table) return std::optional<RewrittenSelect>();
  }
  JsonRowSet produced;
  if (!recognized) {
    const JsonTableSpec& spec = **stmt.from_json_table;
    const Value source = DZ_TRY(eval_argument(*spec.source, cancel));
    DZ_CHECK(check_cancel(cancel));
    produced = DZ_TRY(eval_json_table_source(source, spec.root_path, spec.columns, cancel));
  } else if (populate) {
    produced = DZ_TRY(populate_rows(schema, upper, *stmt.from_args, cancel));
  } else {
    std::vector<Value> args;
    for (size_t i = 0; i < stmt.from_args->size(); ++i) {
      if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
      args.push_back(DZ_TRY(eval_argument((*stmt.from_args)[i], cancel)));
    }
    produced = DZ_TRY(eval_json_table_function(stmt.from, args, cancel));
  }
  const std::string alias = stmt.from_alias ? *stmt.from_alias : recognized ? fold_name(stmt.from) : stmt.from;
  RewrittenSelect out{stmt, ctes};
  std::vector<Collation> collations(produced.column_names.size(), Collation::Binary);
  out.ctes.insert(std::string(kTableFunctionSource),
                  make_shared_rows(std::move(produced.column_names), std::move(produced.rows), std::move(collations)));
  out.stmt.from = std::string(kTableFunctionSource);
  out.stmt.from_alias = alias;
  out.stmt.from_args.reset();
  out.stmt.from_json_table.reset();
  return std::optional<RewrittenSelect>(std::move(out));
}

}  // namespace dz::sql

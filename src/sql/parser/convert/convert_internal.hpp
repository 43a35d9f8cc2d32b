// Shared pieces of the conversion from the syntax tree into `Statement` and
// `Expr`. Every converter takes the conversion state `Conv` and one syntax
// node and returns the built record or the first refusal; nothing partial is
// ever returned.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/statement.hpp"
#include "sql/parser/syntax.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql::conv {

using parser::Node;
using parser::NodeKind;
namespace flag = parser::flag;

template <class T>
using R = Result<T, SqlError>;

// State of one parse entry. The output name a result column would have with
// its names as written is remembered for every SELECT and RETURNING item
// without alias, keyed by the address of the item's (heap-held) expression;
// once the statement is final, an item whose name changed takes that name as
// its alias (apply_written_names).
struct Conv {
  bool fold = true;  // identifiers folded to lower case; off only to compute written names
  std::unordered_map<const Expr*, std::string> written_names;
  // The query of each view converted in this parse, by its text: the strict
  // check of a new view walks it instead of parsing the same text again.
  std::unordered_map<std::string, SelectQuery> view_queries;
};

// ---- text helpers ----
std::string lower_ascii(std::string_view s);
std::string upper_ascii(std::string_view s);
bool iequals_ascii(std::string_view a, std::string_view b);
// The parser's rendering of a node back to SQL text.
std::string sql_text(const Node* n);
// A parsed, possibly dotted name: its parts as written joined with ".".
std::string object_name(const Node* name);

// ---- expressions (expr_convert.cpp, function_convert.cpp, literal_convert.cpp) ----
R<Expr> convert_expr(Conv& c, const Node* n);
R<std::vector<Expr>> convert_expr_list(Conv& c, const std::vector<Node*>& nodes, size_t from = 0);
R<SelectStmt> convert_subquery(Conv& c, const Node* query);
R<Expr> convert_function_call(Conv& c, const Node* call);
R<DataType> convert_data_type(const Node* type);
R<Collation> convert_collation_name(const Node* name);
R<Expr> convert_literal(Conv& c, const Node* n);
R<Expr> convert_typed_string(const Node* n);
R<Expr> convert_interval(const Node* n);
R<Value> parse_number_literal(std::string_view digits);
R<WindowSpec> convert_window_spec(Conv& c, const Node* spec);

// ---- queries (query_convert.cpp, from_convert.cpp) ----
R<SelectQuery> convert_select_query(Conv& c, const Node* query);
R<SelectBody> convert_query(Conv& c, const Node* query);
R<void> check_query_modifiers(const Node* query);
R<SelectStmt> convert_select(Conv& c, const Node* select);
R<std::vector<OrderByItem>> convert_order_by_list(Conv& c, const Node* list);
R<std::vector<CteDefinition>> convert_with_list(Conv& c, const Node* with);
R<SelectColumn> convert_select_item(Conv& c, const Node* item);
R<void> check_wildcard_options(const Node* options);
// An expression item: remembers the item's written output name.
SelectColumn make_expr_item(Conv& c, const Node* expr_node, Expr e, std::optional<std::string> alias);

struct FromItem {
  std::string name;
  std::optional<std::string> alias;
  std::optional<std::vector<Expr>> args;
  std::optional<DerivedTable> derived;
  std::optional<JsonTableSpec> json_table;
};
R<FromItem> convert_table_factor(Conv& c, const Node* factor);
R<JoinClause> convert_join(Conv& c, const Node* join);

// ---- statements ----
R<Statement> convert_statement(Conv& c, const Node* n);
R<Statement> convert_insert(Conv& c, const Node* n);
R<Statement> convert_update(Conv& c, const Node* n);
R<Statement> convert_delete(Conv& c, const Node* n);
R<Statement> convert_create_table(Conv& c, const Node* n);
R<Statement> convert_create_index(Conv& c, const Node* n);
R<Statement> convert_create_view(Conv& c, const Node* n);
R<Statement> convert_alter_table(Conv& c, const Node* n);
R<Statement> convert_create_trigger(Conv& c, const Node* n);
R<TimeZoneSetting> convert_time_zone_value(Conv& c, const Node* value);
R<TimeZoneSetting> parse_numeric_offset(std::string_view text);

struct ColumnDefResult {
  ColumnSpec spec;
  std::optional<ForeignKeyDef> foreign_key;
  bool inline_primary_key = false;
  bool inline_unique = false;
};
R<ColumnDefResult> convert_column_def(Conv& c, const Node* def);

// ---- DML target aliases (dml_alias.cpp) ----
R<std::pair<std::string, std::optional<std::string>>> convert_dml_target(Conv& c, const Node* target,
                                                                         std::string_view word);
R<std::optional<std::vector<SelectColumn>>> convert_returning_list(Conv& c, const Node* list,
                                                                   const std::optional<std::string>& alias);

struct DmlAliasContext {
  std::string qualifier;  // the target alias, lower-cased
  std::string table;      // the target table, lower-cased
  int mode = 0;           // 0 WHERE, 1 SET, 2 RETURNING, 3 ON CONFLICT, 4 INSERT source
  std::vector<std::unordered_map<std::string, std::string>> source_scopes;
  std::vector<std::string> used_internal_names;
  uint64_t counter = 0;
};
R<void> rewrite_target_alias(DmlAliasContext& ctx, Expr& e);
R<void> rewrite_select_body(DmlAliasContext& ctx, SelectBody& body);
R<void> rewrite_select_query(DmlAliasContext& ctx, SelectQuery& q);
R<void> rewrite_projection(DmlAliasContext& ctx, std::vector<SelectColumn>& items);

// ---- restriction checks (restrictions.cpp; the public ones in expr_checks.hpp) ----
R<void> check_no_window_or_aggregate(const Node* n, std::string_view context);

// ---- the qualifier walk and the final touches (qualifier_walk.cpp) ----
R<void> walk_statement(Conv& c, Statement& s, bool lenient);
// Gives each unaliased result column whose name changed its written name.
void apply_written_names(Conv& c, Statement& s);

// Text entry used by the view conversion (entry.cpp).
R<std::vector<Statement>> parse_script(std::string_view sql, bool lenient);

}  // namespace dz::sql::conv

#include "sql/access/explain.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>

#include "sql/access/decode_plans.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/access/fused_plan.hpp"
#include "sql/access/key_order.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/schema/names.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/select/constant_conjuncts.hpp"
#include "sql/select/join_entry_counts.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/select/join_group_fold.hpp"
#include "sql/select/join_probe.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"
#include "sql/select/road_switches.hpp"
#include "sql/select/source_merge.hpp"
#include "sql/select/source_pushdown.hpp"
#include "sql/select/subquery_explain.hpp"
#include "sql/select/table_rows.hpp"
#include "sql/select/join_form.hpp"
#include "sql/select/join_where_split.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

std::string lower(std::string_view s) { return str_to_ascii_lowercase(s); }

bool is_cte(std::string_view name, const std::vector<std::string>& ctes) {
  const std::string folded = lower(name);
  for (const std::string& c : ctes) {
    if (lower(c) == folded) return true;
  }
  return false;
}

std::string op_text(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq: return "=";
    case BinaryOperator::NotEq: return "!=";
    case BinaryOperator::Lt: return "<";
    case BinaryOperator::Gt: return ">";
    case BinaryOperator::LtEq: return "<=";
    case BinaryOperator::GtEq: return ">=";
    default: return "?";
  }
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i == 0 ? "" : ", ") + parts[i];
  return out;
}

std::string real_text(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "inf" : "-inf";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

Result<std::optional<uint64_t>, SqlError> row_count(const ExplainContext& ctx, const TableSchema& table) {
  const TableSchema* again = ctx.schema.table(table.name);
  return ctx.table_row_count(again != nullptr ? again->name : table.name);
}

Result<std::string, SqlError> phrase_without_where(const ExplainContext& ctx, const TableSchema& table,
                                                   std::string_view name, const std::optional<std::string>& alias) {
  const auto count = DZ_TRY(row_count(ctx, table));
  return explain_access_path(lower(name), alias, path::FullScan{}, table, count);
}

// The most rows a path reaches where its keys tell: a key, a list of keys,
// a range of INTEGER keys with both ends.
std::optional<uint64_t> rows_within(const AccessPath& path) {
  if (std::holds_alternative<path::PkLookup>(path)) return 1;
  if (const auto* list = std::get_if<path::PkList>(&path)) return list->keys.size();
  const auto* range = std::get_if<path::PkRange>(&path);
  if (range == nullptr || range->pk_column_count != 1) return std::nullopt;
  std::optional<int64_t> low;
  std::optional<int64_t> high;
  for (const RangeBound& b : range->bounds) {
    if (!b.value.is(ValueKind::Integer)) return std::nullopt;
    const int64_t v = b.value.as_integer();
    if (b.op == BinaryOperator::GtEq || b.op == BinaryOperator::Gt) {
      if (v == INT64_MAX && b.op == BinaryOperator::Gt) return 0;
      const int64_t from = b.op == BinaryOperator::Gt ? v + 1 : v;
      low = low ? std::max(*low, from) : from;
    } else {
      if (v == INT64_MIN && b.op == BinaryOperator::Lt) return 0;
      const int64_t to = b.op == BinaryOperator::Lt ? v - 1 : v;
      high = high ? std::min(*high, to) : to;
    }
  }
  if (!low || !high) return std::nullopt;
  if (*high < *low) return 0;
  // Wider than any table: as good as unbounded.
  const __int128 width = static_cast<__int128>(*high) - *low + 1;
  if (width > static_cast<__int128>(UINT32_MAX)) return std::nullopt;
  return static_cast<uint64_t>(width);
}

bool has_window(const SelectStmt& s) {
  for (const SelectColumn& item : s.columns) {
    if (item.kind == SelectColumn::Kind::Expr && expr_contains_window_function(**item.expr)) return true;
  }
  return false;
}

// `order`: how the read follows the tree's key, when it gives the ORDER BY.
void full_tail(const ExplainContext& ctx, const SelectStmt& s, const std::vector<std::string>& ctes,
               PlanLines& lines, const std::optional<KeyOrderRead>& order = std::nullopt,
               const OuterEstimate* outer = nullptr) {
  for (std::string& l : explain_subquery_lines(ctx.schema, ctes, s, outer)) lines.push_back(std::move(l));
  if (has_window(s)) lines.push_back("WINDOW");
  if (!s.group_by.empty()) lines.push_back("GROUP BY");
  if (s.distinct) lines.push_back("DISTINCT");
  if (!s.order_by.empty()) {
    if (order && order->sorted) {
      lines.push_back(order->backward ? "REVERSE KEY ORDER" : "KEY ORDER");
    } else {
      lines.push_back("SORT");
    }
  }
  if (s.offset) {
    auto v = eval_const_integer(**s.offset);
    lines.push_back(v ? "OFFSET " + std::to_string(*v) : "OFFSET");
  }
  if (s.limit) {
    auto v = eval_const_integer(**s.limit);
    lines.push_back(v ? "LIMIT " + std::to_string(*v) : "LIMIT");
  }
}

std::string_view join_label(JoinType t) {
  switch (t) {
    case JoinType::Inner: return "NESTED LOOP";
    case JoinType::Cross: return "CROSS JOIN";
    case JoinType::Left: return "LEFT JOIN";
    case JoinType::Right: return "RIGHT JOIN";
    case JoinType::FullOuter: return "FULL OUTER JOIN";
  }
  return "NESTED LOOP";
}

Result<PlanLines, SqlError> explain_query(const ExplainContext& ctx, const SelectQuery& written,
                                          const char* item_indent, const char* body_indent);

NamedResultTest named_in(const std::vector<std::string>& ctes);

// The plan a derived table at FROM position `position` of `s` runs, under
// the conditions of `s` it takes, indented under its line; a joined one
// shows it only when it takes some.
Result<void, SqlError> derived_plan_lines(const ExplainContext& ctx, const SelectStmt& s, size_t position,
                                          const DerivedTable& derived, const std::vector<std::string>& ctes,
                                          PlanLines& lines) {
  const std::optional<SelectStmt> reader = item_reader(s, position);
  const std::optional<SelectQuery> pushed =
      reader ? derived_with_outer_conditions(ctx.schema, named_in(ctes), derived, *reader) : std::nullopt;
  if (position > 0 && !pushed) return {};
  for (std::string& l : DZ_TRY(explain_query(ctx, pushed ? *pushed : *derived.query, "  ", "    "))) {
    lines.push_back("  " + l);
  }
  return {};
}

// A view at FROM position `position` of `s`: its line, and the plan it runs
// under the conditions of `s` it takes (its body then reads stored tables
// only). As the executor reads it: a view named once, and one read alone
// only where the statement holds no subquery.
Result<void, SqlError> view_lines(const ExplainContext& ctx, const SelectStmt& s, size_t position,
                                  const ViewDef& view, PlanLines& lines) {
  lines.push_back("SCAN VIEW " + lower(position == 0 ? s.from : s.joins[position - 1].table.name));
  size_t named = !s.from_subquery && str_eq_ignore_ascii_case(s.from, view.name) ? 1 : 0;
  for (const JoinClause& j : s.joins) named += !j.subquery && str_eq_ignore_ascii_case(j.table.name, view.name);
  if (named != 1 || (s.joins.empty() && select_contains_subquery(s))) return {};
  const std::optional<SelectStmt> reader = item_reader(s, position);
  const auto parsed = parse_sql(view.sql, true);
  const auto* query = parsed ? std::get_if<SelectQuery>(&parsed->v) : nullptr;
  if (reader && query != nullptr) {
    if (const std::optional<SelectQuery> pushed = view_with_outer_conditions(ctx.schema, view, *query, *reader)) {
      for (std::string& l : DZ_TRY(explain_query(ctx, *pushed, "  ", "    "))) lines.push_back("  " + l);
    }
  }
  return {};
}

// A joined table read by key for the left side's values (an index nested
// loop) shows that search; any other, a scan. The probe roads are known
// while every source so far is a stored table, whose columns the ON
// condition's keys resolve against.
//
// `count_last`: the last join counts its probe's entries instead of
// reading rows (`select/join_entry_counts`).
struct StoredJoin;
std::optional<StoredJoin> stored_join(const ExplainContext& ctx, const SelectStmt& s,
                                      const std::vector<std::string>& ctes);
std::optional<Expr> joined_item_filter(const ExplainContext& ctx, const SelectStmt& s,
                                       const std::vector<std::string>& ctes, size_t k);

Result<void, SqlError> join_lines(const ExplainContext& ctx, const SelectStmt& s,
                                  const std::vector<std::string>& ctes, PlanLines& lines, bool count_last = false) {
  std::optional<std::vector<ColumnDef>> combined;
  // A derived table's columns, as its rows are made, where no named result
  // could stand behind a name it reads.
  auto add_derived = [&](const DerivedTable& derived) {
    if (!combined) return;
    const CteMap none;
    std::optional<std::vector<ColumnDef>> columns =
        ctes.empty() ? from_item_columns(ctx.schema, none, &derived, derived.alias, derived.alias) : std::nullopt;
    if (!columns) {
      combined.reset();
      return;
    }
    for (ColumnDef& c : *columns) {
      c.position = static_cast<uint16_t>(combined->size());
      combined->push_back(std::move(c));
    }
  };
  const std::string from = lower(s.from);
  const bool stored_first = !s.from_subquery && !s.from_args && !s.from_json_table && !is_cte(from, ctes);
  if (const TableSchema* first = stored_first ? ctx.schema.table(from) : nullptr) {
    combined.emplace();
    append_source_columns(*combined, s.from_alias.value_or(s.from), *first);
  } else if (s.from_subquery) {
    combined.emplace();
    add_derived(**s.from_subquery);
  }
  for (const JoinClause& j : s.joins) {
    if (j.subquery) {
      lines.push_back("SCAN SUBQUERY " + lower((*j.subquery)->alias));
      DZ_CHECK(derived_plan_lines(ctx, s, static_cast<size_t>(&j - s.joins.data()) + 1, **j.subquery, ctes, lines));
      add_derived(**j.subquery);
      continue;
    }
    const std::string name = lower(j.table.name);
    if (is_cte(name, ctes)) {
      lines.push_back("SCAN CTE " + name);
      combined.reset();
      continue;
    }
    if (const ViewDef* view = ctx.schema.view(name)) {
      DZ_CHECK(view_lines(ctx, s, static_cast<size_t>(&j - s.joins.data()) + 1, *view, lines));
      combined.reset();
      continue;
    }
    const TableSchema* t = ctx.schema.table(name);
    if (t == nullptr) return fail(SqlError::table_not_found(j.table.name));
    std::optional<std::string> probe;
    if (combined) {
      const size_t left_width = combined->size();
      append_source_columns(*combined, j.table.alias.value_or(j.table.name), *t);
      const JoinKeyPlan keys = plan_join_keys(j.on_clause ? &**j.on_clause : nullptr, *combined, left_width);
      if (const std::optional<JoinProbe> by_column = plan_join_probe(*t, j.join_type, keys)) {
        probe = join_probe_phrase(*by_column, *t, *combined);
      } else if (const std::optional<ComputedJoinProbe> computed = plan_computed_join_probe(*t, j.join_type, keys)) {
        probe = computed_join_probe_phrase(*computed, keys, *t, *combined);
      }
    }
    if (!probe) {
      // Read whole, the table is read under the conjuncts that name it alone.
      const std::optional<Expr> own = joined_item_filter(ctx, s, ctes, static_cast<size_t>(&j - s.joins.data()) + 1);
      if (own) {
        const AccessPath path = plan_access_path(*t, &*own, false);
        lines.push_back(explain_access_path(name, j.table.alias, path, *t, DZ_TRY(row_count(ctx, *t))));
      } else {
        lines.push_back(DZ_TRY(phrase_without_where(ctx, *t, name, j.table.alias)));
      }
      continue;
    }
    std::string line = "SEARCH TABLE " + name;
    if (j.table.alias && lower(*j.table.alias) != name) line += " AS " + lower(*j.table.alias);
    line += " " + *probe;
    if (count_last && &j == &s.joins.back()) line += " COUNTING ENTRIES";
    if (const auto count = DZ_TRY(row_count(ctx, *t))) line += " of " + std::to_string(*count) + " rows";
    lines.push_back(std::move(line));
  }
  return {};
}

// A join of stored tables only: every item's columns, where each begins,
// and each join's keys.
struct StoredJoin {
  std::vector<const TableSchema*> tables;
  std::vector<ColumnDef> combined;
  std::vector<size_t> starts;
  std::vector<JoinKeyPlan> key_plans;
};

std::optional<StoredJoin> stored_join(const ExplainContext& ctx, const SelectStmt& s,
                                      const std::vector<std::string>& ctes) {
  if (s.from_subquery || s.from_args || s.from_json_table) return std::nullopt;
  const std::string from = lower(s.from);
  const TableSchema* first = is_cte(from, ctes) ? nullptr : ctx.schema.table(from);
  if (first == nullptr) return std::nullopt;
  StoredJoin out;
  out.tables.push_back(first);
  out.starts.push_back(0);
  append_source_columns(out.combined, s.from_alias.value_or(s.from), *first);
  for (const JoinClause& j : s.joins) {
    const std::string name = lower(j.table.name);
    const TableSchema* t = is_cte(name, ctes) ? nullptr : ctx.schema.table(name);
    if (t == nullptr || j.subquery || j.table.args) return std::nullopt;
    const size_t left_width = out.combined.size();
    out.tables.push_back(t);
    out.starts.push_back(left_width);
    append_source_columns(out.combined, j.table.alias.value_or(j.table.name), *t);
    out.key_plans.push_back(plan_join_keys(j.on_clause ? &**j.on_clause : nullptr, out.combined, left_width));
  }
  return out;
}

std::optional<Expr> joined_item_filter(const ExplainContext& ctx, const SelectStmt& s,
                                       const std::vector<std::string>& ctes, size_t k) {
  const std::optional<StoredJoin> join = stored_join(ctx, s, ctes);
  if (!join) return std::nullopt;
  return item_filter(s, join->combined, join->starts, k);
}

// Whether the compiled join folds the statement's joined rows into their
// groups (`select/join_group_fold`): stored tables only, the last join
// INNER or LEFT on one key equality alone, the whole WHERE applied by the
// driving read, and a grouping the fold answers.
bool folds_join_groups(const SelectStmt& s, const std::optional<StoredJoin>& join) {
  if (!join) return false;
  const JoinType last = s.joins.back().join_type;
  const JoinKeyPlan& keys = join->key_plans.back();
  if ((last != JoinType::Inner && last != JoinType::Left) || !keys.no_residual || keys.keys.size() != 1) return false;
  if (!split_driving_conjuncts(s, join->combined, join->starts[1]).second.empty()) return false;
  SelectStmt grouped;
  grouped.columns = s.columns;
  grouped.group_by = s.group_by;
  grouped.having = s.having;
  grouped.distinct = s.distinct;
  grouped.order_by = s.order_by;
  return plan_join_group_fold(grouped, join->combined).has_value();
}

// Whether the fold counts the last join's entries (`select/join_entry_counts`).
bool counts_join_entries(const SelectStmt& s, const std::optional<StoredJoin>& join) {
  if (!folds_join_groups(s, join)) return false;
  SelectStmt grouped;
  grouped.columns = s.columns;
  grouped.group_by = s.group_by;
  return plan_counted_join(grouped, join->combined, join->starts.back(), *join->tables.back(), s.joins.back().join_type,
                           join->key_plans.back())
      .has_value();
}

NamedResultTest named_in(const std::vector<std::string>& ctes) {
  return [&ctes](std::string_view folded) { return is_cte(folded, ctes); };
}

Result<PlanLines, SqlError> explain_query(const ExplainContext& ctx, const SelectQuery& written,
                                          const char* item_indent, const char* body_indent) {
  // WITH items read once run merged into the main SELECT, as the executor
  // runs them.
  const NamedResultTest none = [](std::string_view) { return false; };
  const std::optional<SelectQuery> merged = merge_single_use_ctes(ctx.schema, none, written);
  // The main SELECT's conditions tested inside the WITH item it reads alone.
  const std::optional<SelectQuery> pushed = push_into_single_read_cte(ctx.schema, none, merged ? *merged : written);
  const SelectQuery& q = pushed ? *pushed : merged ? *merged : written;
  std::vector<std::string> ctes;
  for (const CteDefinition& c : q.ctes) ctes.push_back(c.name);
  PlanLines lines;
  for (const CteDefinition& c : q.ctes) {
    lines.push_back(std::string(item_indent) + "WITH " + c.name + " AS");
    for (std::string& l : DZ_TRY(explain_select_body(ctx, c.body, ctes))) lines.push_back(body_indent + l);
  }
  for (std::string& l : DZ_TRY(explain_select_body(ctx, q.body, ctes))) lines.push_back(std::move(l));
  return lines;
}

}  // namespace

std::string sql_literal_text(const Value& v) {
  switch (v.kind()) {
    case K::Null: return "NULL";
    case K::Integer: return std::to_string(v.as_integer());
    case K::Real: return real_text(v.as_real());
    case K::Text: return "'" + std::string(v.as_text()) + "'";
    case K::Blob: return "BLOB";
    case K::Boolean: return v.as_bool() ? "true" : "false";
    case K::Time: return "TIME '" + value_display(v) + "'";
    case K::Date: return "DATE '" + value_display(v) + "'";
    case K::Timestamp: return "TIMESTAMP '" + value_display(v) + "'";
    case K::Interval: return "INTERVAL '" + value_display(v) + "'";
    case K::Json: return "JSON '" + std::string(v.as_text()) + "'";
    case K::Jsonb: return "JSONB '<binary>'";
    case K::TsVector: return "TSVECTOR '<binary>'";
    case K::TsQuery: return "TSQUERY '<binary>'";
    case K::Array: return value_display(v);
    case K::Vector: return "VECTOR(" + std::to_string(v.as_vector().size()) + ")";
  }
  return "NULL";
}

namespace {

// One stretch of a union: the equalities its prefix holds, decoded, then
// the bounds on the column after them, in the words of the road that reads
// such a stretch alone (`PRIMARY KEY RANGE (id < 5)`, `INDEX t_a RANGE
// (a > 3)`).
std::string stretch_text(const path::KeyProbes& p, const TableSchema& table) {
  const IndexDef* index = p.index_name.empty() ? nullptr : table.find_index(p.index_name);
  auto column_at = [&](size_t i) -> std::string {
    if (index == nullptr) return table.columns[table.primary_key[i]].name;
    if (i >= index->keys.size()) return table.columns[table.primary_key[0]].name;
    return table.columns[std::get<ColumnKey>(index->keys[i]).position].name;
  };
  std::vector<std::string> parts;
  std::span<const uint8_t> rest = p.prefixes.front();
  for (size_t i = 0; i < p.probe_columns && !rest.empty(); ++i) {
    auto decoded = decode_key_value(rest);
    if (!decoded) break;
    parts.push_back(column_at(i) + " = " + sql_literal_text(decoded->value));
    rest = rest.subspan(decoded->used);
  }
  for (const RangeBound& b : p.row_key_bounds) {
    parts.push_back(column_at(p.probe_columns) + " " + op_text(b.op) + " " + sql_literal_text(b.value));
  }
  std::string road;
  if (index != nullptr) {
    road = "INDEX " + p.index_name + (p.row_key_bounds.empty() ? "" : " RANGE");
  } else if (p.probe_columns == 0) {
    road = "PRIMARY KEY RANGE";
  } else {
    road = p.probe_columns == p.key_column_count ? "PRIMARY KEY" : "PRIMARY KEY PREFIX";
  }
  std::string text = road + " (";
  for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text + ")";
}

// "SCAN TABLE t rows=3" without a USING clause, else "SEARCH TABLE t
// {using_clause} of 3 rows".
std::string table_phrase(std::string_view name, const std::optional<std::string>& alias,
                         const std::string& using_clause, std::optional<uint64_t> row_count) {
  std::string suffix;
  if (alias && lower(*alias) != lower(name)) suffix = " AS " + lower(*alias);
  const std::string n(name);
  if (using_clause.empty()) {
    return row_count ? "SCAN TABLE " + n + suffix + " rows=" + std::to_string(*row_count) : "SCAN TABLE " + n + suffix;
  }
  if (row_count) return "SEARCH TABLE " + n + suffix + " " + using_clause + " of " + std::to_string(*row_count) + " rows";
  return "SEARCH TABLE " + n + suffix + " " + using_clause;
}

}  // namespace

std::string explain_access_path(std::string_view name, const std::optional<std::string>& alias,
                                const AccessPath& path, const TableSchema& table,
                                std::optional<uint64_t> row_count) {
  auto col = [&](size_t p) { return table.columns[p].name; };
  std::string using_clause = std::visit(
      [&](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        std::vector<std::string> parts;
        if constexpr (std::is_same_v<T, path::FullScan>) {
          return "";
        } else if constexpr (std::is_same_v<T, path::PkLookup> || std::is_same_v<T, path::PkPrefix>) {
          const std::vector<Value>& values = [&]() -> const std::vector<Value>& {
            if constexpr (std::is_same_v<T, path::PkLookup>) {
              return p.key_values;
            } else {
              return p.prefix_values;
            }
          }();
          for (size_t i = 0; i < table.primary_key.size() && i < values.size(); ++i) {
            parts.push_back(col(table.primary_key[i]) + " = " + sql_literal_text(values[i]));
          }
          if constexpr (std::is_same_v<T, path::PkPrefix>) {
            // The bounds fall on the key column after the equalities.
            for (const RangeBound& b : p.bounds) {
              parts.push_back(col(table.primary_key[values.size()]) + " " + op_text(b.op) + " " +
                              sql_literal_text(b.value));
            }
          }
          return std::string(std::is_same_v<T, path::PkLookup> ? "USING PRIMARY KEY (" : "USING PRIMARY KEY PREFIX (") +
                 join(parts) + ")";
        } else if constexpr (std::is_same_v<T, path::PkRange>) {
          for (const RangeBound& b : p.bounds) {
            parts.push_back(col(table.primary_key[0]) + " " + op_text(b.op) + " " + sql_literal_text(b.value));
          }
          return "USING PRIMARY KEY RANGE (" + join(parts) + ")";
        } else if constexpr (std::is_same_v<T, path::PkList>) {
          return "USING PRIMARY KEY LIST (" + col(table.primary_key[0]) + " IN " + std::to_string(p.keys.size()) +
                 " keys)";
        } else if constexpr (std::is_same_v<T, path::KeyList>) {
          for (const path::KeyProbes& probes : p.parts) {
            if (probes.stretch) {
              parts.push_back(stretch_text(probes, table));
              continue;
            }
            std::string list = " (" + col(probes.column) + " IN " + std::to_string(probes.prefixes.size()) + " keys";
            // On the table's tree the bounds follow the probed key columns
            // (only a table with a primary key has them).
            if (!probes.row_key_bounds.empty()) {
              const size_t bounded = probes.index_name.empty() && probes.probe_columns < table.primary_key.size()
                                         ? table.primary_key[probes.probe_columns]
                                         : table.primary_key[0];
              for (const RangeBound& b : probes.row_key_bounds) {
                list += ", " + col(bounded) + " " + op_text(b.op) + " " + sql_literal_text(b.value);
              }
            }
            list += ")";
            if (probes.index_name.empty()) {
              parts.push_back((table.primary_key.size() == 1 ? "PRIMARY KEY LIST" : "PRIMARY KEY PREFIX LIST") + list);
            } else {
              parts.push_back("INDEX " + probes.index_name + " LIST" + list);
            }
          }
          if (parts.size() == 1) return "USING " + parts[0];
          std::string text = "USING UNION OF (";
          for (size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
          return text + ")";
        } else if constexpr (std::is_same_v<T, path::IndexScan>) {
          for (size_t i = 0; i < p.eq_count && i < p.key_positions.size(); ++i) {
            parts.push_back(col(p.key_positions[i]) + " = ?");
          }
          // Bounds after every index column fall on the row key.
          const bool on_row_key = p.eq_count == p.key_positions.size() && table.primary_key.size() == 1;
          if (!p.bounds.empty() && (p.eq_count < p.key_positions.size() || on_row_key)) {
            const size_t bounded = on_row_key ? table.primary_key[0] : p.key_positions[p.eq_count];
            for (const RangeBound& b : p.bounds) parts.push_back(col(bounded) + " " + op_text(b.op) + " ?");
          }
          if (parts.empty()) return "USING INDEX " + p.index_name;
          return "USING INDEX " + p.index_name + " (" + join(parts) + ")";
        } else {
          // The kind of the index and the shape of its condition: a GIN
          // index answers containment, a full-text one a text match.
          const bool full_text = p.kind == InvertedIndexKind::Kind::Fts;
          std::string text = full_text ? "USING FULL-TEXT INDEX" : "USING GIN INDEX";
          for (const IndexDef& index : table.indexes) {
            if (index_tree_name(table.name, index.name) == p.tree_name) text += " " + index.name;
          }
          return text + " (" + col(p.column) + (full_text ? " @@ ?)" : " @> ?)");
        }
      },
      path);
  return table_phrase(name, alias, using_clause, row_count);
}

// A join of stored tables runs in its planned form (`select/join_form`):
// the FROM table read under the WHERE conjuncts that name it alone, each
// joined table by key or whole.
Result<PlanLines, SqlError> explain_join(const ExplainContext& ctx, const SelectStmt& as_written,
                                         const TableSchema& written_first, const std::vector<std::string>& ctes) {
  // Subqueries that read no joined row run first; an IN list they leave
  // bounds the read of the table it names.
  std::optional<SelectStmt> listed;
  if (std::optional<Expr> after_in = where_after_uncorrelated_subqueries(ctx.schema, ctes, as_written)) {
    listed = as_written;
    listed->where_clause = Box<Expr>(std::move(*after_in));
  }
  const SelectStmt& written = listed ? *listed : as_written;
  const ComputedConstantsFail computed_fail(join_computed_constant_fails(written));
  // Over stored tables the statement is read in its planned join form, as
  // the executor reads it; the compiled join's folds take none with a
  // subquery left in it.
  std::optional<StoredJoin> items = stored_join(ctx, written, ctes);
  std::optional<SelectStmt> planned;
  if (items) planned = planned_join_form(written, items->tables);
  const SelectStmt& s = planned ? *planned : written;
  if (planned) items = stored_join(ctx, s, ctes);
  const std::optional<StoredJoin> join = select_contains_subquery(s) ? std::nullopt : items;
  const std::optional<Expr> filter = items          ? driving_filter(s, items->combined, items->starts)
                                     : ctes.empty() ? driving_filter_beside_sources(ctx.schema, s)
                                                    : std::nullopt;
  const TableSchema& table = items ? *items->tables[0] : written_first;
  const std::string name = lower(s.from);
  PlanLines lines;
  if (filter) {
    const AccessPath path = plan_access_path(table, &*filter, false);
    std::string phrase = explain_access_path(name, s.from_alias, path, table, DZ_TRY(row_count(ctx, table)));
    lines.push_back(listed ? subquery_bound_phrase(std::move(phrase)) : std::move(phrase));
  } else {
    lines.push_back(DZ_TRY(phrase_without_where(ctx, table, name, s.from_alias)));
  }
  DZ_CHECK(join_lines(ctx, s, ctes, lines, counts_join_entries(s, join)));
  lines.push_back(std::string(join_label(s.joins.back().join_type)));
  if (listed || (s.where_clause && expr_contains_subquery(**s.where_clause))) lines.push_back("SUBQUERY");
  const size_t tail = lines.size();
  full_tail(ctx, s, ctes, lines);
  if (folds_join_groups(s, join)) {
    constexpr std::string_view kFolded = "STREAM GROUP BY (fused join+group)";
    if (tail < lines.size() && lines[tail] == "GROUP BY") {
      lines[tail] = kFolded;
    } else {
      lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(tail), std::string(kFolded));
    }
  }
  return lines;
}

Result<PlanLines, SqlError> explain_select(const ExplainContext& ctx, const SelectStmt& s,
                                           const std::vector<std::string>& ctes) {
  if (s.from.empty() && !s.from_subquery) return PlanLines{"CONSTANT ROW"};
  if (std::optional<SelectStmt> merged = merge_from_sources(ctx.schema, named_in(ctes), s)) {
    return explain_select(ctx, *merged, ctes);
  }
  PlanLines lines;
  if (s.from_subquery) {
    lines.push_back("SCAN SUBQUERY " + lower((*s.from_subquery)->alias));
    DZ_CHECK(derived_plan_lines(ctx, s, 0, **s.from_subquery, ctes, lines));
    DZ_CHECK(join_lines(ctx, s, ctes, lines));
    if (!s.joins.empty()) lines.push_back(std::string(join_label(s.joins.back().join_type)));
    full_tail(ctx, s, ctes, lines);
    return lines;
  }
  // A table function's or JSON_TABLE's rows are made whole, then read as
  // a named result is.
  if (s.from_args || s.from_json_table) {
    std::string phrase = (s.from_json_table ? "SCAN JSON_TABLE " : "SCAN TABLE FUNCTION ") + lower(s.from);
    if (s.from_alias && !str_eq_ignore_ascii_case(*s.from_alias, s.from)) phrase += " AS " + lower(*s.from_alias);
    lines.push_back(std::move(phrase));
    DZ_CHECK(join_lines(ctx, s, ctes, lines));
    if (!s.joins.empty()) lines.push_back(std::string(join_label(s.joins.back().join_type)));
    full_tail(ctx, s, ctes, lines);
    return lines;
  }
  const std::string name = lower(s.from);
  if (is_cte(name, ctes)) {
    lines.push_back("SCAN CTE " + name);
    DZ_CHECK(join_lines(ctx, s, ctes, lines));
    if (!s.joins.empty()) lines.push_back("NESTED LOOP");
    if (has_window(s)) lines.push_back("WINDOW");
    if (!s.group_by.empty()) lines.push_back("GROUP BY");
    if (s.distinct) lines.push_back("DISTINCT");
    if (!s.order_by.empty()) lines.push_back("SORT");
    if (s.limit) lines.push_back("LIMIT");
    return lines;
  }
  if (const ViewDef* view = ctx.schema.view(s.from)) {
    DZ_CHECK(view_lines(ctx, s, 0, *view, lines));
    if (!s.joins.empty()) {
      DZ_CHECK(join_lines(ctx, s, ctes, lines));
      lines.push_back(std::string(join_label(s.joins.back().join_type)));
    }
    if (!s.order_by.empty()) lines.push_back("SORT");
    if (s.limit) lines.push_back("LIMIT");
    return lines;
  }
  const TableSchema* table = ctx.schema.table(name);
  if (table == nullptr) return fail(SqlError::table_not_found(s.from));
  if (!s.joins.empty()) return explain_join(ctx, s, *table, ctes);
  if (std::optional<SelectStmt> settled = without_holding_constant_conjuncts(s)) {
    return explain_select(ctx, *settled, ctes);
  }
  FusedPlan fused = DZ_TRY(choose_fused_strategy(s, *table, nullptr));
  // The approximate index holds committed rows only: elsewhere, or with its
  // road off, the nearest rows are read exactly, as the vector roads do.
  if (std::holds_alternative<fused::AnnTopK>(fused) &&
      !(ctx.committed_reads && ctx.schema.extensions && select_road_switches().ann_topk.load())) {
    std::optional<TopKShape> exact = DZ_TRY(recognize_topk(s, *table));
    fused = exact ? FusedPlan(fused::VectorTopK{std::move(*exact)}) : FusedPlan(fused::None{});
  }
  // Uncorrelated subqueries run first and their answers drive the read.
  const std::optional<Expr> after_in = where_after_uncorrelated_subqueries(ctx.schema, ctes, s);
  const Expr* where = after_in ? &*after_in : s.where_clause ? &**s.where_clause : nullptr;
  AccessPath path = plan_access_path(*table, where, ctx.inverted_paths);
  // A WHERE no path bounds is tested on every row read, also by a walk of
  // an index in the ORDER BY's order.
  const bool filtered = where != nullptr && std::holds_alternative<path::FullScan>(path);
  if (std::optional<path::IndexScan> ordered = ordering_index_path(s, *table, path)) path = std::move(*ordered);
  const auto count = DZ_TRY(row_count(ctx, *table));
  // The approximate road searches its index, whatever path the WHERE has.
  const auto* ann = std::get_if<fused::AnnTopK>(&fused);
  std::string phrase = ann != nullptr
                           ? table_phrase(name, s.from_alias, "USING ANN INDEX " + ann->plan.index_name, count)
                           : explain_access_path(name, s.from_alias, path, *table, count);
  if (after_in) phrase = subquery_bound_phrase(std::move(phrase));
  // The general road reads an index that holds every column the statement
  // names from its entries alone, as the compiled scan does.
  const bool general_covering =
      fused_plan_label(fused).empty() && !plan_key_order_read(s, *table, path) &&
      (std::holds_alternative<path::IndexScan>(path) ? statement_covering_columns(*table, s, path).has_value()
                                                     : key_list_covering_columns(*table, s, path).has_value());
  if (select_uses_covering_index(ctx.schema, s) || general_covering) phrase += " COVERING";
  if (const std::string_view label = fused_plan_label(fused); !label.empty()) {
    lines.push_back(std::string(label) + " over " + phrase);
    if (s.limit) lines.push_back("LIMIT");
    return lines;
  }
  lines.push_back(std::move(phrase));
  if (filtered) lines.push_back("FILTER");
  std::optional<OuterEstimate> outer;
  if (const std::optional<uint64_t> rows = rows_within(path)) {
    outer.emplace(OuterEstimate{*table, *rows, [&ctx](const TableSchema& t) -> std::optional<uint64_t> {
                                  Result<std::optional<uint64_t>, SqlError> n = row_count(ctx, t);
                                  return n ? *n : std::nullopt;
                                }});
  }
  full_tail(ctx, s, ctes, lines, plan_key_order_read(s, *table, path), outer ? &*outer : nullptr);
  return lines;
}

Result<PlanLines, SqlError> explain_select_body(const ExplainContext& ctx, const SelectBody& body,
                                                const std::vector<std::string>& ctes) {
  switch (body.kind()) {
    case SelectBody::Kind::Select: return explain_select(ctx, *std::get<Box<SelectStmt>>(body.v), ctes);
    case SelectBody::Kind::Compound: {
      const CompoundSelect& c = *std::get<Box<CompoundSelect>>(body.v);
      static constexpr const char* kLabels[] = {"UNION", "INTERSECT", "EXCEPT"};
      PlanLines lines{std::string(kLabels[static_cast<int>(c.op)]) + (c.all ? " ALL" : "")};
      for (const SelectBody* side : {&*c.left, &*c.right}) {
        for (std::string& l : DZ_TRY(explain_select_body(ctx, *side, ctes))) lines.push_back("  " + l);
      }
      return lines;
    }
    case SelectBody::Kind::Insert: return PlanLines{"INSERT INTO " + std::get<Box<InsertStmt>>(body.v)->table};
    case SelectBody::Kind::Update: return PlanLines{"UPDATE " + std::get<Box<UpdateStmt>>(body.v)->table};
    case SelectBody::Kind::Delete: return PlanLines{"DELETE FROM " + std::get<Box<DeleteStmt>>(body.v)->table};
  }
  return PlanLines{};
}

Result<PlanLines, SqlError> explain_dml(const ExplainContext& ctx, std::string_view keyword,
                                        std::string_view table_name, const Expr* where,
                                        std::span<const std::pair<std::string, Expr>> set) {
  const TableSchema* table = ctx.schema.table(lower(table_name));
  if (table == nullptr) return fail(SqlError::table_not_found(std::string(table_name)));
  // A write runs the subqueries that read no target row first and reads
  // its rows by their values, as a SELECT does; shown so only where no
  // other subquery is left to make it read every row.
  std::optional<Expr> after_in;
  if (where != nullptr) {
    SelectStmt read;
    read.from = std::string(table_name);
    read.where_clause = Box<Expr>(*where);
    after_in = where_after_uncorrelated_subqueries(ctx.schema, {}, read);
    if (after_in && expr_contains_subquery(*after_in)) after_in.reset();
  }
  const AccessPath path = plan_access_path(*table, after_in ? &*after_in : where, false);
  const auto count = DZ_TRY(row_count(ctx, *table));
  std::string phrase = explain_access_path(lower(table_name), std::nullopt, path, *table, count);
  if (after_in) phrase = subquery_bound_phrase(std::move(phrase));
  PlanLines lines{std::string(keyword) + " " + phrase};
  // The target rows are the outer rows of the statement's subqueries: a
  // keyed one reads its source at their keys when the bounds reach few.
  SelectStmt read;
  read.from = std::string(table_name);
  if (where != nullptr) read.where_clause = Box<Expr>(*where);
  for (const auto& [column, value] : set) {
    if (!expr_contains_subquery(value)) continue;
    read.columns.push_back(SelectColumn{SelectColumn::Kind::Expr, Box<Expr>(value), std::nullopt});
  }
  std::optional<OuterEstimate> outer;
  if (const std::optional<uint64_t> rows = rows_within(path)) {
    outer.emplace(OuterEstimate{*table, *rows, [&ctx](const TableSchema& t) -> std::optional<uint64_t> {
                                  Result<std::optional<uint64_t>, SqlError> n = row_count(ctx, t);
                                  return n ? *n : std::nullopt;
                                }});
  }
  for (std::string& l : explain_subquery_lines(ctx.schema, {}, read, outer ? &*outer : nullptr)) {
    lines.push_back(std::move(l));
  }
  return lines;
}

Result<QueryResult, SqlError> explain_statement(const ExplainContext& ctx, const Statement& statement) {
  PlanLines lines;
  switch (statement.kind()) {
    case Statement::Kind::CreateView:
      lines.push_back("CREATE VIEW " + lower(std::get<CreateViewStmt>(statement.v).name));
      break;
    case Statement::Kind::DropView:
      lines.push_back("DROP VIEW " + lower(std::get<DropViewStmt>(statement.v).name));
      break;
    case Statement::Kind::AlterTable: {
      const AlterTableStmt& a = std::get<AlterTableStmt>(statement.v);
      const std::string head = "ALTER TABLE " + a.table;
      lines.push_back(std::visit(
          [&](const auto& op) -> std::string {
            using T = std::decay_t<decltype(op)>;
            if constexpr (std::is_same_v<T, alter::AddColumn>) {
              return head + " ADD COLUMN " + op.column->name;
            } else if constexpr (std::is_same_v<T, alter::DropColumn>) {
              return head + " DROP COLUMN " + op.name;
            } else if constexpr (std::is_same_v<T, alter::RenameColumn>) {
              return head + " RENAME COLUMN " + op.old_name + " TO " + op.new_name;
            } else if constexpr (std::is_same_v<T, alter::RenameTable>) {
              return head + " RENAME TO " + op.new_name;
            } else if constexpr (std::is_same_v<T, alter::DisableTrigger>) {
              return head + " DISABLE TRIGGER " + op.name;
            } else if constexpr (std::is_same_v<T, alter::EnableTrigger>) {
              return head + " ENABLE TRIGGER " + op.name;
            } else if constexpr (std::is_same_v<T, alter::DisableAllTriggers>) {
              return head + " DISABLE TRIGGER ALL";
            } else {
              return head + " ENABLE TRIGGER ALL";
            }
          },
          a.op));
      break;
    }
    case Statement::Kind::Insert: {
      const InsertStmt& ins = std::get<InsertStmt>(statement.v);
      if (ins.source.kind == InsertSource::Kind::Values) {
        lines.push_back("INSERT INTO " + lower(ins.table) + " (" + std::to_string(ins.source.rows.size()) + " rows)");
      } else {
        lines.push_back("INSERT INTO " + lower(ins.table) + " ... SELECT");
        for (std::string& l : DZ_TRY(explain_query(ctx, **ins.source.select, "  ", "    "))) lines.push_back(std::move(l));
      }
      break;
    }
    case Statement::Kind::Select:
      lines = DZ_TRY(explain_query(ctx, std::get<SelectQuery>(statement.v), "", "  "));
      break;
    case Statement::Kind::Update: {
      const UpdateStmt& u = std::get<UpdateStmt>(statement.v);
      lines = DZ_TRY(explain_dml(ctx, "UPDATE", u.table, u.where_clause ? &**u.where_clause : nullptr, u.assignments));
      break;
    }
    case Statement::Kind::Delete: {
      const DeleteStmt& d = std::get<DeleteStmt>(statement.v);
      lines = DZ_TRY(explain_dml(ctx, "DELETE FROM", d.table, d.where_clause ? &**d.where_clause : nullptr));
      break;
    }
    case Statement::Kind::Explain: return fail(SqlError::unsupported("EXPLAIN EXPLAIN"));
    default: return fail(SqlError::unsupported("EXPLAIN for this statement type"));
  }
  QueryResult result;
  result.columns = {"plan"};
  for (std::string& l : lines) result.rows.push_back(Row{Value::text(l)});
  return result;
}

}  // namespace dz::sql

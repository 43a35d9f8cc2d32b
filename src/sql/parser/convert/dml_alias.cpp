// DML target aliases: the records of INSERT, UPDATE and DELETE name their
// table only, so every reference made through the target's alias is
// rewritten to the table while converting, sources of nested SELECTs that
// would capture such references get internal qualifiers, and RETURNING items
// are converted here.
#include <algorithm>
#include <string>

#include "sql/parser/convert/convert_internal.hpp"
#include "sql/parser/convert/tree_visit.hpp"

namespace dz::sql::conv {
namespace {

bool is_pseudo(const std::string& q) { return q == "old" || q == "new"; }

bool is_subquery_node(const Expr& e) {
  if (e.as<expr::InSubquery>() || e.as<expr::Exists>() || e.as<expr::ScalarSubquery>()) return true;
  const auto* q = e.as<expr::Quantified>();
  return q && q->right.kind == QuantifiedOperand::Kind::Subquery;
}

R<void> rewrite_qualified(DmlAliasContext& ctx, Expr& e, expr::QualifiedColumn& qc) {
  std::string q = lower_ascii(qc.table);
  for (auto it = ctx.source_scopes.rbegin(); it != ctx.source_scopes.rend(); ++it) {
    auto found = it->find(q);
    if (found != it->end()) {
      qc.table = found->second;
      return {};
    }
  }
  if (ctx.mode == 4) {
    if (q == ctx.qualifier && !is_pseudo(q)) return fail(SqlError::column_not_found(qc.table + "." + qc.column));
    return {};
  }
  if (q == ctx.qualifier) {
    if (ctx.mode == 3 && q == "excluded") return fail(SqlError::ambiguous_column(qc.table + "." + qc.column));
    if (!ctx.source_scopes.empty()) {
      qc.table = ctx.table;
    } else {
      std::string column = std::move(qc.column);
      e = Expr(expr::Column{std::move(column)});
    }
    return {};
  }
  if (is_pseudo(q) || (ctx.mode == 3 && q == "excluded")) return {};
  return fail(SqlError::column_not_found(qc.table + "." + qc.column));
}

std::string next_internal_name(DmlAliasContext& ctx) {
  while (true) {
    std::string name = "__vantrel_dml_scope_" + std::to_string(ctx.counter++);
    if (std::find(ctx.used_internal_names.begin(), ctx.used_internal_names.end(), name) ==
        ctx.used_internal_names.end()) {
      ctx.used_internal_names.push_back(name);
      return name;
    }
  }
}

R<void> rewrite_select(DmlAliasContext& ctx, SelectStmt& s);

// Enters one source's qualifier into the innermost scope; returns the
// internal qualifier when the source's own had to be replaced.
R<std::optional<std::string>> enter_source(DmlAliasContext& ctx, const std::string& written) {
  std::string q = lower_ascii(written);
  auto& scope = ctx.source_scopes.back();
  if (scope.count(q)) return fail(SqlError::unsupported("duplicate source qualifier '" + q + "'"));
  // References to the target inside a SELECT are rewritten to the table's
  // name, so a source named like the table would capture them as well.
  if (ctx.mode != 4 && (q == ctx.qualifier || q == ctx.table || is_pseudo(q) || q == "excluded")) {
    std::string internal = next_internal_name(ctx);
    scope.emplace(q, internal);
    return std::optional<std::string>(internal);
  }
  scope.emplace(q, q);
  return std::optional<std::string>();
}

R<void> rewrite_derived(DmlAliasContext& ctx, DerivedTable& d) {
  if (d.lateral) return rewrite_select_query(ctx, *d.query);
  auto own = std::move(ctx.source_scopes.back());
  ctx.source_scopes.pop_back();
  auto r = rewrite_select_query(ctx, *d.query);
  ctx.source_scopes.push_back(std::move(own));
  return r;
}

R<void> rewrite_select(DmlAliasContext& ctx, SelectStmt& s) {
  auto note = [&](const std::string& name) { ctx.used_internal_names.push_back(lower_ascii(name)); };
  if (!s.from.empty()) note(s.from_alias ? *s.from_alias : s.from);
  for (const JoinClause& j : s.joins) note(j.table.alias ? *j.table.alias : j.table.name);

  ctx.source_scopes.emplace_back();
  struct Pop {
    DmlAliasContext& c;
    ~Pop() { c.source_scopes.pop_back(); }
  } pop{ctx};

  bool captured = false;
  if (!s.from.empty()) {
    if (s.from_subquery) DZ_CHECK(rewrite_derived(ctx, **s.from_subquery));
    if (s.from_args)
      for (Expr& a : *s.from_args) DZ_CHECK(rewrite_target_alias(ctx, a));
    if (s.from_json_table) DZ_CHECK(rewrite_target_alias(ctx, *(*s.from_json_table)->source));
    auto internal = DZ_TRY(enter_source(ctx, s.from_alias ? *s.from_alias : s.from));
    if (internal) {
      captured = true;
      if (s.from_subquery) {
        s.from = *internal;
        (*s.from_subquery)->alias = *internal;
      } else {
        s.from_alias = *internal;
      }
    }
  }
  for (JoinClause& j : s.joins) {
    if (j.subquery) DZ_CHECK(rewrite_derived(ctx, **j.subquery));
    if (j.table.args)
      for (Expr& a : *j.table.args) DZ_CHECK(rewrite_target_alias(ctx, a));
    auto internal = DZ_TRY(enter_source(ctx, j.table.alias ? *j.table.alias : j.table.name));
    if (internal) {
      captured = true;
      if (j.subquery) {
        j.table.name = *internal;
        (*j.subquery)->alias = *internal;
      } else {
        j.table.alias = *internal;
      }
    }
  }
  for (JoinClause& j : s.joins)
    if (j.on_clause) DZ_CHECK(rewrite_target_alias(ctx, **j.on_clause));
  if (captured && !s.joins.empty()) {
    for (const SelectColumn& col : s.columns)
      if (col.kind == SelectColumn::Kind::AllColumns)
        return fail(SqlError::unsupported(
            "joined wildcard projection whose source qualifier captures a DML target alias"));
  }
  DZ_CHECK(rewrite_projection(ctx, s.columns));
  if (s.where_clause) DZ_CHECK(rewrite_target_alias(ctx, **s.where_clause));
  if (s.limit) DZ_CHECK(rewrite_target_alias(ctx, **s.limit));
  if (s.offset) DZ_CHECK(rewrite_target_alias(ctx, **s.offset));
  if (s.having) DZ_CHECK(rewrite_target_alias(ctx, **s.having));
  for (Expr& g : s.group_by) DZ_CHECK(rewrite_target_alias(ctx, g));
  for (OrderByItem& o : s.order_by) DZ_CHECK(rewrite_target_alias(ctx, *o.expr));
  return {};
}

R<SelectColumn> convert_returning_item(Conv& c, const Node* item, const std::optional<std::string>& alias) {
  const Node* e = item->kid(0);
  if (e->kind == NodeKind::Wildcard) {
    DZ_CHECK(check_wildcard_options(item->kid(2)));
    return SelectColumn{};
  }
  if (e->kind == NodeKind::QualifiedWildcard && e->kid(0)->kind != NodeKind::Name)
    return fail(SqlError::unsupported("expression.* in RETURNING"));
  if (e->kind == NodeKind::QualifiedWildcard) {
    std::string q = object_name(e->kid(0));
    SelectColumn out;
    if (alias && iequals_ascii(q, *alias)) {
      out.kind = SelectColumn::Kind::AllColumns;
    } else if (iequals_ascii(q, "old")) {
      out.kind = SelectColumn::Kind::AllFromOld;
    } else if (iequals_ascii(q, "new")) {
      out.kind = SelectColumn::Kind::AllFromNew;
    } else {
      return fail(SqlError::unsupported("RETURNING " + q + ".* \xE2\x80\x94 only old.* and new.* qualified wildcards allowed"));
    }
    DZ_CHECK(check_wildcard_options(item->kid(2)));
    return out;
  }
  DZ_CHECK(check_no_window_or_aggregate(e, "RETURNING"));
  Expr converted = DZ_TRY(convert_expr(c, e));
  std::optional<std::string> item_alias;
  if (const Node* a = item->kid(1)) item_alias = a->text;
  return make_expr_item(c, e, std::move(converted), std::move(item_alias));
}

}  // namespace

R<void> rewrite_target_alias(DmlAliasContext& ctx, Expr& e) {
  if (auto* qc = e.as<expr::QualifiedColumn>()) return rewrite_qualified(ctx, e, *qc);
  if (is_subquery_node(e) && (ctx.mode == 2 || ctx.mode == 3))
    return fail(SqlError::unsupported("subqueries in RETURNING or ON CONFLICT expressions"));
  R<void> result;
  if (e.as<expr::BinaryOp>()) {
    walk_binary_chain(
        e, [](Expr&) {},
        [&](Expr& x) {
          result = rewrite_target_alias(ctx, x);
          return result.has_value();
        });
    return result;
  }
  for_each_child(
      e,
      [&](Expr& x) {
        if (result) result = rewrite_target_alias(ctx, x);
      },
      [&](SelectStmt& s) {
        if (result) result = rewrite_select(ctx, s);
      });
  return result;
}

R<void> rewrite_select_body(DmlAliasContext& ctx, SelectBody& body) {
  switch (body.kind()) {
    case SelectBody::Kind::Select: return rewrite_select(ctx, *std::get<Box<SelectStmt>>(body.v));
    case SelectBody::Kind::Compound: {
      R<void> result;
      auto level = [&](CompoundSelect& cs) -> R<void> {
        DZ_CHECK(rewrite_select_body(ctx, *cs.right));
        for (OrderByItem& o : cs.order_by) DZ_CHECK(rewrite_target_alias(ctx, *o.expr));
        if (cs.limit) DZ_CHECK(rewrite_target_alias(ctx, **cs.limit));
        if (cs.offset) DZ_CHECK(rewrite_target_alias(ctx, **cs.offset));
        return {};
      };
      walk_compound_chain(
          body,
          [&](SelectBody& leaf) {
            result = rewrite_select_body(ctx, leaf);
            return result.has_value();
          },
          [&](CompoundSelect& cs) {
            result = level(cs);
            return result.has_value();
          });
      return result;
    }
    default:
      return fail(SqlError::unsupported("DML source inside a target-alias expression"));
  }
}

R<void> rewrite_select_query(DmlAliasContext& ctx, SelectQuery& q) {
  for (CteDefinition& cte : q.ctes) DZ_CHECK(rewrite_select_body(ctx, cte.body));
  return rewrite_select_body(ctx, q.body);
}

R<void> rewrite_projection(DmlAliasContext& ctx, std::vector<SelectColumn>& items) {
  for (SelectColumn& col : items)
    if (col.expr) DZ_CHECK(rewrite_target_alias(ctx, **col.expr));
  return {};
}

R<std::pair<std::string, std::optional<std::string>>> convert_dml_target(Conv& c, const Node* target,
                                                                         std::string_view word) {
  std::string w(word);
  if (target->kids.size() > 1) return fail(SqlError::unsupported(w + " with joined target"));
  const Node* rel = target->kid(0);
  if (rel->kind != NodeKind::TableRef) return fail(SqlError::unsupported("non-table " + w + " target"));
  FromItem item = DZ_TRY(convert_table_factor(c, rel));
  if (item.args) return fail(SqlError::unsupported(w + " target function arguments"));
  return std::make_pair(std::move(item.name), std::move(item.alias));
}

R<std::optional<std::vector<SelectColumn>>> convert_returning_list(Conv& c, const Node* list,
                                                                   const std::optional<std::string>& alias) {
  if (!list) return std::optional<std::vector<SelectColumn>>();
  std::vector<SelectColumn> out;
  for (const Node* item : list->kids) out.push_back(DZ_TRY(convert_returning_item(c, item, alias)));
  return std::optional<std::vector<SelectColumn>>(std::move(out));
}

}  // namespace dz::sql::conv

#include "sql/select/outer_binding.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <unordered_map>
#include <unordered_set>

#include "absl/container/flat_hash_set.h"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/convert/parse_sql.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/system/system_table.hpp"

namespace dz::sql {

namespace {

using Names = std::optional<std::vector<std::string>>;

// One SELECT level being walked: what its FROM sources provide. Every
// statement with a subquery walks these, so they hold names without a node
// per name.
struct BindScope {
  absl::flat_hash_set<std::string> columns;
  absl::flat_hash_set<std::string> sources;
  bool no_static_columns = false;

  void add_column(std::string_view name) {
    const std::string folded = fold_name(name);
    if (const size_t dot = folded.rfind('.'); dot != std::string::npos) columns.insert(folded.substr(dot + 1));
    columns.insert(folded);
  }
};

using CteScope = std::unordered_map<std::string, Names>;

class OuterRowBinder {
 public:
  OuterRowBinder(const Schema& schema, const CteMap* ctes, const SourceScope& outer,
                 std::optional<std::span<const Value>> row, const CancelFlag* cancel)
      : schema_(schema), ctes_(ctes), outer_(outer), row_(row), cancel_(cancel) {}

  Result<void, SqlError> walk_expr(Expr& root) {
    DZ_CHECK(check_cancel(cancel_));
    std::optional<SqlError> error;
    walk_operands(root, [&](Expr& node) -> WalkStep {
      Result<bool, SqlError> r = visit(node);
      if (!r) {
        error = std::move(r.error());
        return WalkStep::Stop;
      }
      return *r ? WalkStep::Descend : WalkStep::Skip;
    });
    if (error) return fail(std::move(*error));
    return {};
  }

  Result<Names, SqlError> bind_query(SelectQuery& q, bool binding) {
    cte_scopes_.emplace_back();
    struct Pop {
      std::vector<CteScope>& s;
      ~Pop() { s.pop_back(); }
    } pop{cte_scopes_};
    for (CteDefinition& item : q.ctes) {
      const std::string name = fold_name(item.name);
      if (q.recursive) {
        Names declared;
        if (!item.column_aliases.empty()) {
          declared = item.column_aliases;
        } else {
          SelectBody* b = &item.body;
          while (b->kind() == SelectBody::Kind::Compound) b = &*std::get<Box<CompoundSelect>>(b->v)->left;
          declared = DZ_TRY(walk_body(*b, false));
        }
        cte_scopes_.back()[name] = declared;
      }
      Names names = DZ_TRY(walk_body(item.body, binding));
      if (names && !item.column_aliases.empty()) {
        for (size_t i = 0; i < names->size() && i < item.column_aliases.size(); ++i) {
          (*names)[i] = item.column_aliases[i];
        }
      }
      cte_scopes_.back()[name] = std::move(names);
    }
    return walk_body(q.body, binding);
  }

  Result<Names, SqlError> walk_body(SelectBody& body, bool binding) {
    switch (body.kind()) {
      case SelectBody::Kind::Select: return walk_select(*std::get<Box<SelectStmt>>(body.v), binding);
      case SelectBody::Kind::Compound: {
        CompoundSelect& c = *std::get<Box<CompoundSelect>>(body.v);
        Names left = DZ_TRY(walk_body(*c.left, binding));
        DZ_TRY(walk_body(*c.right, binding));
        if (binding) {
          scopes_.emplace_back();
          if (left) {
            for (const std::string& n : *left) scopes_.back().add_column(n);
          }
          auto r = walk_tail(c.order_by, c.limit, c.offset);
          scopes_.pop_back();
          DZ_CHECK(r);
        }
        return left;
      }
      default: return fail(SqlError::unsupported("DML derived source in a mutation predicate"));
    }
  }

  // A subquery one level below the outer row, as `visit` walks it.
  Result<Names, SqlError> walk_subquery(SelectStmt& s) { return walk_select(s, true); }

  bool has_captured() const { return !captured_.empty(); }
  std::vector<size_t> take_captured() {
    std::sort(captured_.begin(), captured_.end());
    captured_.erase(std::unique(captured_.begin(), captured_.end()), captured_.end());
    return std::move(captured_);
  }

 private:
  Result<void, SqlError> walk_tail(std::vector<OrderByItem>& order_by, std::optional<Box<Expr>>& limit,
                                   std::optional<Box<Expr>>& offset) {
    for (OrderByItem& o : order_by) DZ_CHECK(walk_expr(*o.expr));
    if (limit) DZ_CHECK(walk_expr(**limit));
    if (offset) DZ_CHECK(walk_expr(**offset));
    return {};
  }

  // Whether to enter the node's operands.
  Result<bool, SqlError> visit(Expr& node) {
    if (auto* c = node.as<expr::Column>()) {
      if (depth_ > 0) DZ_CHECK(bind_bare(node, c->name));
      return false;
    }
    if (auto* q = node.as<expr::QualifiedColumn>()) {
      if (depth_ > 0) DZ_CHECK(bind_qualified(node, q->table, q->column));
      return false;
    }
    if (auto* n = node.as<expr::Exists>()) {
      DZ_TRY(walk_select(*n->subquery, true));
    } else if (auto* n = node.as<expr::ScalarSubquery>()) {
      DZ_TRY(walk_select(*n->subquery, true));
    } else if (auto* n = node.as<expr::InSubquery>()) {
      // The operand is entered by the walk itself once this returns.
      DZ_TRY(walk_select(*n->subquery, true));
    } else if (auto* n = node.as<expr::Quantified>(); n != nullptr && n->right.subquery) {
      DZ_TRY(walk_select(**n->right.subquery, true));
    }
    return true;
  }

  bool inner_column(const std::string& folded) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->columns.contains(folded)) return true;
    }
    return false;
  }
  bool inner_source(const std::string& folded) const {
    for (auto it = scopes_.rbegin(); it != scopes_.rend(); ++it) {
      if (it->sources.contains(folded)) return true;
    }
    return false;
  }

  Result<void, SqlError> bind_bare(Expr& node, const std::string& name) {
    if (inner_column(fold_name(name))) return {};
    std::optional<OuterColumn> col = DZ_TRY(resolve_outer_column(outer_, name));
    if (!col) return {};
    for (const BindScope& s : scopes_) {
      if (s.no_static_columns) {
        return fail(SqlError::unsupported(fmt::format(
            "cannot resolve bare column '{}' between an outer row and a source without static columns; qualify "
            "the column",
            name)));
      }
    }
    return bind(node, *col);
  }

  Result<void, SqlError> bind_qualified(Expr& node, const std::string& table, const std::string& column) {
    if (inner_source(fold_name(table))) return {};
    std::optional<OuterColumn> col = DZ_TRY(resolve_outer_qualified_column(outer_, table, column));
    if (!col) return {};
    return bind(node, *col);
  }

  Result<void, SqlError> bind(Expr& node, const OuterColumn& col) {
    captured_.push_back(col.position);
    if (!row_) return {};
    if (col.position >= row_->size()) {
      return fail(SqlError::invalid_value("outer correlation row does not match its schema"));
    }
    node = Expr(expr::BoundColumn{(*row_)[col.position], col.collation});
    return {};
  }

  // A FROM item's columns; nothing when it has no static list.
  Result<Names, SqlError> source_columns(const std::string& name, std::optional<std::vector<Expr>>* args,
                                         std::optional<Box<DerivedTable>>* derived, JsonTableSpec* json_table,
                                         bool binding) {
    if (derived != nullptr && *derived) {
      DerivedTable& d = ***derived;
      if (d.lateral) return bind_query(*d.query, binding);
      // A plain derived table cannot see its sibling sources.
      BindScope hidden = std::move(scopes_.back());
      scopes_.pop_back();
      auto names = bind_query(*d.query, binding);
      scopes_.push_back(std::move(hidden));
      return names;
    }
    if (json_table != nullptr) {
      if (binding) DZ_CHECK(walk_expr(*json_table->source));
      std::vector<std::string> names;
      flatten_json_table_columns(json_table->columns, names);
      return Names(std::move(names));
    }
    if (args != nullptr && *args) {
      if (binding) {
        for (Expr& a : **args) DZ_CHECK(walk_expr(a));
      }
      return Names();  // a set-returning function's columns are known only when it runs
    }
    return named_source_columns(name);
  }

  static void flatten_json_table_columns(const std::vector<JsonTableColumn>& columns, std::vector<std::string>& out) {
    for (const JsonTableColumn& c : columns) {
      if (c.kind == JsonTableColumn::Kind::Nested) {
        flatten_json_table_columns(c.columns, out);
      } else {
        out.push_back(c.name);
      }
    }
  }

  Result<Names, SqlError> named_source_columns(const std::string& written) {
    const std::string name = fold_name(written);
    if (name.empty()) return Names(std::vector<std::string>());
    for (auto it = cte_scopes_.rbegin(); it != cte_scopes_.rend(); ++it) {
      if (auto hit = it->find(name); hit != it->end()) return hit->second;
    }
    if (ctes_ != nullptr) {
      if (SharedRowsRef rows = ctes_->get(name)) return Names(rows->columns);
    }
    if (const TableSchema* t = schema_.lookup_table(name)) {
      std::vector<std::string> names;
      for (const ColumnDef& c : t->columns) names.push_back(c.name);
      return Names(std::move(names));
    }
    if (auto view = schema_.views.find(name); view != schema_.views.end()) {
      if (expanding_views_.contains(name)) return fail(SqlError::unsupported("recursive view in correlation scope"));
      Statement parsed = DZ_TRY(parse_sql(view->second.sql, true));
      auto* query = std::get_if<SelectQuery>(&parsed.v);
      if (query == nullptr) return fail(SqlError::unsupported("view query must be SELECT"));
      expanding_views_.insert(name);
      // The view's text sees neither the statement's WITH names nor ours.
      std::vector<CteScope> hidden_scopes = std::move(cte_scopes_);
      cte_scopes_.clear();
      const CteMap* hidden_map = ctes_;
      ctes_ = nullptr;
      std::vector<BindScope> hidden_levels = std::move(scopes_);
      scopes_.clear();
      auto names = bind_query(*query, false);
      scopes_ = std::move(hidden_levels);
      ctes_ = hidden_map;
      cte_scopes_ = std::move(hidden_scopes);
      expanding_views_.erase(name);
      Names out = DZ_TRY(std::move(names));
      if (out) {
        const auto& aliases = view->second.column_aliases;
        for (size_t i = 0; i < out->size() && i < aliases.size(); ++i) (*out)[i] = aliases[i];
      }
      return out;
    }
    if (const SystemTable* system = schema_.system_table(name)) {
      std::vector<std::string> names;
      for (std::string_view c : system->columns()) names.emplace_back(c);
      return Names(std::move(names));
    }
    return fail(SqlError::table_not_found(name));
  }

  void add_source(BindScope& level, Names& running, bool qualify, const std::string& effective, const Names& cols) {
    level.sources.insert(fold_name(effective));
    if (!cols) {
      level.no_static_columns = true;
      running.reset();
      return;
    }
    for (const std::string& c : *cols) {
      level.add_column(c);
      if (running) running->push_back(qualify ? fmt::format("{}.{}", effective, c) : c);
    }
  }

  Result<Names, SqlError> walk_select(SelectStmt& s, bool binding) {
    DZ_CHECK(check_cancel(cancel_));
    ++depth_;
    scopes_.emplace_back();
    auto r = walk_select_level(s, binding);
    scopes_.pop_back();
    --depth_;
    return r;
  }

  Result<Names, SqlError> walk_select_level(SelectStmt& s, bool binding) {
    const bool qualify = !s.joins.empty();
    Names running = std::vector<std::string>();
    {
      std::string effective;
      Names cols;
      if (s.from_subquery) {
        effective = (*s.from_subquery)->alias;
        cols = DZ_TRY(source_columns(s.from, nullptr, &s.from_subquery, nullptr, binding));
      } else if (s.from_json_table) {
        effective = s.from_alias.value_or(s.from);
        cols = DZ_TRY(source_columns(s.from, nullptr, nullptr, &**s.from_json_table, binding));
      } else {
        effective = s.from_alias.value_or(s.from);
        cols = DZ_TRY(source_columns(s.from, &s.from_args, nullptr, nullptr, binding));
      }
      if (!s.from.empty() || s.from_subquery || s.from_json_table) {
        add_source(scopes_.back(), running, qualify, effective, cols);
      }
    }
    for (JoinClause& j : s.joins) {
      std::string effective;
      Names cols;
      if (j.subquery) {
        effective = (*j.subquery)->alias;
        cols = DZ_TRY(source_columns(j.table.name, nullptr, &j.subquery, nullptr, binding));
      } else {
        effective = j.table.alias.value_or(j.table.name);
        cols = DZ_TRY(source_columns(j.table.name, &j.table.args, nullptr, nullptr, binding));
      }
      add_source(scopes_.back(), running, qualify, effective, cols);
      if (binding && j.on_clause) DZ_CHECK(walk_expr(**j.on_clause));
    }
    Names outputs = std::vector<std::string>();
    for (SelectColumn& item : s.columns) {
      if (item.kind != SelectColumn::Kind::Expr) {
        if (!running) {
          outputs.reset();
        } else if (outputs) {
          outputs->insert(outputs->end(), running->begin(), running->end());
        }
        continue;
      }
      const std::string before = item.alias ? *item.alias : expr_output_name(**item.expr);
      if (binding) {
        DZ_CHECK(walk_expr(**item.expr));
        // Binding never renames an output column.
        if (row_ && !item.alias && expr_output_name(**item.expr) != before) item.alias = before;
      }
      if (outputs) outputs->push_back(before);
    }
    if (binding) {
      if (s.where_clause) DZ_CHECK(walk_expr(**s.where_clause));
      if (s.limit) DZ_CHECK(walk_expr(**s.limit));
      if (s.offset) DZ_CHECK(walk_expr(**s.offset));
      if (outputs) {
        for (const std::string& n : *outputs) scopes_.back().columns.insert(fold_name(n));
      }
      for (Expr& g : s.group_by) DZ_CHECK(walk_expr(g));
      if (s.having) DZ_CHECK(walk_expr(**s.having));
      for (OrderByItem& o : s.order_by) DZ_CHECK(walk_expr(*o.expr));
    }
    return outputs;
  }

  const Schema& schema_;
  const CteMap* ctes_;
  const SourceScope& outer_;
  std::optional<std::span<const Value>> row_;
  const CancelFlag* cancel_;
  std::vector<BindScope> scopes_;
  std::vector<CteScope> cte_scopes_;
  std::unordered_set<std::string> expanding_views_;
  std::vector<size_t> captured_;
  size_t depth_ = 0;
};

CapturedColumns finish(OuterRowBinder& binder) {
  std::vector<size_t> captured = binder.take_captured();
  if (captured.empty()) return std::nullopt;
  return captured;
}

// A qualified column without alias is named by its bare column.
void name_lateral_columns(const SelectQuery& q, Names& names) {
  if (!names || q.body.kind() != SelectBody::Kind::Select) return;
  const SelectStmt& s = *std::get<Box<SelectStmt>>(q.body.v);
  size_t at = 0;
  for (const SelectColumn& item : s.columns) {
    if (item.kind != SelectColumn::Kind::Expr) return;  // positions past a wildcard are not ours to tell
    if (at >= names->size()) return;
    if (const auto* c = (*item.expr)->as<expr::QualifiedColumn>(); c != nullptr && !item.alias) {
      (*names)[at] = c->column;
    }
    ++at;
  }
}

}  // namespace

Result<CapturedColumns, SqlError> bind_outer_row(const Schema& schema, const CteMap* ctes, Expr& e,
                                                 const SourceScope& outer, std::optional<std::span<const Value>> row,
                                                 const CancelFlag* cancel) {
  OuterRowBinder binder(schema, ctes, outer, row, cancel);
  DZ_CHECK(binder.walk_expr(e));
  return finish(binder);
}

Result<CapturedColumns, SqlError> bind_outer_query(const Schema& schema, const CteMap* ctes, SelectQuery& query,
                                                   const SourceScope& outer,
                                                   std::optional<std::span<const Value>> row,
                                                   const CancelFlag* cancel,
                                                   std::optional<std::vector<std::string>>* names) {
  OuterRowBinder binder(schema, ctes, outer, row, cancel);
  // The query stands one subquery level below the outer row.
  Names out = DZ_TRY(binder.bind_query(query, true));
  name_lateral_columns(query, out);
  if (names != nullptr) *names = std::move(out);
  return finish(binder);
}

namespace {

// Walks the subqueries of each clause of `stmt` with `binder` until one
// reads the outer row, when `stop_at_first`.
Result<void, SqlError> walk_clause_subqueries(OuterRowBinder& binder, const SelectStmt& stmt, bool stop_at_first) {
  bool done = false;
  auto walk = [&](const Expr& e) -> Result<void, SqlError> {
    if (done || !expr_contains_subquery(e)) return {};
    // Without a row the walk only records what it reads: nothing is written.
    DZ_CHECK(binder.walk_expr(const_cast<Expr&>(e)));
    done = stop_at_first && binder.has_captured();
    return {};
  };
  if (stmt.where_clause) DZ_CHECK(walk(**stmt.where_clause));
  if (stmt.having) DZ_CHECK(walk(**stmt.having));
  for (const SelectColumn& c : stmt.columns) {
    if (c.expr) DZ_CHECK(walk(**c.expr));
  }
  for (const OrderByItem& o : stmt.order_by) DZ_CHECK(walk(*o.expr));
  for (const JoinClause& j : stmt.joins) {
    if (j.on_clause) DZ_CHECK(walk(**j.on_clause));
  }
  for (const Expr& g : stmt.group_by) DZ_CHECK(walk(g));
  return {};
}

}  // namespace

Result<bool, SqlError> select_reads_outer(const Schema& schema, const CteMap* ctes, const SelectStmt& stmt,
                                          const SourceScope& outer, const CancelFlag* cancel) {
  OuterRowBinder binder(schema, ctes, outer, std::nullopt, cancel);
  DZ_CHECK(walk_clause_subqueries(binder, stmt, true));
  return binder.has_captured();
}

Result<CapturedColumns, SqlError> select_outer_columns(const Schema& schema, const CteMap* ctes,
                                                       const SelectStmt& stmt, const SourceScope& outer,
                                                       const CancelFlag* cancel) {
  OuterRowBinder binder(schema, ctes, outer, std::nullopt, cancel);
  DZ_CHECK(walk_clause_subqueries(binder, stmt, false));
  return finish(binder);
}

Result<bool, SqlError> subqueries_read_from_items(const Schema& schema, const CteMap& ctes, const SelectStmt& stmt,
                                                  const CancelFlag* cancel) {
  if (stmt.from_subquery || stmt.from_args || stmt.from_json_table) return true;
  SourceScope scope;
  auto add = [&](const std::string& name, const std::optional<std::string>& alias) {
    const std::string qualifier = alias.value_or(name);
    auto columns = from_item_columns(schema, ctes, nullptr, name, qualifier);
    if (columns) scope.add(qualifier, *columns);
    return columns.has_value();
  };
  if (!add(stmt.from, stmt.from_alias)) return true;
  for (const JoinClause& j : stmt.joins) {
    if (j.subquery || j.table.args || !add(j.table.name, j.table.alias)) return true;
  }
  return select_reads_outer(schema, &ctes, stmt, scope, cancel);
}

Result<CapturedColumns, SqlError> subquery_outer_columns(const Schema& schema, const CteMap* ctes,
                                                         const SelectStmt& subquery, const SourceScope& outer,
                                                         const CancelFlag* cancel) {
  // Without a row the walk only records what it reads: nothing is written.
  OuterRowBinder binder(schema, ctes, outer, std::nullopt, cancel);
  DZ_TRY(binder.walk_subquery(const_cast<SelectStmt&>(subquery)));
  return finish(binder);
}

}  // namespace dz::sql

#include "sql/select/kept_join_form.hpp"

#include "sql/access/key_values.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/select/from_list_plan.hpp"

namespace dz::sql {

namespace {

thread_local const SelectStmt* t_stmt = nullptr;
thread_local KeptJoinForms* t_forms = nullptr;

// The main SELECT of `query` when it could keep a join form.
const SelectStmt* keeping_select(const SelectQuery& query) {
  if (!query.ctes.empty()) return nullptr;
  const auto* select = std::get_if<Box<SelectStmt>>(&query.body.v);
  if (select == nullptr || (*select)->joins.empty()) return nullptr;
  return &**select;
}

}  // namespace

KeptJoinForm::KeptJoinForm() = default;
KeptJoinForm::~KeptJoinForm() = default;

KeptJoinFormsScope::KeptJoinFormsScope(const SelectQuery& query, KeptJoinForms& forms)
    : outer_stmt_(t_stmt), outer_forms_(t_forms) {
  t_stmt = keeping_select(query);
  t_forms = t_stmt != nullptr ? &forms : nullptr;
}

KeptJoinFormsScope::~KeptJoinFormsScope() {
  t_stmt = outer_stmt_;
  t_forms = outer_forms_;
}

KeptJoinFormHold::KeptJoinFormHold(const SelectStmt& written) : stmt_(&written) {
  if (t_stmt != &written || t_forms == nullptr) return;
  forms_ = t_forms;
  form_ = forms_->take(&written, 0);
  if (!form_) form_ = std::make_unique<KeptJoinForm>();
}

KeptJoinFormHold::~KeptJoinFormHold() {
  if (forms_ != nullptr && form_) forms_->give_back(stmt_, 0, 1, std::move(form_));
}

bool join_plan_outlives_run(const SelectStmt& s) {
  if (s.from_args || s.from_json_table) return false;
  if (s.from_subquery && (*s.from_subquery)->lateral) return false;
  auto holds = [](const Expr& e) { return expr_contains_parameter(e) || expr_contains_subquery(e); };
  auto holds_opt = [&](const std::optional<Box<Expr>>& e) { return e && holds(**e); };
  for (const JoinClause& j : s.joins) {
    if (j.table.args || (j.subquery && (*j.subquery)->lateral) || holds_opt(j.on_clause)) return false;
  }
  for (const SelectColumn& c : s.columns) {
    if (holds_opt(c.expr)) return false;
  }
  for (const OrderByItem& o : s.order_by) {
    if (holds(*o.expr)) return false;
  }
  for (const Expr& g : s.group_by) {
    if (holds(g)) return false;
  }
  return !holds_opt(s.where_clause) && !holds_opt(s.having) && !holds_opt(s.limit) && !holds_opt(s.offset);
}

}  // namespace dz::sql

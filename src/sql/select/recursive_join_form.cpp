#include "sql/select/recursive_join_form.hpp"

#include <algorithm>

#include "sql/access/key_values.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/schema/names.hpp"
#include "sql/select/from_list_plan.hpp"
#include "sql/select/join_sources_order.hpp"
#include "sql/select/join_where_split.hpp"
#include "sql/select/output_columns.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

namespace {

bool names_working(const SelectStmt& s, size_t k, const std::string& working) {
  const FromItemRef item = from_item_ref(s, k);
  return item.derived == nullptr && fold_name(item.name) == working;
}

// Whether the FROM list's plan over the term's form holds nothing of one
// run: no parameter, no subquery answer, no derived or table-function item.
bool plan_outlives_run(const SelectStmt& s) {
  if (s.from_subquery || s.from_args || s.from_json_table || select_contains_subquery(s)) return false;
  auto holds = [](const std::optional<Box<Expr>>& e) { return e && expr_contains_parameter(**e); };
  for (const JoinClause& j : s.joins) {
    if (j.subquery || j.table.args || holds(j.on_clause)) return false;
  }
  for (const SelectColumn& c : s.columns) {
    if (holds(c.expr)) return false;
  }
  for (const OrderByItem& o : s.order_by) {
    if (expr_contains_parameter(*o.expr)) return false;
  }
  for (const Expr& g : s.group_by) {
    if (expr_contains_parameter(g)) return false;
  }
  return !holds(s.where_clause) && !holds(s.having) && !holds(s.limit) && !holds(s.offset);
}

}  // namespace

RecursiveJoinForm::RecursiveJoinForm(const SelectStmt& term, std::string_view working)
    : term_(&term), working_(fold_name(working)) {
  size_t naming = 0;
  for (size_t k = 0; k <= term.joins.size(); ++k) naming += names_working(term, k, working_) ? 1 : 0;
  keeps_ = naming == 1;
  plan_outlives_run_ = plan_outlives_run(term);
}

RecursiveJoinForm::~RecursiveJoinForm() = default;

FromListPlan* RecursiveJoinForm::kept_plan(const SelectStmt* form) {
  if (form == nullptr || !kept_ || form != &*kept_) return nullptr;
  if (!kept_plan_) kept_plan_ = std::make_unique<FromListPlan>();
  return kept_plan_.get();
}

bool RecursiveJoinForm::computed_constants_fail(const SelectStmt& written) {
  if (&written != term_) return join_computed_constant_fails(written);
  if (!constants_fail_) constants_fail_ = join_computed_constant_fails(written);
  return *constants_fail_;
}

void RecursiveJoinForm::start_run() {
  run_checked_ = false;
  constants_fail_.reset();
  if (!plan_outlives_run_) kept_plan_.reset();
}

template <class Txn>
const SelectStmt* RecursiveJoinForm::form_for(const SelectContext<Txn>& ctx, const SelectStmt& written,
                                              std::optional<SelectStmt>& fresh) {
  const SharedRowsRef rows = &written == term_ && keeps_ ? ctx.ctes.get(working_) : nullptr;
  if (rows == nullptr) {
    fresh = sources_join_form(ctx, written);
    return fresh ? &*fresh : nullptr;
  }
  if (!run_checked_) {
    run_checked_ = true;
    Weighed now{join_item_rows(ctx, written, working_), computed_constants_failing()};
    if (weighed_ != now) {
      as_written_ = false;
      kept_.reset();
      kept_up_to_ = 0;
      kept_plan_.reset();
      other_from_ = std::numeric_limits<size_t>::max();
      weighed_ = std::move(now);
    }
  }
  // Neither the restrictions that keep the written form nor the columns
  // depend on the working rows.
  if (as_written_) return nullptr;
  const size_t count = rows->rows.size();
  if (kept_ && count <= kept_up_to_) return &*kept_;
  // Planned first for more rows than the step holds, so that the steps
  // after it, as they grow, still find the form kept.
  for (const size_t weighed : {std::max(count, std::min(other_from_ - 1, count * kLookAhead)), count}) {
    if (weighed < count || weighed >= other_from_) continue;
    fresh = sources_join_form(ctx, written, AssumedRows{working_, weighed});
    if (!fresh) {
      as_written_ = true;
      return nullptr;
    }
    if (names_working(*fresh, 0, working_)) {
      kept_ = std::move(fresh);
      fresh.reset();
      kept_plan_.reset();  // planned over the form replaced
      kept_up_to_ = weighed;
      return &*kept_;
    }
    other_from_ = weighed;
  }
  // Another item drives at this count and at every larger one.
  if (!fresh) fresh = sources_join_form(ctx, written);
  return fresh ? &*fresh : nullptr;
}

template const SelectStmt* RecursiveJoinForm::form_for(const SelectContext<txn::ReadTxn>&, const SelectStmt&,
                                                       std::optional<SelectStmt>&);
template const SelectStmt* RecursiveJoinForm::form_for(const SelectContext<txn::WriteTxn>&, const SelectStmt&,
                                                       std::optional<SelectStmt>&);

}  // namespace dz::sql

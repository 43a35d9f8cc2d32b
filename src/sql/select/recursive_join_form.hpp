// The planned join form of a recursive WITH item's term, kept across its
// steps instead of planned anew on each. Between steps only the working
// rows change, and of them the join order weighs only their count
// (`join_order`): the working item drives while its count stays at most
// every other item's expected rows, and once it drives the rest of the
// order and the place of each condition do not depend on that count. So
// a form in which the working item drives serves every later step with as
// many working rows or fewer. A step plans it as if it held `kLookAhead`
// times its rows (and for its own count when the working item does not
// drive at that), so that growing steps seldom plan again; a count at
// which another item drove plans again on every step.
//
// The form is kept only when exactly one FROM item of the term names the
// working item (a second one would weigh the same count again in the rest
// of the order), and only for the term's own statement: anything else the
// step runs (subqueries, derived tables) is planned as usual. Beside the
// kept form it keeps the FROM list's plan over it (`from_list_plan.hpp`),
// which the steps then share too.
//
// A compiled statement keeps the form from one run to the next
// (`kept_recursive_forms.hpp`). Beside the working rows' count the order
// weighs only the other items' expected rows and whether the statement's
// computed constants fail, so each run meets those again
// (`start_run`, then its first `form_for`) and plans anew when they
// differ. The FROM list's plan goes with the form from run to run when
// the term holds nothing of one run (no parameter, no subquery, no derived
// item): it is then worked out from the statement, the schema and the
// items' columns alone, which every run meets again; else each run makes
// its own.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/select/select_context.hpp"

namespace dz::sql {

struct FromListPlan;

class RecursiveJoinForm {
 public:
  static constexpr size_t kLookAhead = 64;

  // `term`: the recursive term's SELECT; `working`: the item's name.
  RecursiveJoinForm(const SelectStmt& term, std::string_view working);
  ~RecursiveJoinForm();
  RecursiveJoinForm(const RecursiveJoinForm&) = delete;
  RecursiveJoinForm& operator=(const RecursiveJoinForm&) = delete;

  // Begins a run of the statement: the steps after it find the form
  // planned by an earlier run only where that run weighed every other
  // item as this one does.
  void start_run();

  // Whether `written` is the term and exactly one of its FROM items names
  // the working rows.
  bool names_working_once(const SelectStmt& written) const { return &written == term_ && keeps_; }

  // What `sources_join_form` gives for `written` under `ctx`: the kept
  // form, or one planned now into `fresh`; null when the statement runs as
  // written.
  template <class Txn>
  const SelectStmt* form_for(const SelectContext<Txn>& ctx, const SelectStmt& written,
                             std::optional<SelectStmt>& fresh);

  // The FROM list's plan over `form` when `form_for` gave the kept form
  // (empty until the first run over it fills it); null otherwise.
  FromListPlan* kept_plan(const SelectStmt* form);

  // `join_computed_constant_fails` of `written`, worked out once for the
  // term: its parameters are the statement's, the same on every step.
  bool computed_constants_fail(const SelectStmt& written);

 private:
  const SelectStmt* term_;
  std::string working_;  // folded
  bool keeps_ = false;   // exactly one FROM item names the working item
  bool as_written_ = false;
  bool plan_outlives_run_ = false;  // the FROM list's plan serves every run
  std::optional<SelectStmt> kept_;  // a form the working item drives
  size_t kept_up_to_ = 0;           // ... for every count up to this
  std::unique_ptr<FromListPlan> kept_plan_;  // the FROM list's plan over the kept form
  size_t other_from_ = std::numeric_limits<size_t>::max();  // another item drove at this count
  std::optional<bool> constants_fail_;                      // the term's, for this run

  // What the kept form was planned under beside the working rows' count:
  // each item's expected rows (`join_item_rows`) and whether computed
  // constants fail; met again by the first `form_for` of each run.
  struct Weighed {
    std::vector<double> rows;
    bool constants_fail = false;
    bool operator==(const Weighed&) const = default;
  };
  std::optional<Weighed> weighed_;
  bool run_checked_ = false;
};

}  // namespace dz::sql

// The planned form of a statement's own join over items that are not all
// stored tables (a derived table, a view: `sources_join_form`), kept by its
// compiled form from one run to the next, with the FROM list's plan over
// it, so that a run with new parameters neither weighs the order again nor
// prepares the joins' conditions and keys again.
//
// The order weighs only the statement, the schema (one compiled form lives
// for one schema generation), each item's expected rows (a derived table's
// written LIMIT, a stored table's entry count) and whether the statement's
// computed constants fail under this run's parameters; so each run meets
// the last two again (`KeptJoinForm::Weighed`) and plans anew when they
// differ. The FROM list's plan goes with the form only when the statement's
// own clauses hold no parameter and no subquery (a derived table's body may
// hold either: it runs anew on each run); it is then worked out from the
// statement, the schema and the items' columns alone, which every run
// meets again. Else each run makes its own plan over the kept form.
//
// Only the main SELECT of the statement a scope names keeps its form (not
// a view's, a subquery's, a derived table's body or a rewritten copy), and
// only when the statement has no WITH item. The form is taken out while a
// run uses it (`KeptForms`).
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/select/kept_forms.hpp"

namespace dz::sql {

struct FromListPlan;

struct KeptJoinForm {
  // What the form was weighed under besides the statement and the schema.
  struct Weighed {
    std::vector<double> rows;  // `join_item_rows`, in the written order
    bool constants_fail = false;
    bool operator==(const Weighed&) const = default;
  };

  KeptJoinForm();
  ~KeptJoinForm();
  KeptJoinForm(const KeptJoinForm&) = delete;
  KeptJoinForm& operator=(const KeptJoinForm&) = delete;

  std::optional<Weighed> weighed;      // none until a run plans `form`
  std::optional<SelectStmt> form;      // none: the statement runs as written
  std::unique_ptr<FromListPlan> plan;  // over `form` (or the statement), when it serves every run
};

// The statement's one join form, in slot 0.
using KeptJoinForms = KeptForms<KeptJoinForm>;

// While it lives, runs of `query`'s main SELECT on this thread keep their
// form in `forms` (nothing when the query has a WITH item or its body is
// not one SELECT with joins).
class KeptJoinFormsScope {
 public:
  KeptJoinFormsScope(const SelectQuery& query, KeptJoinForms& forms);
  ~KeptJoinFormsScope();
  KeptJoinFormsScope(const KeptJoinFormsScope&) = delete;
  KeptJoinFormsScope& operator=(const KeptJoinFormsScope&) = delete;

 private:
  const SelectStmt* outer_stmt_;
  KeptJoinForms* outer_forms_;
};

// The kept form of `written` for one run: taken when an open scope names
// `written` (an empty one when none is left), given back when the hold ends.
class KeptJoinFormHold {
 public:
  explicit KeptJoinFormHold(const SelectStmt& written);
  ~KeptJoinFormHold();
  KeptJoinFormHold(const KeptJoinFormHold&) = delete;
  KeptJoinFormHold& operator=(const KeptJoinFormHold&) = delete;

  // Null when `written` keeps no form.
  KeptJoinForm* form() const { return form_.get(); }

 private:
  const SelectStmt* stmt_;
  KeptJoinForms* forms_ = nullptr;
  std::unique_ptr<KeptJoinForm> form_;
};

// Whether the FROM list's plan over `s` holds nothing of one run: no
// parameter and no subquery in the statement's own clauses, none of its
// items a table function or LATERAL.
bool join_plan_outlives_run(const SelectStmt& s);

}  // namespace dz::sql

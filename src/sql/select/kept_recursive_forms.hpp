// The join forms of a statement's recursive WITH items (`RecursiveJoinForm`)
// kept by its compiled form from one run to the next (`KeptForms`, a slot
// per WITH item), so that a run with new parameters does not plan its
// steps' join again. The compiled form lives for one schema generation,
// and each run meets again what else the form was weighed on
// (`RecursiveJoinForm::start_run`), so a kept form gives what planning
// anew would.
//
// The executor finds them through a scope the compiled statement opens on
// its thread around its run; only the WITH list of that statement itself
// (not a view's, a subquery's or a rewritten copy's) keeps its forms.
#pragma once

#include <span>

#include "sql/parser/statement.hpp"
#include "sql/select/kept_forms.hpp"
#include "sql/select/recursive_join_form.hpp"

namespace dz::sql {

using KeptRecursiveForms = KeptForms<RecursiveJoinForm>;

// While it lives, runs of `query` on this thread keep their forms in `forms`.
class KeptRecursiveFormsScope {
 public:
  KeptRecursiveFormsScope(const SelectQuery& query, KeptRecursiveForms& forms);
  ~KeptRecursiveFormsScope();
  KeptRecursiveFormsScope(const KeptRecursiveFormsScope&) = delete;
  KeptRecursiveFormsScope& operator=(const KeptRecursiveFormsScope&) = delete;

 private:
  const SelectQuery* outer_query_;
  KeptRecursiveForms* outer_forms_;
};

// Where the forms of `items` are kept, with the statement they belong to:
// set when `items` is the WITH list of the statement an open scope names.
struct KeptFormsOf {
  KeptRecursiveForms* forms = nullptr;
  const SelectQuery* query = nullptr;
};
KeptFormsOf kept_recursive_forms_of(std::span<const CteDefinition> items);

}  // namespace dz::sql

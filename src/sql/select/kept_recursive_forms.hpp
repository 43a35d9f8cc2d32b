// The join forms of a statement's recursive WITH items (`RecursiveJoinForm`)
// kept by its compiled form from one run to the next, so that a run with
// new parameters does not plan its steps' join again. The compiled form
// lives for one schema generation, and each run meets again what else the
// form was weighed on (`RecursiveJoinForm::start_run`), so a kept form
// gives what planning anew would.
//
// The executor finds them through a scope the compiled statement opens on
// its thread around its run; only the WITH list of that statement itself
// (not a view's, a subquery's or a rewritten copy's) keeps its forms. A
// form is taken out while a run steps with it: a second run at the same
// time, on another thread or nested, plans its own.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <span>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/select/recursive_join_form.hpp"

namespace dz::sql {

class KeptRecursiveForms {
 public:
  // The form an earlier run of `query` left for its WITH item `index`;
  // null when none is left.
  // Requires: lock_ not held.
  std::unique_ptr<RecursiveJoinForm> take(const SelectQuery& query, size_t index);
  // Leaves `form` for the next run of `query`'s item `index`.
  // Requires: lock_ not held.
  void give_back(const SelectQuery& query, size_t index, std::unique_ptr<RecursiveJoinForm> form);

 private:
  std::mutex lock_;
  const SelectQuery* query_ = nullptr;                      // the statement the forms belong to
  std::vector<std::unique_ptr<RecursiveJoinForm>> forms_;  // one slot per WITH item
};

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

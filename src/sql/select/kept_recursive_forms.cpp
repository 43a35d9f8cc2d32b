#include "sql/select/kept_recursive_forms.hpp"

namespace dz::sql {

namespace {

thread_local const SelectQuery* t_query = nullptr;
thread_local KeptRecursiveForms* t_forms = nullptr;

}  // namespace

KeptRecursiveFormsScope::KeptRecursiveFormsScope(const SelectQuery& query, KeptRecursiveForms& forms)
    : outer_query_(t_query), outer_forms_(t_forms) {
  t_query = &query;
  t_forms = &forms;
}

KeptRecursiveFormsScope::~KeptRecursiveFormsScope() {
  t_query = outer_query_;
  t_forms = outer_forms_;
}

KeptFormsOf kept_recursive_forms_of(std::span<const CteDefinition> items) {
  if (t_query == nullptr || items.empty() || items.data() != t_query->ctes.data()) return {};
  return KeptFormsOf{t_forms, t_query};
}

}  // namespace dz::sql

#include "sql/select/kept_recursive_forms.hpp"

namespace dz::sql {

namespace {

thread_local const SelectQuery* t_query = nullptr;
thread_local KeptRecursiveForms* t_forms = nullptr;

}  // namespace

std::unique_ptr<RecursiveJoinForm> KeptRecursiveForms::take(const SelectQuery& query, size_t index) {
  const std::lock_guard guard(lock_);
  if (query_ != &query || index >= forms_.size()) return nullptr;
  return std::move(forms_[index]);
}

void KeptRecursiveForms::give_back(const SelectQuery& query, size_t index, std::unique_ptr<RecursiveJoinForm> form) {
  const std::lock_guard guard(lock_);
  if (query_ != &query) {
    // Forms of another statement name its terms, not these.
    forms_.clear();
    query_ = &query;
  }
  if (index >= forms_.size()) forms_.resize(query.ctes.size());
  if (index < forms_.size()) forms_[index] = std::move(form);
}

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

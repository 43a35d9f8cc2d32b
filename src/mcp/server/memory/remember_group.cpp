#include "mcp/server/memory/remember_group.hpp"

namespace dz::mcp::memory {

namespace {

thread_local RememberGroup* t_group = nullptr;

}  // namespace

RememberGroup::Scope::Scope(RememberGroup& group, std::optional<int64_t> answer) : group_(group) {
  group_.answer_ = answer;
  group_.asked_ = false;
  t_group = &group_;
}

RememberGroup::Scope::~Scope() { t_group = nullptr; }

bool remember_group_installed() { return t_group != nullptr; }

int64_t grouped_remember(const mem::AtomInput& atom) {
  RememberGroup& group = *t_group;
  group.asked_ = true;
  if (group.answer_) return *group.answer_;
  group.atoms_.push_back(atom);
  return 0;
}

}  // namespace dz::mcp::memory

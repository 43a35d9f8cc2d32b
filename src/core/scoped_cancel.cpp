#include "core/scoped_cancel.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace dz::core {

namespace {

struct Entry {
  const void* database;
  CancelFlag token;
};

thread_local std::vector<Entry> t_stack;

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "internal fault: %s\n", what);
  std::abort();
}

}  // namespace

ScopedCancel::ScopedCancel(const void* database, CancelFlag token) : database_(database) {
  t_stack.push_back({database, std::move(token)});
}

ScopedCancel::~ScopedCancel() {
  if (t_stack.empty()) fault("scoped cancellation stack remains balanced");
  const void* popped = t_stack.back().database;
  t_stack.pop_back();
  if (popped != database_) fault("scoped cancellation stack remains properly nested");
}

std::optional<CancelFlag> scoped_cancel_token(const void* database) {
  for (auto it = t_stack.rbegin(); it != t_stack.rend(); ++it)
    if (it->database == database) return it->token;
  return std::nullopt;
}

}  // namespace dz::core

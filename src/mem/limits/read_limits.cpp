#include "mem/limits/read_limits.hpp"

#include <cassert>
#include <limits>
#include <vector>

#include "mem/atoms/scrub.hpp"

namespace dz::mem {
namespace {

using Stack = std::vector<std::shared_ptr<ReadLimitBudget>>;

Stack& stack_of(ReadLimitKind kind) {
  thread_local Stack rows_read;
  thread_local Stack returned_items;
  return kind == ReadLimitKind::RowsRead ? rows_read : returned_items;
}

uint64_t add_saturating(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

// Takes `size` from the budget unless it exceeds the per-item limit or the
// bytes left; a refusal leaves the budget untouched.
Result<void, MemoryError> charge_budget(ReadLimitBudget& budget, uint64_t size) {
  if (size > budget.per_value_limit) {
    return fail(MemoryError::read_limit_exceeded(size, budget.per_value_limit, budget.remaining.load()));
  }
  uint64_t r = budget.remaining.load();
  for (;;) {
    if (r < size) return fail(MemoryError::read_limit_exceeded(size, budget.per_value_limit, r));
    if (budget.remaining.compare_exchange_weak(r, r - size)) return {};
  }
}

}  // namespace

ReadLimitScope::ReadLimitScope(ReadLimitKind kind, std::shared_ptr<ReadLimitBudget> budget) : kind_(kind) {
  stack_of(kind).push_back(std::move(budget));
}

ReadLimitScope::~ReadLimitScope() {
  Stack& stack = stack_of(kind_);
  assert(!stack.empty() && "read-limit scopes close in reverse order of opening");
  if (!stack.empty()) stack.pop_back();
}

std::shared_ptr<ReadLimitBudget> read_limit_current(ReadLimitKind kind) {
  const Stack& stack = stack_of(kind);
  return stack.empty() ? nullptr : stack.back();
}

uint64_t json_charged_size(const json::JsonValue& value, uint64_t bound) {
  std::vector<const json::JsonValue*> stack{&value};
  uint64_t total = 0;
  while (!stack.empty()) {
    const json::JsonValue* node = stack.back();
    stack.pop_back();
    uint64_t add = 16;
    switch (node->kind()) {
      case json::JsonKind::Null: add += 4; break;
      case json::JsonKind::Bool: add += 5; break;
      case json::JsonKind::Number: add += node->number_text().size(); break;
      case json::JsonKind::String: add += node->as_string().size(); break;
      case json::JsonKind::Array:
        add += node->as_array().size();
        for (const auto& item : node->as_array()) stack.push_back(&item);
        break;
      case json::JsonKind::Object:
        add += node->as_object().size();
        for (const auto& [key, member] : node->as_object()) {
          add = add_saturating(add, key.size());
          stack.push_back(&member);
        }
        break;
    }
    total = add_saturating(total, add);
    if (total > bound) return total;
  }
  return total;
}

Result<void, MemoryError> read_limit_charge_payload(ReadLimitKind kind, uint64_t a, uint64_t b,
                                                    const json::JsonValue& payload) {
  auto budget = read_limit_current(kind);
  if (!budget) return {};
  uint64_t bound = std::min(budget->remaining.load(), budget->per_value_limit);
  uint64_t size = add_saturating(add_saturating(a, b), json_charged_size(payload, bound));
  return charge_budget(*budget, size);
}

Result<void, MemoryError> read_limit_charge_bytes(ReadLimitKind kind, uint64_t bytes) {
  auto budget = read_limit_current(kind);
  if (!budget) return {};
  return charge_budget(*budget, bytes);
}

Result<void, MemoryError> read_limit_charge_atom(uint64_t kind_length, std::string& text,
                                                 json::JsonValue& payload) {
  auto charged = read_limit_charge_payload(ReadLimitKind::RowsRead, kind_length, text.size(), payload);
  if (!charged) {
    scrub_text(text);
    scrub_payload(payload);
  }
  return charged;
}

Result<void, MemoryError> read_limit_charge_edges(ReadLimitKind kind, const json::JsonValue* evidence) {
  auto budget = read_limit_current(kind);
  if (!budget) return {};
  uint64_t size = 0;
  if (evidence) size = json_charged_size(*evidence, std::min(budget->remaining.load(), budget->per_value_limit));
  return charge_budget(*budget, size);
}

}  // namespace dz::mem

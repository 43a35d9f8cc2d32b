#include "sql/compiled/compiled_key.hpp"

#include <optional>

#include "absl/container/inlined_vector.h"

#include "sql/access/expr_walk.hpp"
#include "sql/access/key_values.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/eval/session.hpp"
#include "sql/schema/stored_eval.hpp"

namespace dz::sql {

namespace {

// Whether the key column takes the value as it is: what coerce_key_value
// answers for an equality on the two usual pairs, without its copy.
bool keys_as_is(const DataType& type, const Value& v) {
  return (type.is(ValueKind::Integer) && v.is(ValueKind::Integer)) ||
         (type.is(ValueKind::Text) && v.is(ValueKind::Text));
}

// The operand is or reads a parameter that carries a subquery's answer
// (`set_thread_answer_parameters`).
bool carries_answer(const KeyOperand& operand) {
  const uint64_t first = thread_answer_parameters();
  if (first == 0) return false;
  if (const auto* n = std::get_if<uint64_t>(&operand.source)) return *n >= first;
  const auto* computed = std::get_if<std::shared_ptr<const Expr>>(&operand.source);
  if (computed == nullptr) return false;
  bool reads = false;
  walk_expr(**computed, [&](const Expr& e) {
    if (const auto* p = e.as<expr::Parameter>()) reads = reads || p->index >= first;
    return !reads;
  });
  return reads;
}

}  // namespace

Result<const Value*, SqlError> key_operand_value(const KeyOperand& operand, std::span<const Value> params,
                                                 std::optional<Value>& computed) {
  if (const auto* v = std::get_if<Value>(&operand.source)) return v;
  if (const auto* n = std::get_if<uint64_t>(&operand.source)) {
    if (*n == 0 || *n > params.size()) return fail(SqlError::parameter_count_mismatch(*n, params.size()));
    return &params[*n - 1];
  }
  EvalSession session;
  session.params = params;
  auto v = eval_const_expr(*std::get<std::shared_ptr<const Expr>>(operand.source), &session);
  if (!v) return static_cast<const Value*>(nullptr);
  return static_cast<const Value*>(&computed.emplace(std::move(*v)));
}

Result<std::optional<std::vector<uint8_t>>, SqlError> encode_compiled_key(std::span<const KeyOperand> operands,
                                                                         const TableSchema& table,
                                                                         bool* planner_reads) {
  // Run once per point read: the values are read where they lie, and only
  // one that its column converts is copied.
  const std::vector<Value>& params = thread_parameters();
  absl::InlinedVector<const Value*, 4> values;
  values.reserve(operands.size());
  // Sized up front, so that the values computed stay put.
  absl::InlinedVector<std::optional<Value>, 4> computed(operands.size());
  for (size_t i = 0; i < operands.size(); ++i) {
    const Value* v = DZ_TRY(key_operand_value(operands[i], params, computed[i]));
    if (v == nullptr) {
      if (planner_reads != nullptr) *planner_reads = true;
      return std::optional<std::vector<uint8_t>>();
    }
    values.push_back(v);
  }
  const size_t keyed = std::min(values.size(), table.primary_key.size());
  absl::InlinedVector<Value, 2> converted;
  for (size_t i = 0; i < keyed; ++i) {
    const DataType& type = table.columns[table.primary_key[i]].data_type;
    if (keys_as_is(type, *values[i])) continue;
    auto coerced = coerce_key_value(type, BinaryOperator::Eq, *values[i]);
    // Only an exact conversion makes a key; a tightened operator means the
    // value has no equal in the column's type.
    if (!coerced || coerced->op != BinaryOperator::Eq) {
      if (planner_reads != nullptr && carries_answer(operands[i])) *planner_reads = true;
      return std::optional<std::vector<uint8_t>>();
    }
    // Sized for every key column up front, so that the values kept stay put.
    if (converted.empty()) converted.reserve(keyed);
    values[i] = &converted.emplace_back(std::move(coerced->value));
  }
  // Sized once for the usual key: an integer's form takes at most ten
  // bytes, a text's its bytes with a tag and a terminator (more only when
  // escaped). Grown value by value it took an allocation per value.
  size_t expected = 0;
  for (const Value* v : values) expected += v->is(ValueKind::Text) ? v->as_bytes().size() + 2 : 10;
  std::vector<uint8_t> key;
  key.reserve(expected);
  for (const Value* v : values) encode_key_value(key, *v);
  return std::optional<std::vector<uint8_t>>(std::move(key));
}

namespace {

// What one value holds on the heap beyond its own slot, its elements apart;
// none when the count cannot be told.
std::optional<uint64_t> own_heap_bytes(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Text:
    case ValueKind::Json: {
      const size_t n = v.as_bytes().size();
      return n > 24 ? n : 0;
    }
    case ValueKind::Blob:
    case ValueKind::Jsonb:
    case ValueKind::TsVector:
    case ValueKind::TsQuery: return v.as_bytes().size();
    case ValueKind::Array: return 32 * static_cast<uint64_t>(v.as_array().size());
    case ValueKind::Vector: {
      const uint64_t dim = v.as_vector().size();
      if (dim > UINT64_MAX / 4) return std::nullopt;
      return dim * 4;
    }
    default: return 0;
  }
}

}  // namespace

bool charge_value_heap_bytes(const Value& root, uint64_t& remaining) {
  // Results are charged value by value: only arrays need the walk below.
  if (!root.is(ValueKind::Array)) {
    const std::optional<uint64_t> charge = own_heap_bytes(root);
    if (!charge || remaining < *charge) return false;
    remaining -= *charge;
    return true;
  }
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    const std::optional<uint64_t> charge = own_heap_bytes(*v);
    if (!charge || remaining < *charge) return false;
    remaining -= *charge;
    if (v->is(ValueKind::Array)) {
      const auto elements = v->as_array();
      for (auto it = elements.rbegin(); it != elements.rend(); ++it) stack.push_back(&*it);
    }
  }
  return true;
}

}  // namespace dz::sql

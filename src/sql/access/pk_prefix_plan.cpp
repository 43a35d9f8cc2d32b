#include "sql/access/pk_prefix_plan.hpp"

#include <algorithm>

#include "sql/access/key_values.hpp"
#include "sql/encoding/key_codec.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool is_column_ref(const Expr& e) { return e.as<expr::Column>() || e.as<expr::QualifiedColumn>(); }

// `column = value` or `value = column` as written, not folded; the value a
// key constant.
bool is_plain_equality(const Expr& conjunct) {
  const auto* op = conjunct.as<expr::BinaryOp>();
  return op != nullptr && ((is_column_ref(*op->left) && expr_is_key_constant(*op->right)) ||
                           (is_column_ref(*op->right) && expr_is_key_constant(*op->left)));
}

}  // namespace

std::optional<path::PkPrefix> plan_pk_prefix(const TableSchema& table, const std::vector<const Expr*>& conjuncts,
                                             const std::vector<std::optional<ColumnPredicate>>& predicates) {
  if (table.primary_key.empty()) return std::nullopt;
  path::PkPrefix prefix;
  for (size_t k = 0; k < table.primary_key.size(); ++k) {
    const size_t column = table.primary_key[k];
    if (std::find(table.primary_key.begin(), table.primary_key.begin() + k, column) !=
        table.primary_key.begin() + k) {
      break;
    }
    std::optional<Value> found;
    for (size_t i = 0; i < conjuncts.size(); ++i) {
      const auto& pred = predicates[i];
      if (!pred || pred->op != BinaryOperator::Eq || pred->column != column) continue;
      if (!is_plain_equality(*conjuncts[i])) continue;
      found = pred->value;
      break;
    }
    if (!found) break;
    const ColumnDef& def = table.columns[column];
    const K t = def.data_type.kind();
    const bool keyable = t == K::Integer || t == K::Text || t == K::Blob || t == K::Boolean || t == K::Time ||
                         t == K::Date || t == K::Timestamp;
    if (found->kind() != t || !keyable || (t == K::Text && def.collation != Collation::Binary)) break;
    encode_key_value(prefix.prefix_key, *found);
    prefix.prefix_values.push_back(std::move(*found));
  }
  const size_t depth = prefix.prefix_values.size();
  if (depth == 0 || depth == table.primary_key.size()) return std::nullopt;
  return prefix;
}

}  // namespace dz::sql

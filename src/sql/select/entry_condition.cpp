#include "sql/select/entry_condition.hpp"

#include <algorithm>

#include "sql/access/index_scan.hpp"
#include "sql/access/pk_prefix_plan.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/expr_walk.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"
#include "sql/select/keyed_entry_counts.hpp"

namespace dz::sql {

namespace {

// The entry part holding `column`: a primary-key part (after the index's
// own parts), else an index part over the column in binary order.
std::optional<size_t> part_of(const TableSchema& table, const IndexDef& index, size_t column) {
  const auto pk = std::find(table.primary_key.begin(), table.primary_key.end(), column);
  if (pk != table.primary_key.end()) return index.keys.size() + static_cast<size_t>(pk - table.primary_key.begin());
  for (size_t i = 0; i < index.keys.size(); ++i) {
    const auto* c = std::get_if<ColumnKey>(&index.keys[i]);
    if (c != nullptr && c->position == column && c->collation == Collation::Binary) return i;
  }
  return std::nullopt;
}

}  // namespace

Expr settled_operands(const Expr& e) {
  Expr out = e;
  walk_operands(out, [](Expr& node) {
    if (node.as<expr::Literal>() != nullptr || node.as<expr::Collate>() != nullptr) return WalkStep::Descend;
    if (!expr_is_row_independent(node) || expr_contains_aggregate(node, true)) return WalkStep::Descend;
    Result<Value, SqlError> value = eval_const_expr(node, nullptr);
    if (!value || !(value->is(ValueKind::Integer) || value->is(ValueKind::Real))) return WalkStep::Descend;
    node = Expr(expr::Literal{std::move(*value)});
    return WalkStep::Skip;
  });
  return out;
}

std::optional<OuterBoundPredicate> inner_column_predicate(const TableSchema& table, const Expr& where,
                                                          const InnerSource& source) {
  const Expr condition = settled_operands(where);
  return OuterBoundPredicate::make(std::span<const Expr>(&condition, 1),
                                   [&](const Expr& e) -> std::optional<ColumnSide> {
                                     const std::optional<ColumnSide> side = column_side(e, source, SourceScope{});
                                     if (!side || !side->inner || side->position >= table.columns.size()) {
                                       return std::nullopt;
                                     }
                                     return side;
                                   });
}

std::optional<EntryCondition> EntryCondition::make(const TableSchema& table, const IndexDef& index,
                                                   const Expr& where, const InnerSource& source) {
  if (index.unique || index.is_inverted() || index.has_predicate()) return std::nullopt;
  std::optional<OuterBoundPredicate> predicate = inner_column_predicate(table, where, source);
  if (!predicate) return std::nullopt;
  const std::vector<size_t> columns = predicate->inner_positions();
  std::vector<size_t> at(table.columns.size());
  std::vector<std::optional<size_t>> slot;
  for (size_t s = 0; s < columns.size(); ++s) {
    const size_t column = columns[s];
    if (column >= table.columns.size() || !key_encoding_exact(table.columns[column])) return std::nullopt;
    const std::optional<size_t> part = part_of(table, index, column);
    if (!part) return std::nullopt;
    if (slot.size() <= *part) slot.resize(*part + 1);
    slot[*part] = s;
    at[column] = s;
  }
  predicate->move_inner_positions(at);
  EntryCondition out(std::move(*predicate));
  out.slot_ = std::move(slot);
  out.row_.resize(columns.size());
  if (index.keys.size() == 1 && table.primary_key.size() == 1) {
    out.bounds_ = key_column_bounds(table, table.primary_key[0], split_conjuncts(where));
    // The lowest bound's encoding follows every prefix alike, unless it is
    // all 0xFF bytes, whose successor would reach into the prefix.
    std::optional<std::vector<uint8_t>> after = encode_scan_bounds({}, out.bounds_);
    if (after && std::any_of(after->begin(), after->end(), [](uint8_t b) { return b != 0xFF; })) {
      out.start_after_prefix_ = std::move(after);
    }
  }
  return out;
}

void EntryCondition::start(std::span<const uint8_t> prefix, std::vector<uint8_t>& out) const {
  out.assign(prefix.begin(), prefix.end());
  if (start_after_prefix_) {
    out.insert(out.end(), start_after_prefix_->begin(), start_after_prefix_->end());
  } else if (std::optional<std::vector<uint8_t>> bounded = encode_scan_bounds(prefix, bounds_)) {
    out = std::move(*bounded);
  }
}

Result<TreeEntryTest::Verdict, SqlError> EntryCondition::verdict(std::span<const uint8_t> entry_key, ScanSource&) {
  if (!bounds_.empty()) {
    switch (DZ_TRY(scan_row_in_range(entry_key, 1, bounds_, 2))) {
      case ScanRangePosition::Above: return Verdict::PastPrefix;
      case ScanRangePosition::Below: return Verdict::Skipped;
      case ScanRangePosition::Inside: break;
    }
  }
  size_t pos = 0;
  for (const std::optional<size_t>& slot : slot_) {
    const std::span<const uint8_t> rest = entry_key.subspan(pos);
    if (!slot) {
      pos += DZ_TRY(skip_key_value(rest));
      continue;
    }
    // An INTEGER part, the common key, is read without the general
    // decoding's dispatch.
    if (!rest.empty() && rest[0] == static_cast<uint8_t>(KeyTag::Integer)) {
      const KeyDecoded<int64_t> n = DZ_TRY(decode_key_integer(rest.subspan(1)));
      row_[*slot] = Value::integer(n.value);
      pos += n.used + 1;
      continue;
    }
    KeyDecoded<Value> d = DZ_TRY(decode_key_value(rest));
    row_[*slot] = std::move(d.value);
    pos += d.used;
  }
  return DZ_TRY(predicate_.holds(row_, nullptr)) ? Verdict::Counts : Verdict::Skipped;
}

}  // namespace dz::sql

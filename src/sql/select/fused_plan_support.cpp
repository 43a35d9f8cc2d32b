#include "sql/select/fused_plan_support.hpp"

#include <cstdio>
#include <cstdlib>

#include "sql/eval/session.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

[[noreturn]] void internal_fault(const char* what) {
  std::fprintf(stderr, "internal error: %s\n", what);
  std::abort();
}

bool min_max_kind(ValueKind k) {
  return k == ValueKind::Integer || k == ValueKind::Text || k == ValueKind::Blob || k == ValueKind::Boolean ||
         k == ValueKind::Time || k == ValueKind::Date || k == ValueKind::Timestamp;
}

}  // namespace

ColumnDefault column_default_constant(const TableSchema& table, size_t column, const CancelFlag* cancel) {
  if (column >= table.columns.size()) internal_fault("column index beyond the table");
  const ColumnDef& c = table.columns[column];
  if (!c.default_expr) return {};
  if (!expr_is_row_independent(**c.default_expr)) return {ColumnDefault::Kind::Unusable, {}};
  EvalSession session;
  session.cancel = cancel;
  auto v = eval_column_value(**c.default_expr, c.data_type, c.nullable, c.name, table.is_strict(), &session);
  if (!v) return {ColumnDefault::Kind::Unusable, {}};
  return {ColumnDefault::Kind::Constant, std::move(*v)};
}

std::vector<ArgumentLocation> locate_aggregate_arguments(std::span<const FusedAggregateKind> kinds,
                                                         std::span<const size_t> columns, const TableSchema& table) {
  std::vector<ArgumentLocation> out;
  out.reserve(kinds.size());
  for (size_t i = 0; i < kinds.size(); ++i) {
    if (kinds[i] == FusedAggregateKind::CountStar) {
      out.push_back({});
      continue;
    }
    std::optional<ArgumentLocation> found;
    for (size_t k = 0; k < table.primary_key.size() && !found; ++k) {
      if (table.primary_key[k] == columns[i]) found = ArgumentLocation{ArgumentLocation::Source::KeyPart, k};
    }
    for (size_t v = 0; v < table.value_columns.size() && !found; ++v) {
      if (table.value_columns[v] == columns[i]) {
        found = ArgumentLocation{ArgumentLocation::Source::ValueSlot, table.value_physical_positions[v]};
      }
    }
    if (!found) internal_fault("aggregate argument is no column of its table");
    out.push_back(*found);
  }
  return out;
}

std::optional<std::vector<std::optional<Value>>> collect_argument_defaults(std::span<const ArgumentLocation> locations,
                                                                           const TableSchema& table,
                                                                           const CancelFlag* cancel) {
  std::vector<std::optional<Value>> out;
  out.reserve(locations.size());
  for (const ArgumentLocation& loc : locations) {
    std::optional<size_t> column;
    if (loc.source == ArgumentLocation::Source::ValueSlot && loc.index < table.physical_to_logical.size()) {
      column = table.physical_to_logical[loc.index];
    }
    if (!column) {
      out.emplace_back();
      continue;
    }
    ColumnDefault d = column_default_constant(table, *column, cancel);
    if (d.kind == ColumnDefault::Kind::Unusable) return std::nullopt;
    out.push_back(d.kind == ColumnDefault::Kind::Constant ? std::optional<Value>(std::move(d.value)) : std::nullopt);
  }
  return out;
}

bool has_unmergeable_aggregate(std::span<const FusedAggregateKind> kinds, std::span<const size_t> columns,
                               std::span<const std::optional<Value>> defaults, const TableSchema& table) {
  for (size_t i = 0; i < kinds.size(); ++i) {
    const std::optional<Value>& d = i < defaults.size() ? defaults[i] : std::optional<Value>();
    const bool default_null = !d || d->is_null();
    switch (kinds[i]) {
      case FusedAggregateKind::CountStar:
      case FusedAggregateKind::Count: break;
      case FusedAggregateKind::Avg: return true;
      case FusedAggregateKind::Sum:
        if (!table.columns[columns[i]].data_type.is(ValueKind::Integer)) return true;
        if (!default_null && !d->is(ValueKind::Integer)) return true;
        break;
      case FusedAggregateKind::Min:
      case FusedAggregateKind::Max:
        if (!min_max_kind(table.columns[columns[i]].data_type.kind())) return true;
        if (!default_null && !min_max_kind(d->kind())) return true;
        break;
    }
  }
  return false;
}

}  // namespace dz::sql

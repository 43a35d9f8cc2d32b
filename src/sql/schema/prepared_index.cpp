#include "sql/schema/prepared_index.hpp"

#include <algorithm>
#include <optional>

#include "absl/container/flat_hash_set.h"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/schema/column_values.hpp"

namespace dz::sql {

namespace {

struct StoredColumn {
  size_t position;
  size_t slot;
};

// The columns with a cell in stored rows: value columns that are not VIRTUAL.
std::vector<StoredColumn> stored_columns(const TableSchema& t) {
  std::vector<StoredColumn> out;
  out.reserve(t.value_columns.size());
  for (size_t j = 0; j < t.value_columns.size(); ++j) {
    const size_t p = t.value_columns[j];
    if (!t.columns[p].is_virtual()) out.push_back({p, t.value_physical_positions[j]});
  }
  return out;
}

DefaultColumnRecord default_record(const ColumnDef& c, size_t slot, size_t position) {
  return DefaultColumnRecord{slot, position, **c.default_expr, c.name, c.data_type, c.nullable};
}

bool sorted_contains(std::span<const size_t> sorted, size_t p) { return std::binary_search(sorted.begin(), sorted.end(), p); }

}  // namespace

PreparedIndex PreparedIndex::make(const TableSchema& t, std::span<const size_t> wanted) {
  PreparedIndex plan;
  std::vector<size_t> w(wanted.begin(), wanted.end());
  if (t.has_virtual_columns) {
    std::vector<bool> marked(t.columns.size(), false);
    for (size_t p : w) marked[p] = true;
    for (size_t i = 0; i < w.size(); ++i) {
      const ColumnDef& c = t.columns[w[i]];
      if (!c.is_virtual() || !c.generated_expr) continue;
      for (size_t dep : collect_column_refs_sorted(**c.generated_expr, t.columns)) {
        if (marked[dep]) continue;
        marked[dep] = true;
        w.push_back(dep);
      }
    }
  }
  sort_unique_positions(w);

  const std::vector<StoredColumn> stored = stored_columns(t);
  std::vector<std::pair<size_t, size_t>> slots;  // (slot, position)
  for (size_t p : w) {
    auto pk = std::find(t.primary_key.begin(), t.primary_key.end(), p);
    if (pk != t.primary_key.end()) {
      plan.key_columns.emplace_back(static_cast<size_t>(pk - t.primary_key.begin()), p);
      continue;
    }
    auto s = std::find_if(stored.begin(), stored.end(), [p](const StoredColumn& c) { return c.position == p; });
    if (s != stored.end()) slots.emplace_back(s->slot, p);
  }
  std::sort(slots.begin(), slots.end());
  for (const auto& [slot, p] : slots) {
    plan.row_slots.push_back(slot);
    plan.row_positions.push_back(p);
  }

  const absl::flat_hash_set<size_t> wanted_set(w.begin(), w.end());
  for (size_t i = 0; i < t.primary_key.size(); ++i) {
    if (!wanted_set.contains(t.primary_key[i])) plan.other_key_columns.emplace_back(i, t.primary_key[i]);
  }
  for (const StoredColumn& c : stored) {
    if (wanted_set.contains(c.position)) continue;
    plan.other_row_slots.push_back(c.slot);
    plan.other_row_positions.push_back(c.position);
  }
  for (const auto& [slot, p] : slots) {
    if (t.columns[p].default_expr) plan.row_defaults.push_back(default_record(t.columns[p], slot, p));
  }
  for (size_t i = 0; i < plan.other_row_slots.size(); ++i) {
    const ColumnDef& c = t.columns[plan.other_row_positions[i]];
    if (c.default_expr) {
      plan.other_row_defaults.push_back(default_record(c, plan.other_row_slots[i], plan.other_row_positions[i]));
    }
  }
  if (t.has_virtual_columns) {
    for (size_t p : w) {
      const ColumnDef& c = t.columns[p];
      if (!c.is_virtual() || !c.generated_expr) continue;
      plan.virtual_columns.push_back(VirtualColumnRecord{**c.generated_expr, p, c.data_type, c.nullable,
                                                         match_column_expr_pattern(**c.generated_expr, t)});
    }
  }
  plan.positions = std::move(w);
  // Only VIRTUAL columns are evaluated by name; other plans skip the copy.
  if (!plan.virtual_columns.empty()) plan.column_map = t.ensure_column_map();
  plan.column_count = t.columns.size();
  plan.key_column_count = t.primary_key.size();
  plan.coercion_flag = t.is_strict() ? 1 : 0;
  return plan;
}

PreparedIndex PreparedIndex::without_positions(std::span<const size_t> drop) const {
  PreparedIndex plan = *this;
  std::erase_if(plan.key_columns, [&](const auto& kc) { return sorted_contains(drop, kc.second); });
  plan.row_slots.clear();
  plan.row_positions.clear();
  for (size_t i = 0; i < row_slots.size(); ++i) {
    if (sorted_contains(drop, row_positions[i])) continue;
    plan.row_slots.push_back(row_slots[i]);
    plan.row_positions.push_back(row_positions[i]);
  }
  std::erase_if(plan.row_defaults, [&](const auto& d) { return sorted_contains(drop, d.position); });
  std::erase_if(plan.virtual_columns, [&](const auto& v) { return sorted_contains(drop, v.position); });
  std::erase_if(plan.positions, [&](size_t p) { return sorted_contains(drop, p); });
  return plan;
}

Result<void, SqlError> fill_virtual_generated_columns(const PreparedIndex& plan, std::span<const uint8_t> key,
                                                      std::span<const uint8_t> row, std::span<Value> out,
                                                      const EvalSession* session) {
  if (plan.key_columns.size() == 1 && plan.key_column_count == 1) {
    // An INTEGER key, the common one, is read as its integer; any other
    // key (or a malformed one, to name its fault) is decoded as a value.
    std::optional<int64_t> integer;
    if (!key.empty() && key[0] == static_cast<uint8_t>(KeyTag::Integer)) {
      if (auto decoded = decode_key_integer(key.subspan(1))) integer = decoded->value;
    }
    if (integer) {
      out[plan.key_columns[0].second] = Value::integer(*integer);
    } else {
      auto decoded = DZ_TRY(decode_key_value(key));
      out[plan.key_columns[0].second] = std::move(decoded.value);
    }
  } else if (!plan.key_columns.empty()) {
    std::vector<Value> values = DZ_TRY(decode_key(key, plan.key_column_count));
    for (const auto& [key_index, position] : plan.key_columns) out[position] = std::move(values[key_index]);
  }
  if (!plan.row_slots.empty()) DZ_CHECK(decode_row_with_template(row, plan.row_slots, plan.row_positions, out));
  if (!plan.row_defaults.empty()) {
    const size_t cells = DZ_TRY(read_row_header(row)).slot_count;
    for (const DefaultColumnRecord& d : plan.row_defaults) {
      if (d.slot < cells) continue;
      out[d.position] = DZ_TRY(eval_column_value(d.default_expr, d.data_type, d.nullable, d.name,
                                                 plan.coercion_flag != 0, session));
    }
  }
  for (const VirtualColumnRecord& v : plan.virtual_columns) {
    Value value = DZ_TRY(eval_generated_column(v.shape, v.expr, out, plan.column_map, session));
    if (value.is_null()) {
      if (!v.nullable) {
        return fail(SqlError::invalid_value("VIRTUAL generated column at position " + std::to_string(v.position) +
                                            " produced NULL but is NOT NULL"));
      }
    } else {
      value = DZ_TRY(coerce_to_column_type(std::move(value), v.data_type, plan.coercion_flag != 0));
    }
    out[v.position] = std::move(value);
  }
  return {};
}

Result<void, SqlError> index_key_values_from_row(const PreparedIndex& plan, std::span<const uint8_t> key,
                                                 std::span<const uint8_t> row, std::vector<Value>& scratch,
                                                 const EvalSession* session) {
  if (scratch.size() == plan.column_count) {
    for (size_t p : plan.positions) scratch[p] = Value();
  } else {
    scratch.assign(plan.column_count, Value());
  }
  return fill_virtual_generated_columns(plan, key, row, scratch, session);
}

}  // namespace dz::sql

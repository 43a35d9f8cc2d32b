// The plans compiled statements and EXPLAIN build once per statement: how
// a SELECT list reads a stored row, the simple single-table plan, and
// whether an index path's entries hold every column a query needs.
#include <algorithm>
#include <numeric>

#include "sql/access/decode_plans.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/access/key_values.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

std::optional<size_t> column_position(const Expr& e, const TableSchema& table) {
  if (const auto* c = e.as<expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

std::vector<size_t> all_positions(const TableSchema& table) {
  std::vector<size_t> p(table.columns.size());
  std::iota(p.begin(), p.end(), size_t{0});
  return p;
}

bool decodable(const Expr& e) {
  bool ok = true;
  walk_expr(e, [&](const Expr& n) {
    using namespace expr;
    if (const auto* b = n.as<BinaryOp>()) {
      if (b->op == BinaryOperator::JsonPathExists || b->op == BinaryOperator::JsonPathMatch ||
          b->op == BinaryOperator::JsonPathExistsTz || b->op == BinaryOperator::JsonPathMatchTz) {
        ok = false;
      }
    } else if (!(n.as<Literal>() || n.as<Column>() || n.as<QualifiedColumn>() || n.as<UnaryOp>() ||
                 n.as<IsNull>() || n.as<IsNotNull>() || n.as<IsDistinctFrom>() || n.as<InList>() ||
                 n.as<Between>() || n.as<Case>() || n.as<Coalesce>())) {
      ok = false;
    }
    return ok;
  });
  return ok;
}

// Cell bytes (type byte and payload) of the fixed-width cell types; 0 for
// the others.
size_t fixed_cell_bytes(uint8_t tag) {
  switch (static_cast<KeyTag>(tag)) {
    case KeyTag::Boolean: return 2;
    case KeyTag::Date: return 5;
    case KeyTag::Integer:
    case KeyTag::Real:
    case KeyTag::Time:
    case KeyTag::Timestamp: return 9;
    case KeyTag::Interval: return 17;
    default: return 0;
  }
}

std::optional<size_t> row_slot_of(const TableSchema& table, size_t position) {
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    if (table.value_columns[j] == position) return table.value_physical_positions[j];
  }
  return std::nullopt;
}

std::optional<FixedWidthProbe> build_probe(const TableSchema& table, const FixedWidthRead& read) {
  if (read.slots.empty()) return std::nullopt;
  const size_t slot_count = table.physical_to_logical.size();
  const size_t highest = read.slots.back().first;
  std::vector<uint8_t> tags(slot_count, 0);
  for (size_t s = 0; s < slot_count; ++s) {
    if (const auto& p = table.physical_to_logical[s]) tags[s] = key_tag_of(table.columns[*p].data_type.kind());
  }
  std::vector<size_t> offsets(slot_count + 1, 0);
  for (size_t s = 0; s < highest; ++s) {
    const size_t bytes = fixed_cell_bytes(tags[s]);
    if (bytes == 0) return std::nullopt;
    offsets[s + 1] = offsets[s] + bytes;
  }
  FixedWidthProbe probe;
  const size_t bitmap = (slot_count + 7) / 8;
  probe.header = static_cast<uint16_t>(slot_count | 0x8000);
  probe.cells_start = bitmap + 2;
  probe.null_mask.assign(bitmap, 0);
  for (size_t s = 0; s <= highest; ++s) probe.null_mask[s / 8] |= static_cast<uint8_t>(1u << (s % 8));
  for (const auto& [slot, output] : read.slots) {
    const size_t bytes = fixed_cell_bytes(tags[slot]);
    probe.cells.push_back(FixedWidthCell{bytes != 0, bytes == 0 ? 0 : bytes - 1, offsets[slot], output, tags[slot]});
  }
  return probe;
}

// The table's first column is its whole primary key and each other column
// has the row slot after it in order: a stored row holds the columns after
// the key, one cell each.
bool key_first_layout(const TableSchema& table) {
  if (table.primary_key.size() != 1 || table.primary_key[0] != 0 || !table.dropped_positions.empty() ||
      table.has_virtual_columns || table.value_columns.size() + 1 != table.columns.size()) {
    return false;
  }
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    if (table.value_columns[j] != j + 1 || table.value_physical_positions[j] != j) return false;
  }
  return true;
}

bool uses_inverted_operator(const Expr& e) {
  bool found = false;
  walk_expr(e, [&](const Expr& n) {
    if (const auto* b = n.as<expr::BinaryOp>()) {
      if (b->op == BinaryOperator::JsonContains || b->op == BinaryOperator::JsonPathMatch) found = true;
    }
    return !found;
  });
  return found;
}

KeySlot key_slot_of(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>()) return KeySlot{lit->value};
  if (const auto* p = e.as<expr::Parameter>()) return KeySlot{p->index};
  return KeySlot{std::make_shared<const Expr>(e)};
}

// Whether a conjunct may stay behind a key lookup, tested on the one row the
// lookup finds: it names only this table's columns (by bare name) and runs
// no subquery.
bool is_row_test(const Expr& e, const TableSchema& table) {
  bool ok = true;
  walk_expr(e, [&](const Expr& n) {
    if (n.as<expr::QualifiedColumn>() || n.as<expr::InSubquery>() || n.as<expr::Exists>() ||
        n.as<expr::ScalarSubquery>() || n.as<expr::Quantified>()) {
      ok = false;
    } else if (const auto* column = n.as<expr::Column>(); column && !table.find_column(column->name)) {
      ok = false;
    }
    return ok;
  });
  return ok;
}

// Fills one slot per primary-key column from AND-ed equalities with a key
// constant; every other conjunct is left to the WHERE that the
// looked-up row is tested by. False for a column fixed twice or a conjunct
// that cannot be such a row test.
bool fill_key_template(const Expr& e, const TableSchema& table, std::vector<std::optional<KeySlot>>& slots) {
  const auto* b = e.as<expr::BinaryOp>();
  if (b != nullptr && b->op == BinaryOperator::And) {
    return fill_key_template(*b->left, table, slots) && fill_key_template(*b->right, table, slots);
  }
  if (b != nullptr && b->op == BinaryOperator::Eq) {
    const expr::Column* column = nullptr;
    const Expr* constant = nullptr;
    if (b->left->as<expr::Column>() && expr_is_key_constant(*b->right)) {
      column = b->left->as<expr::Column>();
      constant = &*b->right;
    } else if (b->right->as<expr::Column>() && expr_is_key_constant(*b->left)) {
      column = b->right->as<expr::Column>();
      constant = &*b->left;
    }
    const auto position = column ? table.find_column(column->name) : std::nullopt;
    for (size_t k = 0; position && k < table.primary_key.size(); ++k) {
      if (table.primary_key[k] != *position) continue;
      if (slots[k]) return false;
      slots[k] = key_slot_of(*constant);
      return true;
    }
  }
  return is_row_test(e, table);
}

}  // namespace

std::optional<RowDecodePlan> build_row_decode_plan(const std::vector<SelectColumn>& items, const TableSchema& table) {
  const bool dropped = !table.dropped_positions.empty();
  std::vector<size_t> positions;
  bool plain = true;
  for (const SelectColumn& item : items) {
    if (item.kind == SelectColumn::Kind::AllColumns) {
      for (size_t i = 0; i < table.columns.size(); ++i) positions.push_back(i);
    } else if (item.kind == SelectColumn::Kind::Expr) {
      const auto p = column_position(**item.expr, table);
      if (!p) {
        plain = false;
        break;
      }
      positions.push_back(*p);
    } else {
      plain = false;
      break;
    }
  }
  if (plain) {
    if (positions == all_positions(table)) {
      decode::WholeRow whole;
      if (dropped) whole.extractor = PreparedIndex::make(table, positions);
      whole.simple_layout = key_first_layout(table);
      return RowDecodePlan(std::move(whole));
    }
    decode::ColumnList list;
    list.positions = positions;
    std::vector<size_t> distinct = positions;
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    list.distinct = distinct.size() == positions.size();
    FixedWidthRead& read = list.fast_path;
    read.mode = 2;
    if (list.distinct && table.primary_key.size() == 1) {
      read.mode = 0;
      read.pk_is_integer = table.columns[table.primary_key[0]].data_type.is(K::Integer);
      for (size_t out = 0; out < positions.size() && read.mode != 2; ++out) {
        const size_t p = positions[out];
        const ColumnDef& c = table.columns[p];
        const bool key = p == table.primary_key[0];
        const auto slot = row_slot_of(table, p);
        if (c.is_virtual() || (!key && (c.default_expr || !slot))) {
          read.mode = 2;
        } else if (key) {
          read.mode = 1;
        } else {
          read.slots.emplace_back(*slot, out);
        }
      }
      if (read.mode != 2) {
        std::sort(read.slots.begin(), read.slots.end());
        read.probe = build_probe(table, read);
        read.in_order = read.mode == 1 && positions[0] == table.primary_key[0];
        for (size_t i = 0; i < read.slots.size() && read.in_order; ++i) read.in_order = read.slots[i].second == i + 1;
      } else {
        read.slots.clear();
      }
    }
    if (read.mode == 2 && (distinct.size() < table.columns.size() || dropped)) {
      list.extractor = PreparedIndex::make(table, distinct);
    }
    return RowDecodePlan(std::move(list));
  }
  decode::Computed computed;
  std::vector<size_t> refs;
  for (const SelectColumn& item : items) {
    if (item.kind != SelectColumn::Kind::Expr || !decodable(**item.expr)) return std::nullopt;
    computed.exprs.push_back(**item.expr);
    collect_column_refs(**item.expr, table.columns, refs);
  }
  sort_unique_positions(refs);
  if (refs.size() < table.columns.size() || dropped) computed.extractor = PreparedIndex::make(table, refs);
  return RowDecodePlan(std::move(computed));
}

std::optional<SimpleSelectPlan> build_simple_select_plan(const Schema& schema, const SelectStmt& s) {
  if (!s.joins.empty() || !s.group_by.empty() || s.having || !s.order_by.empty() || s.limit || s.offset ||
      s.distinct || s.from.empty() || s.from_subquery || s.from_args || s.from_json_table || !s.where_clause) {
    return std::nullopt;
  }
  const Expr& where = **s.where_clause;
  if (uses_inverted_operator(where)) return std::nullopt;
  const std::string name = str_to_ascii_lowercase(s.from);
  if (schema.view(name) != nullptr || schema.matviews.contains(name) || schema.system_tables.contains(name)) {
    return std::nullopt;
  }
  const TableSchema* table = schema.table(name);
  if (table == nullptr || !table->dropped_positions.empty()) return std::nullopt;
  auto row_plan = build_row_decode_plan(s.columns, *table);
  if (!row_plan) return std::nullopt;
  auto decode = build_index_decode_plan(*table, s, nullptr);
  if (!decode) return std::nullopt;
  SimpleSelectPlan plan{std::move(*row_plan), where, table->name, table->clone(),
                        projection_column_names(s.columns, table->columns), std::nullopt, {}, std::move(*decode)};
  bool keyable = !table->primary_key.empty();
  for (uint16_t p : table->primary_key) {
    const ColumnDef& c = table->columns[p];
    if ((c.data_type.is(K::Text) && c.collation != Collation::Binary) ||
        (c.data_type.is(K::Interval) && c.collation == Collation::IntervalLength)) {
      keyable = false;
    }
  }
  if (keyable) {
    std::vector<std::optional<KeySlot>> slots(table->primary_key.size());
    if (fill_key_template(where, *table, slots) &&
        std::all_of(slots.begin(), slots.end(), [](const auto& k) { return k.has_value(); })) {
      std::vector<KeySlot> key;
      for (auto& k : slots) key.push_back(std::move(*k));
      plan.key_template = std::move(key);
      return plan;
    }
  }
  std::vector<size_t> needed;
  std::visit(
      [&](const auto& rp) {
        using T = std::decay_t<decltype(rp)>;
        if constexpr (std::is_same_v<T, decode::WholeRow>) {
          needed = all_positions(*table);
        } else if constexpr (std::is_same_v<T, decode::ColumnList>) {
          needed = rp.positions;
        } else {
          for (const Expr& e : rp.exprs) collect_column_refs(e, table->columns, needed);
        }
      },
      plan.row_plan);
  collect_column_refs(where, table->columns, needed);
  sort_unique_positions(needed);
  plan.needed_columns = std::move(needed);
  return plan;
}

std::optional<std::vector<std::pair<size_t, size_t>>> covering_index_columns(const TableSchema& table,
                                                                              const AccessPath& path,
                                                                              std::span<const size_t> needed) {
  const auto* scan = std::get_if<path::IndexScan>(&path);
  if (scan == nullptr) return std::nullopt;
  const IndexDef* index = nullptr;
  for (const IndexDef& i : table.indexes) {
    if (i.name == scan->index_name) {
      index = &i;
      break;
    }
  }
  if (index == nullptr || index->has_predicate() || index->is_inverted()) return std::nullopt;
  std::vector<std::pair<size_t, size_t>> map;
  for (size_t i = 0; i < index->keys.size(); ++i) {
    const auto* c = std::get_if<ColumnKey>(&index->keys[i]);
    if (c == nullptr || c->collation != Collation::Binary) continue;
    auto it = std::find_if(map.begin(), map.end(), [&](const auto& m) { return m.first == c->position; });
    if (it != map.end()) {
      it->second = i;
    } else {
      map.emplace_back(c->position, i);
    }
  }
  for (size_t p : needed) {
    const bool in_key = std::find(table.primary_key.begin(), table.primary_key.end(), p) != table.primary_key.end();
    const bool mapped = std::any_of(map.begin(), map.end(), [&](const auto& m) { return m.first == p; });
    if (!in_key && !mapped) return std::nullopt;
  }
  return map;
}

bool select_uses_covering_index(const Schema& schema, const SelectStmt& s) {
  const auto plan = build_simple_select_plan(schema, s);
  if (!plan || plan->key_template) return false;
  const AccessPath path = plan_access_path(plan->table, &plan->where_expr, true);
  return covering_index_columns(plan->table, path, plan->needed_columns).has_value();
}

}  // namespace dz::sql

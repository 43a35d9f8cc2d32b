#include "sql/access/key_list_plan.hpp"

#include <algorithm>

#include "sql/access/key_order.hpp"
#include "sql/access/key_values.hpp"
#include "sql/access/pk_prefix_plan.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

// The values a list conjunct names for one column, NULLs dropped.
struct ListedValues {
  size_t column = 0;
  std::vector<Value> values;
};

std::optional<size_t> listed_column(const Expr& e, const TableSchema& table) {
  if (const auto* c = e.as<expr::Column>()) return table.find_column(c->name);
  if (const auto* q = e.as<expr::QualifiedColumn>()) return table.find_column(q->column);
  return std::nullopt;
}

// Appends the non-NULL constants of `items`; false when one is no constant.
bool append_constants(const std::vector<Expr>& items, std::vector<Value>& out) {
  for (const Expr& item : items) {
    std::optional<Value> v = expr_constant_value(item);
    if (!v) return false;
    if (!v->is_null()) out.push_back(std::move(*v));
  }
  return true;
}

std::optional<ListedValues> in_list_values(const expr::InList& in, const TableSchema& table) {
  if (in.negated) return std::nullopt;
  const auto column = listed_column(*in.expr, table);
  if (!column) return std::nullopt;
  ListedValues out{*column, {}};
  if (in.sorted_integers != nullptr) {
    out.values.reserve(in.sorted_integers->size());
    for (int64_t k : *in.sorted_integers) out.values.push_back(Value::integer(k));
    return out;
  }
  if (!append_constants(in.list, out.values)) return std::nullopt;
  return out;
}

// `col IN (SELECT ...)` run once: its set drives the read only when every
// value has the column's own kind and, for TEXT, the set and the column
// compare in binary order, so that the probes reach exactly the rows the
// set holds (NULLs match nothing); any other set stays with the WHERE.
std::optional<ListedValues> in_set_values(const expr::InSet& in, const TableSchema& table) {
  if (in.negated) return std::nullopt;
  const auto column = listed_column(*in.expr, table);
  if (!column) return std::nullopt;
  const ColumnDef& def = table.columns[*column];
  if (def.data_type.is(K::Text) && (def.collation != Collation::Binary || in.collation != Collation::Binary)) {
    return std::nullopt;
  }
  ListedValues out{*column, {}};
  out.values.reserve(in.values.size());
  for (const Value& v : in.values) {
    if (v.kind() != def.data_type.kind()) return std::nullopt;
    out.values.push_back(v);
  }
  return out;
}

// `col = ANY(array)`: a NULL array matches nothing; anything but an array
// fails when evaluated, so it stays with the general road.
std::optional<ListedValues> any_array_values(const expr::Quantified& q, const TableSchema& table) {
  if (q.op != BinaryOperator::Eq || q.quantifier != Quantifier::Any) return std::nullopt;
  if (q.right.kind != QuantifiedOperand::Kind::Array || !q.right.array) return std::nullopt;
  const auto column = listed_column(*q.left, table);
  if (!column) return std::nullopt;
  ListedValues out{*column, {}};
  const Expr& array = **q.right.array;
  if (const auto* literal = array.as<expr::ArrayLiteral>()) {
    if (!append_constants(literal->elements, out.values)) return std::nullopt;
    return out;
  }
  std::optional<Value> v = expr_constant_value(array);
  if (!v) return std::nullopt;
  if (v->is_null()) return out;
  if (!v->is(K::Array)) return std::nullopt;
  for (const Value& e : v->as_array()) {
    if (!e.is_null()) out.values.push_back(e);
  }
  return out;
}

std::optional<ListedValues> listed_values(const Expr& e, const TableSchema& table, bool with_equality) {
  if (const auto* in = e.as<expr::InList>()) return in_list_values(*in, table);
  if (const auto* in = e.as<expr::InSet>()) return in_set_values(*in, table);
  if (const auto* q = e.as<expr::Quantified>()) return any_array_values(*q, table);
  if (!with_equality) return std::nullopt;
  auto pred = ColumnPredicate::from_conjunct(e, table);
  if (!pred || pred->op != BinaryOperator::Eq) return std::nullopt;
  ListedValues out{pred->column, {}};
  if (!pred->value.is_null()) out.values.push_back(std::move(pred->value));
  return out;
}

// The encoded probes of `values` for a key column read under
// `key_collation`, ascending and unique; nothing when a value has no exact
// key counterpart.
std::optional<std::vector<std::vector<uint8_t>>> encoded_probes(const ColumnDef& column, Collation key_collation,
                                                                const std::vector<Value>& values) {
  if (!key_type_encodes_values_in_order(column)) return std::nullopt;
  if (column.data_type.is(K::Text) && key_collation != column.collation) return std::nullopt;
  std::vector<std::vector<uint8_t>> out;
  out.reserve(values.size());
  for (const Value& v : values) {
    auto converted = coerce_key_value(column.data_type, BinaryOperator::Eq, v);
    if (!converted || converted->op != BinaryOperator::Eq || converted->value.kind() != column.data_type.kind()) {
      return std::nullopt;
    }
    std::vector<uint8_t> key;
    key.reserve(16);  // an integer's whole encoding, without growing
    encode_key_value(key, collate_value(key_collation, converted->value));
    out.push_back(std::move(key));
  }
  // A list of ascending integers (the probes of a join's keys) encodes in
  // order already.
  if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// The listed values of an INTEGER key column as keys, ascending and
// unique; the values convert (the caller checked them).
std::vector<int64_t> integer_keys(const ListedValues& listed) {
  std::vector<int64_t> keys;
  keys.reserve(listed.values.size());
  for (const Value& v : listed.values) {
    keys.push_back(coerce_key_value(DataType(K::Integer), BinaryOperator::Eq, v)->value.as_integer());
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return keys;
}

// The keys of the INTEGER column that alone is the primary key, when
// table_probes would give probes for it: the same checks, without encoding
// probes no one reads.
std::optional<std::vector<int64_t>> primary_integer_keys(const TableSchema& table, const ListedValues& listed) {
  if (table.primary_key[0] != listed.column) return std::nullopt;
  const ColumnDef& column = table.columns[listed.column];
  if (!key_type_encodes_values_in_order(column)) return std::nullopt;
  for (const Value& v : listed.values) {
    auto converted = coerce_key_value(column.data_type, BinaryOperator::Eq, v);
    if (!converted || converted->op != BinaryOperator::Eq || converted->value.kind() != column.data_type.kind()) {
      return std::nullopt;
    }
  }
  return integer_keys(listed);
}

// A range on the key column after the probed ones bounds the entries under
// each probe of the table's own tree.
void bound_after_probes(const TableSchema& table, const std::vector<const Expr*>& conjuncts, path::KeyProbes& probes) {
  if (probes.probe_columns >= table.primary_key.size()) return;
  const size_t next = table.primary_key[probes.probe_columns];
  if (std::find(table.primary_key.begin(), table.primary_key.begin() + static_cast<std::ptrdiff_t>(probes.probe_columns),
                next) != table.primary_key.begin() + static_cast<std::ptrdiff_t>(probes.probe_columns)) {
    return;
  }
  probes.row_key_bounds = key_column_bounds(table, next, conjuncts);
}

// Probes of the table's own tree when the column leads the primary key.
std::optional<path::KeyProbes> table_probes(const TableSchema& table, const ListedValues& listed) {
  if (table.primary_key.empty() || table.primary_key[0] != listed.column) return std::nullopt;
  const ColumnDef& column = table.columns[listed.column];
  if (column.data_type.is(K::Text) && column.collation != Collation::Binary) return std::nullopt;
  auto probes = encoded_probes(column, Collation::Binary, listed.values);
  if (!probes) return std::nullopt;
  path::KeyProbes out;
  out.tree_name = table.name;
  out.prefixes = std::move(*probes);
  out.key_column_count = table.primary_key.size();
  out.column = listed.column;
  return out;
}

// Probes of a B-tree index led by the column (a unique one preferred).
std::optional<path::KeyProbes> index_probes(const TableSchema& table, const Expr& where,
                                            const std::vector<const Expr*>& conjuncts, const ListedValues& listed) {
  std::optional<path::KeyProbes> best;
  for (const IndexDef& index : table.indexes) {
    if (index.is_inverted() || index.keys.empty()) continue;
    if (!std::all_of(index.keys.begin(), index.keys.end(),
                     [](const IndexKeyItem& k) { return std::holds_alternative<ColumnKey>(k); })) {
      continue;
    }
    const ColumnKey& first = std::get<ColumnKey>(index.keys.front());
    if (first.position != listed.column) continue;
    const ColumnDef& column = table.columns[listed.column];
    if (first.collation != column.collation) continue;
    if (!partial_index_implied(index, where, conjuncts)) continue;
    if (best && (best->unique || !index.unique)) continue;
    auto probes = encoded_probes(column, first.collation, listed.values);
    if (!probes) return std::nullopt;
    path::KeyProbes p;
    p.index_name = index.name;
    p.tree_name = index_tree_name(table.name, index.name);
    p.prefixes = std::move(*probes);
    p.key_column_count = index.keys.size();
    p.column = listed.column;
    p.unique = index.unique;
    best = std::move(p);
  }
  return best;
}

std::optional<path::KeyProbes> any_probes(const TableSchema& table, const Expr& where,
                                          const std::vector<const Expr*>& conjuncts, const ListedValues& listed) {
  if (auto p = table_probes(table, listed)) return p;
  return index_probes(table, where, conjuncts, listed);
}

void collect_disjuncts(const Expr& e, std::vector<const Expr*>& out) {
  if (const auto* o = e.as<expr::BinaryOp>(); o != nullptr && o->op == BinaryOperator::Or) {
    collect_disjuncts(*o->left, out);
    collect_disjuncts(*o->right, out);
    return;
  }
  out.push_back(&e);
}

// The union road of `a IN (...) OR b IN (...) OR ...`: every disjunct must
// have a road of its own.
std::optional<path::KeyList> union_of(const TableSchema& table, const Expr& where,
                                      const std::vector<const Expr*>& conjuncts, const Expr& disjunction) {
  std::vector<const Expr*> disjuncts;
  collect_disjuncts(disjunction, disjuncts);
  path::KeyList out;
  for (const Expr* d : disjuncts) {
    auto listed = listed_values(*d, table, true);
    if (!listed) return std::nullopt;
    auto probes = any_probes(table, where, conjuncts, *listed);
    if (!probes) return std::nullopt;
    out.parts.push_back(std::move(*probes));
  }
  return out;
}

// The parts of a union that read what `arm_path` reads: its stretch of one
// tree, or its lists; nothing for a scan, an inverted or an expression-key
// index search.
std::optional<std::vector<path::KeyProbes>> stretch_parts(const TableSchema& table, AccessPath arm_path) {
  using Parts = std::vector<path::KeyProbes>;
  path::KeyProbes part;
  part.stretch = true;
  part.tree_name = table.name;
  part.key_column_count = table.primary_key.size();
  if (auto* list = std::get_if<path::KeyList>(&arm_path)) return std::move(list->parts);
  if (const auto* list = std::get_if<path::PkList>(&arm_path)) {
    part.stretch = false;
    part.column = table.primary_key[0];
    for (const int64_t k : list->keys) {
      std::vector<uint8_t> key;
      encode_key_value(key, Value::integer(k));
      part.prefixes.push_back(std::move(key));
    }
    return Parts{std::move(part)};
  }
  if (const auto* lookup = std::get_if<path::PkLookup>(&arm_path)) {
    part.prefixes = {encode_key(lookup->key_values)};
    part.probe_columns = table.primary_key.size();
    part.column = table.primary_key[0];
    return Parts{std::move(part)};
  }
  if (auto* prefix = std::get_if<path::PkPrefix>(&arm_path)) {
    part.prefixes = {std::move(prefix->prefix_key)};
    part.probe_columns = prefix->prefix_values.size();
    part.column = table.primary_key[part.probe_columns];
    part.row_key_bounds = std::move(prefix->bounds);
    return Parts{std::move(part)};
  }
  if (auto* range = std::get_if<path::PkRange>(&arm_path)) {
    part.prefixes = {{}};
    part.probe_columns = 0;
    part.key_column_count = range->pk_column_count;
    part.column = table.primary_key[0];
    part.row_key_bounds = std::move(range->bounds);
    return Parts{std::move(part)};
  }
  auto* scan = std::get_if<path::IndexScan>(&arm_path);
  if (scan == nullptr || scan->key_positions.empty()) return std::nullopt;
  part.index_name = std::move(scan->index_name);
  part.tree_name = std::move(scan->tree_name);
  part.prefixes = {std::move(scan->eq_prefix_key)};
  part.key_column_count = scan->key_positions.size();
  part.probe_columns = scan->eq_count;
  part.unique = scan->unique;
  part.row_key_bounds = std::move(scan->bounds);
  // Bounds after every index column fall on the row key the entries end with.
  if (scan->eq_count == scan->key_positions.size() && !part.row_key_bounds.empty()) part.row_key_column_count = 1;
  part.column = scan->key_positions[std::min(scan->eq_count, scan->key_positions.size() - 1)];
  return Parts{std::move(part)};
}

// Whether every row `path` reaches satisfies the WHERE it was planned for.
bool path_decides(const AccessPath& path) {
  return std::visit(
      [](const auto& p) {
        if constexpr (requires { p.exact; }) {
          return p.exact;
        } else {
          return false;
        }
      },
      path);
}

// A literal, a `$N`, or an expression of them that gives every row the
// same value (no volatile call, no collation): the probes were made from
// that value, so testing it again on each row decides the same.
bool is_plain_value(const Expr& e) { return expr_is_key_constant(e); }

bool all_plain(const std::vector<Expr>& items) { return std::all_of(items.begin(), items.end(), is_plain_value); }

// Whether every row a road reaches for `e`'s values is one `e` keeps: the
// column is named bare (a qualifier is the evaluator's to check) and the
// values are key constants, which read the same for every row as when the
// probes were made.
bool probes_decide(const Expr& e) {
  const auto bare = [](const Expr& c) { return c.as<expr::Column>() != nullptr; };
  if (const auto* in = e.as<expr::InList>()) return bare(*in->expr) && all_plain(in->list);
  if (const auto* q = e.as<expr::Quantified>()) {
    if (!bare(*q->left) || !q->right.array) return false;
    const Expr& array = **q->right.array;
    if (const auto* literal = array.as<expr::ArrayLiteral>()) return all_plain(literal->elements);
    return is_plain_value(array);
  }
  if (const auto* o = e.as<expr::BinaryOp>()) {
    if (o->op == BinaryOperator::Or) return probes_decide(*o->left) && probes_decide(*o->right);
    return o->op == BinaryOperator::Eq && ((bare(*o->left) && is_plain_value(*o->right)) ||
                                          (bare(*o->right) && is_plain_value(*o->left)));
  }
  return false;
}

// `listed` as INTEGER keys, or nothing when a value has no exact one.
std::optional<std::vector<int64_t>> exact_integer_keys(const ListedValues& listed) {
  for (const Value& v : listed.values) {
    auto converted = coerce_key_value(DataType(K::Integer), BinaryOperator::Eq, v);
    if (!converted || converted->op != BinaryOperator::Eq || !converted->value.is(K::Integer)) return std::nullopt;
  }
  return integer_keys(listed);
}

}  // namespace

std::optional<KeyPrefilter> KeyPrefilter::build(const TableSchema& table, const Expr& where) {
  if (!pk_list_lookups()) return std::nullopt;
  for (const Expr* conjunct : split_conjuncts(where)) {
    std::vector<const Expr*> disjuncts;
    collect_disjuncts(*conjunct, disjuncts);
    KeyPrefilter out;
    for (const Expr* d : disjuncts) {
      auto listed = listed_values(*d, table, true);
      if (!listed || !table.columns[listed->column].data_type.is(K::Integer)) break;
      const auto at = std::find(table.primary_key.begin(), table.primary_key.end(), listed->column);
      if (at == table.primary_key.end()) break;
      auto keys = exact_integer_keys(*listed);
      if (!keys) break;
      const size_t key_index = static_cast<size_t>(at - table.primary_key.begin());
      out.key_columns_read_ = std::max(out.key_columns_read_, key_index + 1);
      out.parts_.push_back(Part{key_index, std::move(*keys)});
    }
    if (out.parts_.size() == disjuncts.size()) return out;
  }
  return std::nullopt;
}

namespace {

// A list of one part, moved in (a braced list of parts copies each prefix).
path::KeyList single_part_list(path::KeyProbes part, bool exact = false) {
  path::KeyList out;
  out.parts.push_back(std::move(part));
  out.exact = exact;
  return out;
}

// A zero or positive INTEGER key column (tag, width byte, big-endian bytes)
// read in place, as decode_key_integer reads it; false for any other bytes,
// which the general decoding then reads, with its errors.
bool plain_key_integer(std::span<const uint8_t> rest, int64_t& value, size_t& used) {
  if (rest.size() < 2 || rest[0] != static_cast<uint8_t>(KeyTag::Integer)) return false;
  const uint8_t h = rest[1];
  if (h < 0x80 || h > 0x87) return false;
  const size_t n = h - 0x80u;
  if (rest.size() < 2 + n) return false;
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | rest[2 + i];
  value = static_cast<int64_t>(v);
  used = 2 + n;
  return true;
}

}  // namespace

Result<bool, SqlError> KeyPrefilter::passes(std::span<const uint8_t> key) const {
  // Each key column read as its integer, or none for a value of another
  // type (a bit of `known` says which were). A scan tests every entry of the
  // table: an integer column is read straight from its bytes (a zero or
  // positive one, the usual row id, without the general decoding's checks it
  // cannot fail), any other decoded as a value (with its errors).
  int64_t integers[8];
  uint32_t known = 0;
  const size_t read = std::min<size_t>(key_columns_read_, std::size(integers));
  size_t pos = 0;
  for (size_t i = 0; i < read; ++i) {
    const std::span<const uint8_t> rest = key.subspan(pos);
    size_t used = 0;
    if (plain_key_integer(rest, integers[i], used)) {
      known |= 1u << i;
      pos += used;
      continue;
    }
    if (!rest.empty() && rest[0] == static_cast<uint8_t>(KeyTag::Integer)) {
      const KeyDecoded<int64_t> decoded = DZ_TRY(decode_key_integer(rest.subspan(1)));
      integers[i] = decoded.value;
      known |= 1u << i;
      pos += 1 + decoded.used;
      continue;
    }
    auto decoded = DZ_TRY(decode_key_value(rest));
    if (decoded.value.is(K::Integer)) {
      integers[i] = decoded.value.as_integer();
      known |= 1u << i;
    }
    pos += decoded.used;
  }
  for (const Part& part : parts_) {
    // Beyond the columns read, or a stored value of another type: the WHERE decides.
    if (part.key_index >= read || (known & (1u << part.key_index)) == 0) return true;
    const int64_t v = integers[part.key_index];
    if (part.values.empty() || v < part.values.front() || v > part.values.back()) continue;
    if (std::binary_search(part.values.begin(), part.values.end(), v)) return true;
  }
  return false;
}

std::optional<AccessPath> plan_primary_key_list(const TableSchema& table, const std::vector<const Expr*>& conjuncts) {
  if (!pk_list_lookups() || table.primary_key.empty()) return std::nullopt;
  for (const Expr* c : conjuncts) {
    auto listed = listed_values(*c, table, false);
    if (!listed) continue;
    if (table.primary_key.size() == 1 && table.columns[table.primary_key[0]].data_type.is(K::Integer)) {
      auto keys = primary_integer_keys(table, *listed);
      if (!keys) continue;
      return AccessPath(path::PkList{std::move(*keys), conjuncts.size() == 1 && probes_decide(*c)});
    }
    auto probes = table_probes(table, *listed);
    if (!probes) continue;
    bound_after_probes(table, conjuncts, *probes);
    return AccessPath(single_part_list(std::move(*probes), conjuncts.size() == 1 && probes_decide(*c)));
  }
  return std::nullopt;
}

std::optional<AccessPath> plan_primary_key_list_under(const TableSchema& table,
                                                      const std::vector<const Expr*>& conjuncts,
                                                      std::span<const uint8_t> eq_prefix, size_t depth) {
  if (!pk_list_lookups() || depth == 0 || depth >= table.primary_key.size()) return std::nullopt;
  const size_t key_column = table.primary_key[depth];
  for (const Expr* c : conjuncts) {
    auto listed = listed_values(*c, table, false);
    if (!listed || listed->column != key_column) continue;
    const ColumnDef& column = table.columns[key_column];
    if (column.data_type.is(K::Text) && column.collation != Collation::Binary) continue;
    auto probes = encoded_probes(column, Collation::Binary, listed->values);
    if (!probes) continue;
    // One shared prefix keeps the probes ascending and unique.
    for (std::vector<uint8_t>& probe : *probes) probe.insert(probe.begin(), eq_prefix.begin(), eq_prefix.end());
    path::KeyProbes out;
    out.tree_name = table.name;
    out.prefixes = std::move(*probes);
    out.key_column_count = table.primary_key.size();
    out.column = key_column;
    out.probe_columns = depth + 1;
    bound_after_probes(table, conjuncts, out);
    return AccessPath(single_part_list(std::move(out)));
  }
  return std::nullopt;
}

std::optional<AccessPath> plan_secondary_key_list(const TableSchema& table, const Expr& where,
                                                  const std::vector<const Expr*>& conjuncts) {
  if (!pk_list_lookups()) return std::nullopt;
  for (const Expr* c : conjuncts) {
    if (auto listed = listed_values(*c, table, false)) {
      if (auto probes = index_probes(table, where, conjuncts, *listed)) {
        return AccessPath(single_part_list(std::move(*probes), conjuncts.size() == 1 && probes_decide(*c)));
      }
      continue;
    }
    if (const auto* o = c->as<expr::BinaryOp>(); o != nullptr && o->op == BinaryOperator::Or) {
      if (auto list = union_of(table, where, conjuncts, *c)) {
        list->exact = conjuncts.size() == 1 && probes_decide(*c);
        return AccessPath(std::move(*list));
      }
    }
  }
  return std::nullopt;
}

std::optional<AccessPath> plan_union_of_bounds(const TableSchema& table, const Expr& where,
                                               const std::vector<const Expr*>& conjuncts) {
  if (!pk_list_lookups()) return std::nullopt;
  for (const Expr* c : conjuncts) {
    const auto* o = c->as<expr::BinaryOp>();
    if (o == nullptr || o->op != BinaryOperator::Or) continue;
    std::vector<const Expr*> arms;
    collect_disjuncts(*c, arms);
    // When the OR is the whole WHERE and each arm's road decides its arm,
    // every row a part reaches qualifies.
    path::KeyList out;
    out.exact = conjuncts.size() == 1;
    bool every_arm = true;
    for (const Expr* arm : arms) {
      // A list arm reads as it does in a union of lists.
      if (auto listed = listed_values(*arm, table, true)) {
        if (auto probes = any_probes(table, where, conjuncts, *listed)) {
          out.parts.push_back(std::move(*probes));
          out.exact = out.exact && probes_decide(*arm);
          continue;
        }
      }
      AccessPath arm_path = plan_access_path(table, arm, false);
      out.exact = out.exact && path_decides(arm_path);
      auto parts = stretch_parts(table, std::move(arm_path));
      every_arm = parts.has_value();
      if (!every_arm) break;
      for (path::KeyProbes& part : *parts) out.parts.push_back(std::move(part));
    }
    if (every_arm) return AccessPath(std::move(out));
  }
  return std::nullopt;
}

std::optional<AccessPath> plan_secondary_key_list_in_key_range(const TableSchema& table, const Expr& where,
                                                               const std::vector<const Expr*>& conjuncts,
                                                               const path::PkRange& range,
                                                               const std::vector<bool>& range_decides) {
  if (table.primary_key.size() != 1 || table.columns[table.primary_key[0]].collation != Collation::Binary) {
    return std::nullopt;
  }
  std::optional<AccessPath> found = plan_secondary_key_list(table, where, conjuncts);
  auto* list = found ? std::get_if<path::KeyList>(&*found) : nullptr;
  if (list == nullptr || list->parts.size() != 1) return std::nullopt;
  path::KeyProbes& probes = list->parts[0];
  if (probes.index_name.empty() || probes.unique || probes.probe_columns != probes.key_column_count) {
    return std::nullopt;
  }
  probes.row_key_bounds = range.bounds;
  probes.row_key_column_count = 1;
  // The probes come from the one conjunct the range does not decide, a list
  // (never a range) on the probed column.
  size_t undecided = 0;
  bool listed_decides = false;
  for (size_t i = 0; i < conjuncts.size(); ++i) {
    if (range_decides[i]) continue;
    ++undecided;
    const auto listed = listed_values(*conjuncts[i], table, false);
    listed_decides = listed && listed->column == probes.column && probes_decide(*conjuncts[i]);
  }
  list->exact = undecided == 1 && listed_decides;
  return found;
}

}  // namespace dz::sql

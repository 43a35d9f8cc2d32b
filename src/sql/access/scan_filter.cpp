#include "sql/access/scan_filter.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/le.hpp"
#include "base/utf8.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/session.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/access/access_path.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/access/key_values.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/expr_properties.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

bool is_comparison_op(BinaryOperator op) { return op >= BinaryOperator::Eq && op <= BinaryOperator::GtEq; }

BinaryOperator mirrored(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Lt: return BinaryOperator::Gt;
    case BinaryOperator::Gt: return BinaryOperator::Lt;
    case BinaryOperator::LtEq: return BinaryOperator::GtEq;
    case BinaryOperator::GtEq: return BinaryOperator::LtEq;
    default: return op;
  }
}

bool ieq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto f = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
           return f(x) == f(y);
         });
}

std::optional<size_t> find_column(const TableSchema& table, std::string_view name) {
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (ieq(table.columns[i].name, name)) return i;
  }
  return std::nullopt;
}

// A literal's value, or the bound value of `$N` (nothing when out of range).
std::optional<Value> constant_of(const Expr& e, bool literal_only) {
  if (const auto* lit = e.as<expr::Literal>()) return lit->value;
  if (literal_only) return std::nullopt;
  if (const auto* p = e.as<expr::Parameter>()) {
    const auto& params = thread_parameters();
    if (p->index == 0 || p->index > params.size()) return std::nullopt;
    return params[p->index - 1];
  }
  return std::nullopt;
}

bool is_temporal_or_interval(const DataType& t) {
  return t.is(K::Time) || t.is(K::Date) || t.is(K::Timestamp) || t.is(K::Interval);
}

bool is_numeric(K k) { return k == K::Integer || k == K::Real; }

bool is_compatible_filter_type(const DataType& column, K constant) {
  if (constant == K::Null || column.is(K::Interval) || column.is(K::Vector) || constant == K::Vector) return false;
  if (column.kind() == constant) return true;
  return is_numeric(column.kind()) && is_numeric(constant);
}

// The constant coerced where the column is temporal and the constant an
// INTEGER or TEXT; nothing when that fails.
std::optional<Value> coerce_filter_literal(Value v, const DataType& type) {
  if (is_temporal_or_interval(type) && (v.is(K::Integer) || v.is(K::Text))) return std::move(v).coerce_to(type);
  return v;
}

// What an old row without the column's cell reads: nothing for no DEFAULT;
// an outer nothing when the DEFAULT cannot stand for it.
std::optional<std::optional<Value>> scan_filter_missing_value(const ColumnDef& column, const TableSchema& table) {
  if (!column.default_expr) return std::optional<Value>();
  if (!expr_is_row_independent(**column.default_expr)) return std::nullopt;
  auto v = eval_column_value(**column.default_expr, column.data_type, column.nullable, column.name, table.is_strict(),
                             nullptr);
  if (!v) return std::nullopt;
  return std::optional<Value>(std::move(*v));
}

// Where the column lives: (kind, key index, row slot); nothing when in
// neither list.
std::optional<std::tuple<uint8_t, size_t, size_t>> column_home(const TableSchema& table, size_t position) {
  for (size_t j = 0; j < table.primary_key.size(); ++j) {
    if (table.primary_key[j] == position) return std::make_tuple(kFilterKeyColumn, j, size_t{0});
  }
  for (size_t j = 0; j < table.value_columns.size(); ++j) {
    if (table.value_columns[j] == position) {
      return std::make_tuple(kFilterRowColumn, size_t{0}, size_t{table.value_physical_positions[j]});
    }
  }
  return std::nullopt;
}

bool usable_column(const ColumnDef& c) { return !c.is_virtual() && c.collation == Collation::Binary; }

Result<Value, SqlError> key_column_value(std::span<const uint8_t> key, size_t key_index, size_t key_column_count) {
  if (key_column_count == 1) return DZ_TRY(decode_key_value(key)).value;
  std::vector<Value> values = DZ_TRY(decode_key(key, key_column_count));
  return std::move(values[key_index]);
}

Ordering order_of(const Value& a, const Value& b) {
  if (a.is(K::Array) && b.is(K::Array)) return a.cmp(b);
  return a.cmp_full(b);
}

Result<bool, SqlError> test_scan_filter_value(const CompareScanFilter& f, const Value& v) {
  if (!f.offset) return compare_filter_values(v, f.op, f.bound);
  Value shifted = DZ_TRY(eval_binary_op(v, f.offset->op, f.offset->constant, nullptr));
  Value r = f.offset->swapped ? DZ_TRY(eval_binary_op(f.bound, f.op, shifted, nullptr))
                              : DZ_TRY(eval_binary_op(shifted, f.op, f.bound, nullptr));
  if (r.is_null()) return false;
  if (r.is(K::Boolean)) return r.as_bool();
  if (r.is(K::Integer)) return r.as_integer() != 0;
  return true;
}

enum class CellOrder : uint8_t { Less, Equal, Greater, Incomparable };

CellOrder from(Ordering o) {
  return o == Ordering::Less ? CellOrder::Less : (o == Ordering::Equal ? CellOrder::Equal : CellOrder::Greater);
}

CellOrder bytes_order(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const int c = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  if (c != 0) return c < 0 ? CellOrder::Less : CellOrder::Greater;
  return from(compare_scalar(a.size(), b.size()));
}

__int128 interval_length(const Interval& iv) {
  return static_cast<__int128>(iv.months) * 2592000000000LL + static_cast<__int128>(iv.days) * 86400000000LL +
         iv.micros;
}

Result<CellOrder, SqlError> cell_order_against_value(const CellRef& cell, const Value& c) {
  const K ck = cell.kind();
  const K vk = c.kind();
  if (ck == K::Array && vk == K::Array) return from(DZ_TRY(cell_ref_to_value(cell)).cmp(c));
  if (ck == K::Vector && vk == K::Vector) return from(DZ_TRY(cell_ref_to_value(cell)).cmp_full(c));
  if (ck == K::Integer && vk == K::Integer) return from(compare_scalar(cell.i64(), c.as_integer()));
  if (is_numeric(ck) && is_numeric(vk)) {
    const double a = ck == K::Integer ? static_cast<double>(cell.i64()) : cell.f64();
    const double b = vk == K::Integer ? static_cast<double>(c.as_integer()) : c.as_real();
    if (a < b) return CellOrder::Less;
    if (a > b) return CellOrder::Greater;
    if (a == b) return CellOrder::Equal;
    return CellOrder::Incomparable;
  }
  if (ck != vk) return CellOrder::Incomparable;
  switch (ck) {
    case K::Text:
    case K::Blob:
    case K::Json:
    case K::Jsonb:
    case K::TsVector:
    case K::TsQuery: return bytes_order(cell.payload, c.as_bytes());
    case K::Boolean: return from(compare_scalar(cell.payload[0] != 0, c.as_bool()));
    case K::Time: return from(compare_scalar(cell.i64(), c.as_time()));
    case K::Timestamp: return from(compare_scalar(cell.i64(), c.as_timestamp()));
    case K::Date: return from(compare_scalar(cell.i32(), c.as_date()));
    case K::Interval: return from(compare_scalar(interval_length(cell.interval()), interval_length(c.as_interval())));
    default: return CellOrder::Incomparable;
  }
}

Result<bool, SqlError> cell_equals_value(const CellRef& cell, const Value& c) {
  const K ck = cell.kind();
  if (ck == K::Array) {
    if (!c.is(K::Array)) return false;
    return DZ_TRY(cell_ref_to_value(cell)).cmp(c) == Ordering::Equal;
  }
  if (ck == K::Vector) {
    if (!c.is(K::Vector)) return false;
    return value_eq(DZ_TRY(cell_ref_to_value(cell)), c);
  }
  const CellOrder o = DZ_TRY(cell_order_against_value(cell, c));
  return o == CellOrder::Equal;
}

}  // namespace

bool compare_filter_values(const Value& v, BinaryOperator op, const Value& c) {
  if (v.is_null() || c.is_null()) return false;
  if (v.is(K::Array) && c.is(K::Array)) {
    return comparison_holds(op, v.cmp(c));
  }
  switch (op) {
    case BinaryOperator::Eq: return value_eq(v, c);
    case BinaryOperator::NotEq: return !value_eq(v, c);
    case BinaryOperator::Lt: return v.cmp_full(c) == Ordering::Less;
    case BinaryOperator::Gt: return v.cmp_full(c) == Ordering::Greater;
    case BinaryOperator::LtEq: return v.cmp_full(c) != Ordering::Greater;
    case BinaryOperator::GtEq: return v.cmp_full(c) != Ordering::Less;
    default: return false;
  }
}

Result<bool, SqlError> compare_cell_with_value(const CellRef& cell, BinaryOperator op, const Value& c) {
  if (c.is_null()) return false;
  if (cell.kind() == K::Integer || cell.kind() == K::Real) {
    // Numbers compare in place as the value ordering does: integers as
    // integers, anything else as doubles unless a NaN is involved.
    if (cell.kind() == K::Integer && c.is(K::Integer)) return comparison_holds(op, compare_scalar(cell.i64(), c.as_integer()));
    if (c.is(K::Integer) || c.is(K::Real)) {
      const double x = cell.kind() == K::Integer ? static_cast<double>(cell.i64()) : cell.f64();
      const double y = c.is(K::Integer) ? static_cast<double>(c.as_integer()) : c.as_real();
      if (!std::isnan(x) && !std::isnan(y)) return comparison_holds(op, compare_scalar(x, y));
    }
    return compare_filter_values(DZ_TRY(cell_ref_to_value(cell)), op, c);
  }
  if (op == BinaryOperator::Eq) return cell_equals_value(cell, c);
  if (op == BinaryOperator::NotEq) return !DZ_TRY(cell_equals_value(cell, c));
  const CellOrder o = DZ_TRY(cell_order_against_value(cell, c));
  if (o == CellOrder::Incomparable) return false;
  switch (op) {
    case BinaryOperator::Lt: return o == CellOrder::Less;
    case BinaryOperator::Gt: return o == CellOrder::Greater;
    case BinaryOperator::LtEq: return o != CellOrder::Greater;
    case BinaryOperator::GtEq: return o != CellOrder::Less;
    default: return false;
  }
}

CompareScanFilter build_compare_scan_filter(const Expr& where, const TableSchema& table) {
  CompareScanFilter none;
  const auto* cmp = where.as<expr::BinaryOp>();
  if (cmp == nullptr || !is_comparison_op(cmp->op)) return none;
  std::optional<Value> constant;
  bool swapped = false;
  const Expr* column_side = nullptr;
  if ((constant = constant_of(*cmp->right, true))) {
    column_side = &*cmp->left;
  } else if ((constant = constant_of(*cmp->left, true))) {
    column_side = &*cmp->right;
    swapped = true;
  } else if (cmp->right->as<expr::Parameter>()) {
    if (!(constant = constant_of(*cmp->right, false))) return none;
    column_side = &*cmp->left;
  } else if (cmp->left->as<expr::Parameter>()) {
    if (!(constant = constant_of(*cmp->left, false))) return none;
    column_side = &*cmp->right;
    swapped = true;
  } else {
    return none;
  }
  std::optional<ScanFilterOffset> offset;
  const expr::Column* col = column_side->as<expr::Column>();
  if (col == nullptr) {
    const auto* arith = column_side->as<expr::BinaryOp>();
    if (arith == nullptr || (arith->op != BinaryOperator::Add && arith->op != BinaryOperator::Sub)) return none;
    col = arith->left->as<expr::Column>();
    const auto* lit = arith->right->as<expr::Literal>();
    if (col == nullptr || lit == nullptr) return none;
    offset = ScanFilterOffset{lit->value, arith->op, swapped};
  }
  const auto position = find_column(table, col->name);
  if (!position) return none;
  const ColumnDef& column = table.columns[*position];
  if (!usable_column(column)) return none;
  CompareScanFilter f;
  if (offset) {
    const K t = column.data_type.kind();
    if (t != K::Integer && t != K::Real && t != K::Time && t != K::Date && t != K::Timestamp) return none;
    f.op = cmp->op;
    f.bound = std::move(*constant);
    f.offset = std::move(offset);
  } else {
    f.op = swapped ? mirrored(cmp->op) : cmp->op;
    auto coerced = coerce_filter_literal(std::move(*constant), column.data_type);
    if (!coerced || !is_compatible_filter_type(column.data_type, coerced->kind())) return none;
    f.bound = std::move(*coerced);
  }
  const auto home = column_home(table, *position);
  if (!home) return none;
  f.kind = std::get<0>(*home);
  f.key_index = std::get<1>(*home);
  f.row_slot = std::get<2>(*home);
  f.key_column_count = table.primary_key.size();
  if (f.kind == kFilterRowColumn) {
    auto missing = scan_filter_missing_value(column, table);
    if (!missing) return none;
    if (f.offset && *missing && !(*missing)->is_null()) {
      const K k = (*missing)->kind();
      if (k != K::Integer && k != K::Real && k != K::Time && k != K::Date && k != K::Timestamp && k != K::Interval) {
        return none;
      }
    }
    f.missing_value = std::move(*missing);
  }
  return f;
}

namespace {

// A BETWEEN end every row sees alike: a literal, or `$N` and expressions of
// constants (`$1 + 999`) under this run's parameters. One whose evaluation
// fails is no end: the WHERE reports the failure on the rows it reaches.
std::optional<Value> between_end_value(const Expr& e) {
  if (const auto* lit = e.as<expr::Literal>()) return lit->value;
  if (!expr_is_key_constant(e)) return std::nullopt;
  return expr_constant_value(e);
}

}  // namespace

RangeScanFilter build_between_scan_filter(const Expr& where, const TableSchema& table) {
  RangeScanFilter none;
  const auto* between = where.as<expr::Between>();
  if (between == nullptr) return none;
  const auto* col = between->expr->as<expr::Column>();
  if (col == nullptr) return none;
  std::optional<Value> low = between_end_value(*between->low);
  std::optional<Value> high = between_end_value(*between->high);
  if (!low || !high) return none;
  const auto position = find_column(table, col->name);
  if (!position) return none;
  const ColumnDef& column = table.columns[*position];
  if (!usable_column(column)) return none;
  auto lo = coerce_filter_literal(std::move(*low), column.data_type);
  auto hi = coerce_filter_literal(std::move(*high), column.data_type);
  if (!lo || !hi || !is_compatible_filter_type(column.data_type, lo->kind()) ||
      !is_compatible_filter_type(column.data_type, hi->kind())) {
    return none;
  }
  const auto home = column_home(table, *position);
  if (!home) return none;
  RangeScanFilter f;
  f.kind = std::get<0>(*home);
  f.key_index = std::get<1>(*home);
  f.row_slot = std::get<2>(*home);
  f.key_column_count = table.primary_key.size();
  f.low = std::move(*lo);
  f.high = std::move(*hi);
  f.negated = between->negated;
  if (f.kind == kFilterRowColumn) {
    auto missing = scan_filter_missing_value(column, table);
    if (!missing) return none;
    f.missing_value = std::move(*missing);
  }
  return f;
}

namespace {

NullScanFilter build_null_scan_filter(const Expr& where, const TableSchema& table) {
  NullScanFilter none;
  const Expr* operand = nullptr;
  bool negated = false;
  if (const auto* n = where.as<expr::IsNull>()) {
    operand = &*n->expr;
  } else if (const auto* nn = where.as<expr::IsNotNull>()) {
    operand = &*nn->expr;
    negated = true;
  } else {
    return none;
  }
  const auto* col = operand->as<expr::Column>();
  if (col == nullptr) return none;
  const auto position = find_column(table, col->name);
  if (!position) return none;
  const ColumnDef& column = table.columns[*position];
  if (column.is_virtual()) return none;
  const auto home = column_home(table, *position);
  if (!home) return none;
  NullScanFilter f;
  f.kind = std::get<0>(*home);
  f.key_index = std::get<1>(*home);
  f.row_slot = std::get<2>(*home);
  f.key_column_count = table.primary_key.size();
  f.negated = negated;
  if (f.kind == kFilterRowColumn) {
    auto missing = scan_filter_missing_value(column, table);
    if (!missing) return none;
    f.missing_value = std::move(*missing);
  }
  return f;
}

// The filter of one comparison, BETWEEN or IS [NOT] NULL test, nothing when
// it has none or its test could raise an error (a column offset can
// overflow).
std::optional<SimpleScanFilterTerm> build_simple_term(const Expr& term, const TableSchema& table) {
  CompareScanFilter c = build_compare_scan_filter(term, table);
  if (c.kind != kFilterNone) {
    if (c.offset) return std::nullopt;
    return SimpleScanFilterTerm(std::move(c));
  }
  RangeScanFilter r = build_between_scan_filter(term, table);
  if (r.kind != kFilterNone) return SimpleScanFilterTerm(std::move(r));
  NullScanFilter n = build_null_scan_filter(term, table);
  if (n.kind != kFilterNone) return SimpleScanFilterTerm(std::move(n));
  return std::nullopt;
}

bool is_or(const Expr& e) {
  const auto* b = e.as<expr::BinaryOp>();
  return b != nullptr && b->op == BinaryOperator::Or;
}

// The terms of a chain of ORs, left to right, when each has a filter.
std::optional<DisjunctionScanFilter> build_disjunction(const Expr& where, const TableSchema& table) {
  DisjunctionScanFilter f;
  for (const Expr* e : split_chain(where, BinaryOperator::Or)) {
    std::optional<SimpleScanFilterTerm> term = build_simple_term(*e, table);
    if (!term) return std::nullopt;
    f.terms.push_back(std::move(*term));
  }
  return f;
}

// The filter of one AND term, nothing when it has none.
std::optional<ScanFilterTerm> build_scan_filter_term(const Expr& term, const TableSchema& table) {
  if (is_or(term)) {
    std::optional<DisjunctionScanFilter> any = build_disjunction(term, table);
    if (!any) return std::nullopt;
    return ScanFilterTerm(std::move(*any));
  }
  std::optional<SimpleScanFilterTerm> simple = build_simple_term(term, table);
  if (!simple) return std::nullopt;
  return std::visit([](auto&& t) { return ScanFilterTerm(std::move(t)); }, std::move(*simple));
}

// The terms of a chain of ANDs, left to right.
std::optional<ConjunctionScanFilter> build_conjunction_scan_filter(const Expr& where, const TableSchema& table) {
  ConjunctionScanFilter f;
  for (const Expr* e : split_conjuncts(where)) {
    std::optional<ScanFilterTerm> term = build_scan_filter_term(*e, table);
    if (!term) return std::nullopt;
    f.terms.push_back(std::move(*term));
  }
  return f;
}

}  // namespace

std::optional<ScanFilter> build_scan_filter(const Expr& where, const TableSchema& table) {
  CompareScanFilter c = build_compare_scan_filter(where, table);
  if (c.kind != kFilterNone) return ScanFilter(std::move(c));
  RangeScanFilter r = build_between_scan_filter(where, table);
  if (r.kind != kFilterNone) return ScanFilter(std::move(r));
  if (auto conj = build_conjunction_scan_filter(where, table)) return ScanFilter(std::move(*conj));
  return std::nullopt;
}

std::atomic<uint64_t>& scan_filter_rejected_entries() {
  static std::atomic<uint64_t> count{0};
  return count;
}

namespace {

// A stored number against a numeric constant straight from the row's bytes:
// 1 holds, 0 does not, -1 when only the checked reads can tell (another
// cell type, a row older than the column, a NaN).
int numeric_cell_test(const SlotSpot& spot, BinaryOperator op, const Value& c) {
  if (spot.state == RowColumn::State::Missing) return -1;
  if (spot.state == RowColumn::State::Null) return 0;
  if (spot.payload.size() != 8) return -1;
  const bool integer = spot.tag == static_cast<uint8_t>(KeyTag::Integer);
  if (!integer && spot.tag != static_cast<uint8_t>(KeyTag::Real)) return -1;
  const uint64_t bits = load_u64(spot.payload.data());
  if (integer && c.is(K::Integer)) {
    return comparison_holds(op, compare_scalar(static_cast<int64_t>(bits), c.as_integer())) ? 1 : 0;
  }
  const double x = integer ? static_cast<double>(static_cast<int64_t>(bits)) : std::bit_cast<double>(bits);
  const double y = c.is(K::Integer) ? static_cast<double>(c.as_integer()) : c.as_real();
  if (std::isnan(x) || std::isnan(y)) return -1;
  return comparison_holds(op, compare_scalar(x, y)) ? 1 : 0;
}

bool is_number(const Value& v) { return v.is(K::Integer) || v.is(K::Real); }

// The same for the other constants a cell of the same type answers from its
// bytes: TIMESTAMP and TIME as 64-bit counts, TEXT bytewise (a cell that is
// not UTF-8 is left to the checked reads, which name the fault).
int same_type_cell_test(const SlotSpot& spot, BinaryOperator op, const Value& c) {
  if (spot.state == RowColumn::State::Missing) return -1;
  if (spot.state == RowColumn::State::Null) return 0;
  const K k = c.kind();
  if (spot.tag != key_tag_of(k)) return -1;
  if (k == K::Timestamp || k == K::Time) {
    if (spot.payload.size() != 8) return -1;
    const int64_t v = static_cast<int64_t>(load_u64(spot.payload.data()));
    return comparison_holds(op, compare_scalar(v, k == K::Timestamp ? c.as_timestamp() : c.as_time())) ? 1 : 0;
  }
  if (k != K::Text || !utf8_valid(spot.payload)) return -1;
  const std::span<const uint8_t> b = c.as_bytes();
  const size_t n = std::min(spot.payload.size(), b.size());
  const int m = n == 0 ? 0 : std::memcmp(spot.payload.data(), b.data(), n);
  const Ordering o = m != 0 ? (m < 0 ? Ordering::Less : Ordering::Greater) : compare_scalar(spot.payload.size(), b.size());
  return comparison_holds(op, o) ? 1 : 0;
}

bool in_place_same_type(const Value& v) { return v.is(K::Timestamp) || v.is(K::Time) || v.is(K::Text); }

}  // namespace

namespace {

// The filter through decoded values: keys, rows older than the column,
// offsets and every cell type.
[[gnu::noinline]] Result<bool, SqlError> checked_column_test(const CompareScanFilter& f, std::span<const uint8_t> key,
                                                             std::span<const uint8_t> row) {
  if (f.kind == kFilterKeyColumn) {
    const Value v = DZ_TRY(key_column_value(key, f.key_index, f.key_column_count));
    return test_scan_filter_value(f, v);
  }
  const RowColumn c = DZ_TRY(decode_row_column(row, f.row_slot));
  switch (c.state) {
    case RowColumn::State::Missing: return test_scan_filter_value(f, f.missing_value.value_or(Value()));
    case RowColumn::State::Null: return test_scan_filter_value(f, Value());
    case RowColumn::State::Cell: break;
  }
  if (!f.offset) return compare_cell_with_value(c.cell, f.op, f.bound);
  return test_scan_filter_value(f, DZ_TRY(cell_ref_to_value(c.cell)));
}

}  // namespace

namespace {

// A one-column INTEGER primary key against an integer constant, from the
// key's bytes (empty: not known here).
int integer_key_in_place(const CompareScanFilter& f, std::span<const uint8_t> key) {
  if (f.key_column_count != 1 || !f.bound.is(K::Integer) || key.empty() ||
      key[0] != static_cast<uint8_t>(KeyTag::Integer))
    return -1;
  auto decoded = decode_key_integer(key.subspan(1));
  if (!decoded) return -1;
  return comparison_holds(f.op, compare_scalar(decoded->value, f.bound.as_integer())) ? 1 : 0;
}

// The in-place answers below: 1 TRUE, 0 not TRUE, -1 when only the checked
// reads can tell. None raises, so a caller may take any answer it gets.
int compare_in_place(const CompareScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (f.offset) return -1;
  if (f.kind == kFilterKeyColumn) return integer_key_in_place(f, key);
  if (f.kind != kFilterRowColumn) return -1;
  SlotSpot spot;
  if (is_number(f.bound)) return walk.find(f.row_slot, spot) ? numeric_cell_test(spot, f.op, f.bound) : -1;
  if (in_place_same_type(f.bound)) return walk.find(f.row_slot, spot) ? same_type_cell_test(spot, f.op, f.bound) : -1;
  return -1;
}

Result<bool, SqlError> compare_holds(const CompareScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (const int r = compare_in_place(f, key, walk); r >= 0) return r == 1;
  return checked_column_test(f, key, walk.row());
}

}  // namespace

Result<bool, SqlError> scan_filter_column_value(const CompareScanFilter& f, std::span<const uint8_t> key,
                                                std::span<const uint8_t> row) {
  RowSlotWalk walk(row);
  return compare_holds(f, key, walk);
}

namespace {

bool inside_range(const Value& v, const Value& low, const Value& high) {
  if (low.is_null() || high.is_null()) return false;
  return order_of(v, low) != Ordering::Less && order_of(v, high) != Ordering::Greater;
}

}  // namespace

namespace {

int range_in_place(const RangeScanFilter& f, RowSlotWalk& walk) {
  SlotSpot spot;
  if (f.kind == kFilterKeyColumn || !is_number(f.low) || !is_number(f.high) || !walk.find(f.row_slot, spot)) return -1;
  // A NULL cell is inside no range, and outside none either.
  if (spot.state == RowColumn::State::Null) return 0;
  const int above_low = numeric_cell_test(spot, BinaryOperator::GtEq, f.low);
  const int below_high = numeric_cell_test(spot, BinaryOperator::LtEq, f.high);
  if (above_low < 0 || below_high < 0) return -1;
  return (above_low == 1 && below_high == 1) != f.negated ? 1 : 0;
}

Result<bool, SqlError> range_holds(const RangeScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  const std::span<const uint8_t> row = walk.row();
  if (f.kind == kFilterKeyColumn) {
    const Value v = DZ_TRY(key_column_value(key, f.key_index, f.key_column_count));
    if (v.is_null()) return false;
    return inside_range(v, f.low, f.high) != f.negated;
  }
  if (const int r = range_in_place(f, walk); r >= 0) return r == 1;
  const RowColumn c = DZ_TRY(decode_row_column(row, f.row_slot));
  if (c.state == RowColumn::State::Missing) {
    if (!f.missing_value || f.missing_value->is_null()) return false;
    return inside_range(*f.missing_value, f.low, f.high) != f.negated;
  }
  if (c.state == RowColumn::State::Null) return false;
  const bool above_low = DZ_TRY(compare_cell_with_value(c.cell, BinaryOperator::GtEq, f.low));
  const bool below_high = DZ_TRY(compare_cell_with_value(c.cell, BinaryOperator::LtEq, f.high));
  return (above_low && below_high) != f.negated;
}

}  // namespace

Result<bool, SqlError> scan_filter_compare(const RangeScanFilter& f, std::span<const uint8_t> key,
                                           std::span<const uint8_t> row) {
  RowSlotWalk walk(row);
  return range_holds(f, key, walk);
}

namespace {

bool null_state_holds(const NullScanFilter& f, RowColumn::State state) {
  bool is_null = state == RowColumn::State::Null;
  if (state == RowColumn::State::Missing) is_null = !f.missing_value || f.missing_value->is_null();
  return is_null != f.negated;
}

int null_in_place(const NullScanFilter& f, RowSlotWalk& walk) {
  SlotSpot spot;
  if (f.kind == kFilterKeyColumn || !walk.find(f.row_slot, spot)) return -1;
  return null_state_holds(f, spot.state) ? 1 : 0;
}

Result<bool, SqlError> null_term_holds(const NullScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (f.kind == kFilterKeyColumn) {
    const Value v = DZ_TRY(key_column_value(key, f.key_index, f.key_column_count));
    return v.is_null() != f.negated;
  }
  if (const int r = null_in_place(f, walk); r >= 0) return r == 1;
  return null_state_holds(f, DZ_TRY(decode_row_column(walk.row(), f.row_slot)).state);
}

// Whether a simple term is TRUE (not FALSE or NULL) for the entry.
template <class Term>
Result<bool, SqlError> simple_term_holds(const Term& t, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (const auto* c = std::get_if<CompareScanFilter>(&t)) return compare_holds(*c, key, walk);
  if (const auto* r = std::get_if<RangeScanFilter>(&t)) return range_holds(*r, key, walk);
  return null_term_holds(std::get<NullScanFilter>(t), key, walk);
}

Result<bool, SqlError> term_holds(const ScanFilterTerm& t, std::span<const uint8_t> key, RowSlotWalk& walk) {
  const auto* any = std::get_if<DisjunctionScanFilter>(&t);
  if (any == nullptr) return simple_term_holds(t, key, walk);
  for (const SimpleScanFilterTerm& s : any->terms) {
    if (DZ_TRY(simple_term_holds(s, key, walk))) return true;
  }
  return false;
}

template <class Term>
int simple_term_in_place(const Term& t, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (const auto* c = std::get_if<CompareScanFilter>(&t)) return compare_in_place(*c, key, walk);
  if (const auto* r = std::get_if<RangeScanFilter>(&t)) return range_in_place(*r, walk);
  return null_in_place(std::get<NullScanFilter>(t), walk);
}

// Terms are answered in the checked road's order, and the first one only
// the checked reads can tell leaves the whole filter to them: a term after
// it must not decide what that term's error would.
int term_in_place(const ScanFilterTerm& t, std::span<const uint8_t> key, RowSlotWalk& walk) {
  const auto* any = std::get_if<DisjunctionScanFilter>(&t);
  if (any == nullptr) return simple_term_in_place(t, key, walk);
  for (const SimpleScanFilterTerm& s : any->terms) {
    if (const int r = simple_term_in_place(s, key, walk); r != 0) return r;
  }
  return 0;
}

}  // namespace

int scan_filter_in_place(const ScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (const auto* c = std::get_if<CompareScanFilter>(&f)) return compare_in_place(*c, key, walk);
  if (const auto* r = std::get_if<RangeScanFilter>(&f)) return range_in_place(*r, walk);
  // In order, stopping at the first term that is not TRUE: the checked walk
  // stops at a FALSE term too, and a term that cannot tell leaves the whole
  // filter to it, so a later term's FALSE never hides that term's error.
  for (const ScanFilterTerm& t : std::get<ConjunctionScanFilter>(f).terms) {
    if (const int r = term_in_place(t, key, walk); r != 1) return r;
  }
  return 1;
}

int scan_filter_in_place(const ScanFilter& f, RowSlotWalk& walk) { return scan_filter_in_place(f, {}, walk); }

Result<bool, SqlError> scan_filter_passes(const ScanFilter& f, std::span<const uint8_t> key,
                                          std::span<const uint8_t> row) {
  RowSlotWalk walk(row);
  return scan_filter_passes(f, key, walk);
}

Result<bool, SqlError> scan_filter_passes(const ScanFilter& f, std::span<const uint8_t> key, RowSlotWalk& walk) {
  if (const int r = scan_filter_in_place(f, key, walk); r >= 0) return r == 1;
  if (const auto* c = std::get_if<CompareScanFilter>(&f)) return compare_holds(*c, key, walk);
  if (const auto* r = std::get_if<RangeScanFilter>(&f)) return range_holds(*r, key, walk);
  // The terms share one walk of the row: each reads its slot from where
  // the walk stands.
  for (const ScanFilterTerm& t : std::get<ConjunctionScanFilter>(f).terms) {
    if (!DZ_TRY(term_holds(t, key, walk))) return false;
  }
  return true;
}

bool scan_filter_may_raise(const ScanFilter& f) {
  const auto* c = std::get_if<CompareScanFilter>(&f);
  return c != nullptr && c->offset.has_value();
}

}  // namespace dz::sql

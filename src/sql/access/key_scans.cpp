// The primary-key paths: one lookup, a list of lookups, a prefix walk and a
// range walk over the table tree in key order.
#include "sql/access/leaf_walk.hpp"
#include "sql/access/scan_variants.hpp"
#include "sql/encoding/key_codec.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

Result<AccessRows, SqlError> run_pk_lookup(const ScanCall& call, const path::PkLookup& p) {
  const std::vector<uint8_t> key = encode_key(p.key_values);
  std::optional<txn::Bytes> value = DZ_TRY(call.source.get(call.table.name, key));
  if (!value) return AccessRows{{}, true};
  AccessRows out;
  out.where_applied = call.where != nullptr;
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  std::optional<Row> row = DZ_TRY(qualify(key, *value));
  if (row) out.rows.push_back(std::move(*row));
  return out;
}

Result<AccessRows, SqlError> run_pk_list(const ScanCall& call, const path::PkList& p) {
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  std::vector<uint8_t> key;
  for (const int64_t k : p.keys) {
    if (call.source.cancelled()) return fail(SqlError::interrupted());
    key.clear();
    encode_key_value(key, Value::integer(k));
    std::optional<txn::Bytes> value = DZ_TRY(call.source.get(call.table.name, key));
    if (!value) continue;
    std::optional<Row> row = DZ_TRY(qualify(key, *value));
    if (row) out.rows.push_back(std::move(*row));
    if (call.full(out.rows.size())) break;
  }
  return out;
}

Result<AccessRows, SqlError> run_pk_prefix(const ScanCall& call, const path::PkPrefix& p) {
  if (call.source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(call.table.name));
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  DZ_CHECK(walk_leaves_from(
      call.source, tree.root_page, p.prefix_key, counted, true, false,
      [&](std::span<const uint8_t> key) { return !starts_with(key, p.prefix_key); },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        std::optional<Row> row = DZ_TRY(qualify(key, value));
        if (row) out.rows.push_back(std::move(*row));
        return !call.full(out.rows.size());
      }));
  return out;
}

Result<AccessRows, SqlError> run_pk_range(const ScanCall& call, const path::PkRange& p) {
  if (call.source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(call.source.resolve(call.table.name));
  EntryQualifier qualify(call.table, call.where, call.planned, call.source.cancel());
  AccessRows out{{}, true};
  ScannedCells counted(call.source);
  DZ_CHECK(walk_leaves_from(
      call.source, tree.root_page, p.start_key, counted, true, false, [](std::span<const uint8_t>) { return false; },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        const std::vector<Value> decoded = DZ_TRY(decode_key(key, p.pk_column_count));
        const Value& v = decoded.front();
        for (const RangeBound& bound : p.bounds) {
          const Ordering o = v.cmp_full(bound.value);
          switch (bound.op) {
            case BinaryOperator::Lt:
              if (o != Ordering::Less) return false;
              break;
            case BinaryOperator::LtEq:
              if (o == Ordering::Greater) return false;
              break;
            case BinaryOperator::Gt:
              if (o != Ordering::Greater) return true;
              break;
            case BinaryOperator::GtEq:
              if (o == Ordering::Less) return true;
              break;
            default: break;
          }
        }
        std::optional<Row> row = DZ_TRY(qualify(key, value));
        if (row) out.rows.push_back(std::move(*row));
        return !call.full(out.rows.size());
      }));
  return out;
}

}  // namespace dz::sql

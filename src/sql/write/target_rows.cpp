#include "sql/write/target_rows.hpp"

#include <algorithm>
#include <numeric>
#include <stdexcept>

#include "sql/access/execute_access_path.hpp"
#include "sql/access/index_scan.hpp"
#include "sql/access/key_list_plan.hpp"
#include "sql/access/key_stretch.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

thread_local uint64_t columns_decoded = 0;

std::vector<size_t> all_positions(const TableSchema& table) {
  std::vector<size_t> all(table.columns.size());
  std::iota(all.begin(), all.end(), size_t{0});
  return all;
}

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

// Where the first key value lies against the bounds: keep, skip or stop.
enum class BoundStep : uint8_t { Keep, Skip, Stop };

BoundStep check_bounds(const Value& v, const std::vector<RangeBound>& bounds) {
  for (const RangeBound& b : bounds) {
    const Ordering o = v.cmp_full(b.value);
    switch (b.op) {
      case BinaryOperator::Lt:
        if (o != Ordering::Less) return BoundStep::Stop;
        break;
      case BinaryOperator::LtEq:
        if (o == Ordering::Greater) return BoundStep::Stop;
        break;
      case BinaryOperator::Gt:
        if (o != Ordering::Greater) return BoundStep::Skip;
        break;
      case BinaryOperator::GtEq:
        if (o == Ordering::Less) return BoundStep::Skip;
        break;
      default: break;
    }
  }
  return BoundStep::Keep;
}

using Targets = std::vector<TargetRow>;

// The tests a full scan steps over entries with before decoding them: the
// WHERE's own filter on the stored bytes, else a key prefilter; both only
// rule out entries whose row the WHERE cannot keep.
struct EntryPrefilter {
  const KeyPrefilter* key = nullptr;
  const ScanFilter* stored = nullptr;
};

Result<Targets, SqlError> full_scan(txn::WriteTxn& txn, const TableSchema& table, const StoredRowDecoder& decoder,
                                    EntryPrefilter prefilter = {}) {
  Targets out;
  std::optional<SqlError> last_error;
  RejectedEntries rejected;
  auto visit = [&](txn::ByteView key, txn::ByteView value) -> Result<void, SqlError> {
    if (prefilter.key != nullptr && !DZ_TRY(prefilter.key->passes(key))) return {};
    if (prefilter.stored != nullptr && !DZ_TRY(scan_filter_passes(*prefilter.stored, key, value))) {
      rejected.add();
      return {};
    }
    auto row = decoder.decode(key, value);
    if (!row) {
      // The walk goes on: the last row that fails is the one reported.
      last_error = std::move(row).error();
      return {};
    }
    out.push_back(TargetRow{std::vector<uint8_t>(key.begin(), key.end()), std::move(*row)});
    return {};
  };
  DZ_TRY((txn.table_for_each<SqlError>(table.name, visit)));
  if (last_error) return fail(std::move(*last_error));
  return out;
}

Result<Targets, SqlError> pk_lookup(txn::WriteTxn& txn, const path::PkLookup& p, const StoredRowDecoder& decoder) {
  std::vector<uint8_t> key;
  for (const Value& v : p.key_values) encode_key_value(key, v);
  Targets out;
  auto row = DZ_TRY(decoder.read(txn, key));
  if (row) out.push_back(TargetRow{std::move(key), std::move(*row)});
  return out;
}

Result<Targets, SqlError> pk_list(txn::WriteTxn& txn, const path::PkList& p, const StoredRowDecoder& decoder) {
  Targets out;
  for (const int64_t k : p.keys) {
    std::vector<uint8_t> key;
    encode_key_value(key, Value::integer(k));
    auto row = DZ_TRY(decoder.read(txn, key));
    if (row) out.push_back(TargetRow{std::move(key), std::move(*row)});
  }
  return out;
}

Result<Targets, SqlError> key_list(txn::WriteTxn& txn, const path::KeyList& p, const StoredRowDecoder& decoder) {
  WriteScanSource source(txn);
  Targets out;
  for (std::vector<uint8_t>& key : DZ_TRY(key_list_row_keys(source, p))) {
    auto row = DZ_TRY(decoder.read(txn, key));
    if (row) out.push_back(TargetRow{std::move(key), std::move(*row)});
  }
  return out;
}

// The rows under the prefix, within its bounds on the next key column.
Result<Targets, SqlError> pk_prefix(txn::WriteTxn& txn, const TableSchema& table, const path::PkPrefix& p,
                                    const StoredRowDecoder& decoder) {
  Targets out;
  const KeyStretch stretch(table, p);
  DZ_TRY((txn.table_scan_from<SqlError>(table.name, stretch.start(),
                                        [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
                                          switch (DZ_TRY(stretch.locate(key))) {
                                            case ScanRangePosition::Above: return false;
                                            case ScanRangePosition::Below: return true;
                                            case ScanRangePosition::Inside: break;
                                          }
                                          Row row = DZ_TRY(decoder.decode(key, value));
                                          out.push_back(TargetRow{std::vector<uint8_t>(key.begin(), key.end()),
                                                                  std::move(row)});
                                          return true;
                                        })));
  return out;
}

Result<Targets, SqlError> pk_range(txn::WriteTxn& txn, const TableSchema& table, const path::PkRange& p,
                                   const StoredRowDecoder& decoder) {
  Targets out;
  DZ_TRY((txn.table_scan_from<SqlError>(table.name, p.start_key,
                                        [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
                                          const Value first = DZ_TRY(decode_key_value(key)).value;
                                          switch (check_bounds(first, p.bounds)) {
                                            case BoundStep::Stop: return false;
                                            case BoundStep::Skip: return true;
                                            case BoundStep::Keep: break;
                                          }
                                          Row row = DZ_TRY(decoder.decode(key, value));
                                          out.push_back(TargetRow{std::vector<uint8_t>(key.begin(), key.end()),
                                                                  std::move(row)});
                                          return true;
                                        })));
  return out;
}

Result<Targets, SqlError> index_scan(txn::WriteTxn& txn, const TableSchema& table, const path::IndexScan& p,
                                     const StoredRowDecoder& decoder) {
  const IndexDef* index = table.find_index(p.index_name);
  const size_t k = index != nullptr ? index->keys.size() : p.key_positions.size();
  // A non-unique entry's key goes on with the row key, which the bounds may
  // name when the prefix covers every key column: checked per entry, the
  // walk ends at the bound instead of at the prefix's last entry.
  const size_t range_columns = k + (p.unique ? 0 : table.primary_key.size());
  const std::vector<uint8_t> seek = encode_scan_bounds(p.eq_prefix_key, p.bounds).value_or(p.eq_prefix_key);
  std::vector<std::vector<uint8_t>> row_keys;
  DZ_TRY((txn.table_scan_from<SqlError>(
      p.tree_name, seek, [&](txn::ByteView key, txn::ByteView value) -> Result<bool, SqlError> {
        if (!starts_with(key, p.eq_prefix_key)) return false;
        switch (DZ_TRY(scan_row_in_range(key, p.eq_count, p.bounds, range_columns))) {
          case ScanRangePosition::Above: return false;
          case ScanRangePosition::Below: return true;
          case ScanRangePosition::Inside: break;
        }
        row_keys.push_back(DZ_TRY(index_entry_row_key(key, value, p.unique, k)));
        return true;
      })));
  Targets out;
  for (std::vector<uint8_t>& key : row_keys) {
    // An entry whose row is gone is skipped.
    auto row = DZ_TRY(decoder.read(txn, key));
    if (row) out.push_back(TargetRow{std::move(key), std::move(*row)});
  }
  return out;
}

}  // namespace

StoredRowDecoder::StoredRowDecoder(const TableSchema& table, const EvalSession& session,
                                   const TargetColumns& wanted)
    : table_(table), session_(session), plan_(PreparedIndex::make(table, wanted ? *wanted : all_positions(table))) {}

uint64_t target_columns_decoded_for_testing() { return columns_decoded; }

Result<Row, SqlError> StoredRowDecoder::decode(std::span<const uint8_t> key, std::span<const uint8_t> bytes) const {
  Row row;
  // A keyless table's hidden row key is no column.
  if (table_.primary_key.empty()) key = {};
  DZ_TRY(index_key_values_from_row(plan_, key, bytes, row, &session_));
  columns_decoded += plan_.positions.size();
  return row;
}

Result<std::optional<Row>, SqlError> StoredRowDecoder::read(txn::WriteTxn& txn, std::span<const uint8_t> key) const {
  auto bytes = DZ_TRY(txn.table_get(table_.name, key));
  if (!bytes) return std::optional<Row>();
  return std::optional<Row>(DZ_TRY(decode(key, *bytes)));
}

Result<std::vector<TargetRow>, SqlError> collect_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                                  const AccessPath& path,
                                                                  const EvalSession& session,
                                                                  const TargetColumns& wanted) {
  const StoredRowDecoder decoder(table, session, wanted);
  return std::visit(
      [&](const auto& p) -> Result<Targets, SqlError> {
        using P = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<P, path::FullScan>) return full_scan(txn, table, decoder);
        else if constexpr (std::is_same_v<P, path::PkLookup>) return pk_lookup(txn, p, decoder);
        else if constexpr (std::is_same_v<P, path::PkList>) return pk_list(txn, p, decoder);
        else if constexpr (std::is_same_v<P, path::KeyList>) return key_list(txn, p, decoder);
        else if constexpr (std::is_same_v<P, path::PkPrefix>) return pk_prefix(txn, table, p, decoder);
        else if constexpr (std::is_same_v<P, path::PkRange>) return pk_range(txn, table, p, decoder);
        else if constexpr (std::is_same_v<P, path::IndexScan>) return index_scan(txn, table, p, decoder);
        else throw std::logic_error("an inverted-index path reached the collection of UPDATE or DELETE targets");
      },
      path);
}

Result<MutationTargets, SqlError> scan_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                        const Expr* where, const EvalSession& session,
                                                        const TargetColumns& wanted) {
  // An empty tree holds no target: planning a long key list or walking
  // probes over it would only cost time.
  if (DZ_TRY(txn.table_entry_count(table.name)) == 0) return MutationTargets{};
  const AccessPath path = where == nullptr ? AccessPath(path::FullScan{}) : plan_access_path(table, where, false);
  if (where != nullptr && std::holds_alternative<path::FullScan>(path)) {
    if (access_shortcuts().scan_filters) {
      if (const std::optional<ScanFilter> stored = build_scan_filter(*where, table)) {
        // The filter's answer is the WHERE's: the rows it keeps need no
        // second test.
        return MutationTargets{
            DZ_TRY(full_scan(txn, table, StoredRowDecoder(table, session, wanted), EntryPrefilter{nullptr, &*stored})), true};
      }
    }
    if (!table.primary_key.empty()) {
      if (const std::optional<KeyPrefilter> prefilter = KeyPrefilter::build(table, *where)) {
        return MutationTargets{
            DZ_TRY(full_scan(txn, table, StoredRowDecoder(table, session, wanted), EntryPrefilter{&*prefilter, nullptr})),
            false};
      }
    }
  }
  // Probes that are the whole WHERE leave only rows it keeps.
  const auto* pk_list = std::get_if<path::PkList>(&path);
  const auto* key_list = std::get_if<path::KeyList>(&path);
  const bool exact = (pk_list != nullptr && pk_list->exact) || (key_list != nullptr && key_list->exact);
  return MutationTargets{DZ_TRY(collect_mutation_targets(txn, table, path, session, wanted)), exact};
}

Result<std::vector<TargetRow>, SqlError> bounded_mutation_targets(txn::WriteTxn& txn, const TableSchema& table,
                                                                  const Expr& where, const EvalSession& session) {
  std::vector<Expr> plain;
  for (const Expr* conjunct : split_conjuncts(where)) {
    if (!expr_contains_subquery(*conjunct)) plain.push_back(*conjunct);
  }
  const std::optional<Expr> bounds = conjoin(std::move(plain));
  const AccessPath path = bounds ? plan_access_path(table, &*bounds, false) : AccessPath(path::FullScan{});
  if (std::holds_alternative<path::FullScan>(path)) {
    return DZ_TRY(scan_mutation_targets(txn, table, nullptr, session)).rows;
  }
  std::vector<TargetRow> rows = DZ_TRY(collect_mutation_targets(txn, table, path, session));
  // The rows go on in the order the whole read gives them (an index gives
  // its own), which fixes the order of their changes, triggers and
  // RETURNING rows.
  std::ranges::sort(rows, std::ranges::less{}, &TargetRow::key);
  return rows;
}

Result<void, SqlError> lend_target_values(std::vector<TargetRow>& targets,
                                          const std::function<Result<void, SqlError>(std::span<const Row>)>& use) {
  std::vector<Row> values;
  values.reserve(targets.size());
  for (TargetRow& t : targets) values.push_back(std::move(t.row));
  Result<void, SqlError> used = use(values);
  for (size_t i = 0; i < targets.size(); ++i) targets[i].row = std::move(values[i]);
  return used;
}

}  // namespace dz::sql

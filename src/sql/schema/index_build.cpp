#include "sql/schema/index_build.hpp"

#include "sql/encoding/key_codec.hpp"
#include "sql/schema/gin_keys.hpp"
#include "sql/schema/index_keys.hpp"

namespace dz::sql {

namespace {

bool cancelled(const IndexBuildContext& ctx) { return ctx.cancel != nullptr && ctx.cancel->is_cancelled(); }

// Writes B-tree entries in collection order; a key met again under a unique
// index is a violation.
Result<void, SqlError> write_entries(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                     const IndexEntryArena& entries) {
  for (size_t i = 0; i < entries.size(); ++i) {
    if (cancelled(ctx)) return fail(SqlError::interrupted());
    const bool fresh = DZ_TRY(txn.table_insert(tree, entries.key(i), entries.value(i), false));
    if (ctx.index->unique && !fresh) return fail(SqlError::unique_violation(ctx.index->name));
  }
  return {};
}

}  // namespace

void IndexEntryArena::add(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  bounds_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  bounds_.push_back(bytes_.size());
  bytes_.insert(bytes_.end(), value.begin(), value.end());
}

Result<IndexBuildContext, SqlError> build_index(const TableSchema& table, const IndexDef& index,
                                                const CancelFlag* cancel) {
  IndexBuildContext ctx;
  ctx.table = &table;
  ctx.index = &index;
  ctx.cancel = cancel;
  ctx.session.cancel = cancel;
  if (cancelled(ctx)) return fail(SqlError::interrupted());
  if (index.is_inverted()) {
    const ColumnKey* only = index.keys.size() == 1 ? std::get_if<ColumnKey>(&index.keys[0]) : nullptr;
    if (only == nullptr) return fail(SqlError::unsupported("inverted index requires exactly one column key"));
    const DataType& type = table.columns[only->position].data_type;
    switch (index.kind.inverted.kind) {
      case InvertedIndexKind::Kind::Gin:
        if (!type.is(ValueKind::Json) && !type.is(ValueKind::Jsonb)) {
          return fail(SqlError::unsupported("GIN index requires a JSON or JSONB column"));
        }
        break;
      case InvertedIndexKind::Kind::Fts:
        if (!type.is(ValueKind::Text) && !type.is(ValueKind::TsVector)) {
          return fail(SqlError::unsupported("FTS index requires a TEXT or TSVECTOR column, got " + type.display()));
        }
        break;
      case InvertedIndexKind::Kind::Ann:
        if (!type.is(ValueKind::Vector)) {
          return fail(SqlError::unsupported("ANN index requires a VECTOR column, got " + type.display()));
        }
        break;
    }
    if (index.unique) return fail(SqlError::unsupported("UNIQUE not supported on inverted indexes"));
    ctx.inverted_key_column = only->position;
  }
  std::vector<size_t> wanted(table.primary_key.begin(), table.primary_key.end());
  for (const IndexKeyItem& item : index.keys) {
    if (const auto* ck = std::get_if<ColumnKey>(&item)) {
      wanted.push_back(ck->position);
    } else {
      for (size_t p : collect_column_refs_sorted(*std::get<ExpressionKey>(item).expr, table.columns)) {
        wanted.push_back(p);
      }
    }
  }
  sort_unique_positions(wanted);
  if (cancelled(ctx)) return fail(SqlError::interrupted());
  ctx.key_plan = PreparedIndex::make(table, wanted);
  if (index.predicate_expr) {
    const std::vector<size_t> reads = collect_column_refs_sorted(**index.predicate_expr, table.columns);
    if (cancelled(ctx)) return fail(SqlError::interrupted());
    ctx.predicate_plan = PreparedIndex::make(table, reads);
    ctx.key_plan = ctx.key_plan.without_positions(ctx.predicate_plan->positions);
    ctx.column_map = &table.ensure_column_map();
  }
  ctx.row_key_columns.assign(table.primary_key.begin(), table.primary_key.end());
  return ctx;
}

Result<void, SqlError> collect_entry_row_key(const IndexBuildContext& ctx, std::span<const uint8_t> key,
                                             std::span<const Value> row, std::vector<Value>& out) {
  out.clear();
  if (ctx.row_key_columns.empty()) {
    // A table without a primary key: entries point at the hidden row key.
    out.push_back(DZ_TRY(decode_key_value(key)).value);
  } else {
    for (size_t p : ctx.row_key_columns) out.push_back(row[p]);
  }
  return {};
}

Result<void, SqlError> build_index_entries_for_row(const IndexBuildContext& ctx, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> row, std::vector<Value>& scratch,
                                                   std::vector<Value>& scratch_row_key,
                                                   IndexBuildMaterial& material) {
  if (cancelled(ctx)) return fail(SqlError::interrupted());
  if (ctx.predicate_plan) {
    DZ_CHECK(index_key_values_from_row(*ctx.predicate_plan, key, row, scratch, &ctx.session));
    if (!DZ_TRY(eval_index_key_exprs(*ctx.index, scratch, *ctx.column_map, &ctx.session))) return {};
  }
  DZ_CHECK(index_key_values_from_row(ctx.key_plan, key, row, scratch, &ctx.session));
  DZ_CHECK(collect_entry_row_key(ctx, key, scratch, scratch_row_key));
  if (auto* entries = std::get_if<IndexEntryArena>(&material)) {
    std::vector<uint8_t> entry_key;
    DZ_TRY(build_index_key(entry_key, *ctx.index, scratch, scratch_row_key, *ctx.table, &ctx.session));
    entries->add(entry_key, build_index_key_from_values(*ctx.index, scratch, scratch_row_key));
    return {};
  }
  Value& value = scratch[ctx.inverted_key_column];
  if (value.is_null()) return {};
  auto& inverted = std::get<fts::InvertedRows>(material);
  // ANN trees stay empty: their search structure is built elsewhere.
  if (ctx.index->kind.inverted.kind == InvertedIndexKind::Kind::Ann) return {};
  inverted.rows.push_back(fts::RowKeyValue{encode_key(scratch_row_key), std::move(value)});
  value = Value();
  return {};
}

Result<void, SqlError> build_fts_index_for_table(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                 std::string_view tree) {
  std::vector<Value> scratch;
  std::vector<Value> scratch_row_key;
  scratch_row_key.reserve(ctx.row_key_columns.size());
  IndexBuildMaterial material;
  if (ctx.index->is_inverted()) {
    fts::InvertedRows rows;
    const auto& inv = ctx.index->kind.inverted;
    rows.kind = inv.kind == InvertedIndexKind::Kind::Gin ? fts::INVERTED_KIND_GIN : fts::INVERTED_KIND_FTS;
    rows.config = inv.kind == InvertedIndexKind::Kind::Gin ? static_cast<uint8_t>(inv.opclass) : inv.config_id;
    material = std::move(rows);
  }
  std::optional<SqlError> row_error;
  auto scanned = txn.table_scan_from(ctx.table->name, {}, [&](ByteSpan key, ByteSpan row) -> Result<bool, SqlError> {
    auto added = build_index_entries_for_row(ctx, key, row, scratch, scratch_row_key, material);
    if (!added) {
      row_error = std::move(added).error();
      return false;
    }
    return true;
  });
  if (!scanned) return fail(std::move(scanned).error());
  if (row_error) return fail(std::move(*row_error));
  if (cancelled(ctx)) return fail(SqlError::interrupted());
  if (const auto* entries = std::get_if<IndexEntryArena>(&material)) return write_entries(ctx, txn, tree, *entries);
  fts::IndexBuildDef def{ctx.index->name, ctx.index->unique};
  return fts::build_fts_index(def, ctx.cancel, txn, tree, std::get<fts::InvertedRows>(material),
                              &json_gin_keys);
}

}  // namespace dz::sql

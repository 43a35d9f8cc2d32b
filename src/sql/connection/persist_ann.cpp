// Persisting an ANN index and reporting the cached one. The expensive work
// (scan, build, encoding, hashing) runs on a read snapshot before the single
// writer is taken; inside the write transaction the table's definition and
// root stamp are compared with the snapshot's, so a segment never describes
// rows other than the table's.
#include <fmt/format.h>

#include <mutex>

#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/ann/ann_cache.hpp"
#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/connection/catalog_access.hpp"
#include "sql/connection/commit.hpp"
#include "sql/connection/connection.hpp"
#include "sql/connection/statement_kinds.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/schema/table_record.hpp"
#include "sql/write/table_bookkeeping.hpp"
#include "vector/segment.hpp"

namespace dz::sql {

namespace {

std::mutex g_hook_mu;
std::function<void()> g_build_hook;

SqlError invalid(std::string text) { return SqlError::invalid_value(std::move(text)); }

Result<void, SqlError> check_cancel(const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(SqlError::interrupted());
  return {};
}

SqlError segment_error(const vector::AnnSegmentFailure& f) {
  switch (f.kind) {
    case vector::AnnSegmentFailure::Kind::Interrupted: return SqlError::interrupted();
    case vector::AnnSegmentFailure::Kind::OutOfMemory:
      return invalid(fmt::format("ANN segment allocation failed in {}", f.where));
    default: return invalid("ANN segment operation failed: " + f.display());
  }
}

const IndexDef* declared_ann_index(const TableSchema& table, size_t column) {
  for (const IndexDef& index : table.indexes) {
    if (index.kind.kind != IndexKind::Kind::Inverted || index.kind.inverted.kind != InvertedIndexKind::Kind::Ann ||
        index.keys.size() != 1) {
      continue;
    }
    const auto* key = std::get_if<ColumnKey>(&index.keys[0]);
    if (key != nullptr && key->position == column) return &index;
  }
  return nullptr;
}

// Everything built before the write transaction begins.
struct PreparedSegment {
  TableSchema table;
  std::vector<uint8_t> definition;
  TableRootStamp stamp;
  AnnIdentity identity;
  std::shared_ptr<AnnCacheEntry> entry;
  orvex::ZeroizedBytes body;
  std::vector<uint8_t> header;
  AnnSegmentManifest manifest;
};

}  // namespace

void set_persist_ann_build_hook(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  g_build_hook = std::move(hook);
}

Result<AnnSegmentManifest, SqlError> Connection::persist_ann_index(std::string_view table_name,
                                                                   std::string_view column_name) {
  const CancelFlag cancel = db_->cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (in_transaction()) return fail(invalid("persist_ann_index: not allowed inside an explicit transaction"));
  BorrowFlag::Exclusive borrow(borrow_);
  const std::string folded = str_to_ascii_lowercase(table_name);

  PreparedSegment p;
  {
    txn::ReadTxn snapshot = db_->begin_read();
    snapshot.set_cancel_token(cancel);
    DZ_CHECK(load_schema_cached(schema_, *db_, snapshot, cancel));
    if (schema_.legacy_volatile_note) {
      return fail(SqlError::unsupported(legacy_recovery_message(*schema_.legacy_volatile_note)));
    }
    if (schema_.temp_aliases.contains(folded)) return fail(invalid("persist_ann_index: TEMP tables are not persistable"));
    const TableSchema* found = schema_.table(folded);
    if (found == nullptr) return fail(SqlError::table_not_found(folded));
    p.table = found->clone();
    p.definition = DZ_TRY(encode_table_schema(p.table));
    const std::optional<uint16_t> column = p.table.find_column(str_to_ascii_lowercase(column_name));
    if (!column) return fail(SqlError::column_not_found(std::string(column_name)));
    const DataType& type = p.table.columns[*column].data_type;
    if (!type.is(ValueKind::Vector)) return fail(invalid(fmt::format("column `{}` is not VECTOR(N)", column_name)));
    if (p.table.primary_key.size() != 1 || !p.table.columns[p.table.primary_key[0]].data_type.is(ValueKind::Integer)) {
      return fail(invalid("ANN persistence requires a single INTEGER primary key (same rule as the ANN query plan)"));
    }
    const IndexDef* index = declared_ann_index(p.table, *column);
    if (index == nullptr) return fail(invalid(fmt::format("no ANN index declared on `{}`", column_name)));
    p.identity = AnnIdentity{*column, type.dim(), static_cast<uint8_t>(index->kind.inverted.metric),
                             index->ann_filter_cols};
    DZ_CHECK(check_cancel(cancel));
    auto root = snapshot.open_table_root(p.table.name);
    if (!root) return fail(SqlError(std::move(root).error()));
    if (!*root) return fail(invalid("table vanished during ANN persist"));
    p.stamp = TableRootStamp{(*root)->first, (*root)->second};
    ReadScanSource source(snapshot);
    AnnBuildInput input = DZ_TRY(collect_ann_build_rows(source, p.table, p.identity, AnnFingerprint::Compute));
    DZ_CHECK(check_cancel(cancel));
    if (input.rows.empty()) {
      return fail(invalid("nothing to persist: the table has no indexable (non-NULL) vectors"));
    }
    const uint64_t rows = input.rows.row_ids.size();
    auto built = vector::AnnIndex::build(std::move(input.rows), p.identity.filter_columns.size(), p.identity.metric,
                                         p.identity.dim);
    if (!built) return fail(invalid("ANN build failed: " + built.error().display()));
    DZ_CHECK(check_cancel(cancel));
    auto body = vector::encode_ann_segment(*built, &cancel);
    if (!body) return fail(segment_error(body.error()));
    p.body = std::move(*body);
    auto digest = vector::blake3_with_cancel(std::span<const uint8_t>(p.body.data(), p.body.size()), &cancel);
    if (!digest) return fail(segment_error(digest.error()));

    AnnSegmentHeader h;
    h.config_hash = vector::ann_segment_config_hash(orvex::AnnBuildParams::defaults(p.identity.metric));
    h.dim = p.identity.dim;
    h.metric = p.identity.metric;
    h.row_count = rows;
    h.max_row_id = built->max_row_id();
    h.root = p.stamp;
    h.column_position = p.identity.column;
    h.filter_columns.assign(p.identity.filter_columns.begin(), p.identity.filter_columns.end());
    // Codes are dense (0 .. k-1), so placing each key at its code orders the
    // dictionary by code.
    CancelPoll poll(&cancel);
    DZ_CHECK(check_cancel(cancel));
    for (const AnnDictionary& dict : input.dictionaries) {
      AnnSegmentDictionary out;
      out.entries.resize(dict.size());
      for (const auto& [key, code] : dict) {
        if (poll.tick()) return fail(SqlError::interrupted());
        out.entries[code] = {key, code};
      }
      h.dictionaries.push_back(std::move(out));
    }
    DZ_CHECK(check_cancel(cancel));
    h.content_fingerprint = input.content_fingerprint;
    h.segment_b3 = *digest;
    h.chunk_count = ann_segment_chunk_count(p.body.size());
    p.header = encode_ann_segment_header(h);
    p.manifest = AnnSegmentManifest{h.segment_b3, h.content_fingerprint, rows, h.chunk_count, h.dim, h.metric};
    p.entry = std::make_shared<AnnCacheEntry>(AnnCacheEntry{
        std::move(*built), std::move(input.dictionaries),
        AnnIndexSignature::make(static_cast<uint16_t>(p.identity.column), p.identity.filter_columns, p.identity.dim,
                                p.identity.metric, p.table.columns),
        false, {}, std::nullopt, 0, -1});
    p.entry->without_distance->ids = std::move(input.without_distance);
    p.entry->max_row_id = ann_signed_max_row_id(p.entry->index);
  }
  DZ_CHECK(check_cancel(cancel));
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(g_hook_mu);
      hook = g_build_hook;
    }
    if (hook) hook();
  }

  auto began = db_->begin_write();
  if (!began) return fail(SqlError(std::move(began).error()));
  txn::WriteTxn txn = std::move(*began);
  DZ_CHECK(check_cancel(cancel));
  SchemaSnapshot before = schema_.snapshot();
  auto written = [&]() -> Result<uint64_t, SqlError> {
    (void)DZ_TRY(load_schema_for_write(schema_, *db_, txn));
    if (schema_.legacy_volatile_note) {
      return fail(SqlError::unsupported(legacy_recovery_message(*schema_.legacy_volatile_note)));
    }
    const TableSchema* now = schema_.table(folded);
    if (now == nullptr || DZ_TRY(encode_table_schema(*now)) != p.definition) {
      return fail(invalid("table definition changed while the ANN index was being built; retry persistence"));
    }
    auto root = txn.ensure_table(p.table.name);
    if (!root) return fail(SqlError(std::move(root).error()));
    if (!*root) return fail(invalid("table vanished during ANN persist"));
    if (TableRootStamp{(*root)->first, (*root)->second} != p.stamp) {
      return fail(invalid("table changed while the ANN index was being built; retry persistence"));
    }
    DZ_CHECK(check_cancel(cancel));
    const std::string tree = ann_segment_table_name(p.table.name);
    DZ_CHECK(drop_persisted_ann_segment(txn, p.table.name));
    if (auto created = txn.create_table(tree); !created) return fail(SqlError(std::move(created).error()));
    auto put = [&](uint32_t chunk, std::span<const uint8_t> value) -> Result<void, SqlError> {
      const std::array<uint8_t, 4> key = ann_segment_chunk_key(chunk);
      if (auto r = txn.table_insert(tree, key, value); !r) return fail(SqlError(std::move(r).error()));
      return {};
    };
    DZ_CHECK(put(0, p.header));
    const std::span<const uint8_t> body(p.body.data(), p.body.size());
    for (uint32_t i = 1; i <= ann_segment_chunk_count(body.size()); ++i) {
      if (i % 256 == 0) DZ_CHECK(check_cancel(cancel));
      const size_t from = size_t(i - 1) * kAnnSegmentChunkBytes;
      DZ_CHECK(put(i, body.subspan(from, std::min(kAnnSegmentChunkBytes, body.size() - from))));
    }
    DZ_CHECK(check_cancel(cancel));
    return commit_write_txn(std::move(txn), schema_);
  }();
  if (!written) {
    schema_.restore(std::move(before));
    return fail(std::move(written).error());
  }
  p.entry->generation = *written;
  if (schema_.extensions) {
    ann_cache_publish_persisted(*schema_.extensions,
                                ann_cache_key(p.table.name, p.identity.column, p.identity.metric), p.table.name,
                                std::move(p.entry));
  }
  return p.manifest;
}

Result<std::optional<AnnCacheStatus>, SqlError> Connection::ann_cache_status(std::string_view table_name,
                                                                              std::string_view column_name) {
  using Out = std::optional<AnnCacheStatus>;
  BorrowFlag::Shared borrow(borrow_);
  const TableSchema* table = schema_.table(str_to_ascii_lowercase(table_name));
  if (table == nullptr) return fail(SqlError::table_not_found(std::string(table_name)));
  const std::string column = str_to_ascii_lowercase(column_name);
  std::optional<size_t> position;
  for (size_t i = 0; i < table->columns.size() && !position; ++i) {
    if (table->columns[i].name == column) position = i;
  }
  if (!position) return fail(SqlError::column_not_found(std::string(column_name)));
  if (!schema_.extensions) return Out();
  auto locked = schema_.extensions->lock();
  for (const uint8_t metric : {uint8_t{0}, uint8_t{1}, uint8_t{2}}) {
    if (auto entry = locked.get<AnnCacheEntry>(ann_cache_key(table->name, *position, metric))) {
      return Out(AnnCacheStatus{entry->loaded, entry->segment_b3, entry->refusal, entry->generation});
    }
  }
  return Out();
}

}  // namespace dz::sql

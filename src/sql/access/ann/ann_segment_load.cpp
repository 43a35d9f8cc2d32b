// Loading a table's ANN index for a query: the persisted segment when it is
// intact, of this format and geometry, made for exactly this index and the
// table is unchanged since; else a rebuild from a scan. A refused segment is
// never an error to the query; a corrupt one is reported on standard error.
#include <cstdio>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/large_pages.hpp"
#include "sql/access/ann/ann_build_rows.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/access/ann/ann_topk.hpp"
#include "txn/snapshot_value_reader.hpp"
#include "txn/manager.hpp"
#include "vector/segment.hpp"

namespace dz::sql {

namespace {

struct Refusal {
  std::string reason;
  bool corrupt = false;
};

using Loaded = std::variant<std::shared_ptr<AnnCacheEntry>, Refusal>;

Refusal corrupt(std::string reason) { return {std::move(reason), true}; }
Refusal silent(std::string reason) { return {std::move(reason), false}; }

SqlError segment_error_to_sql(const vector::AnnSegmentFailure& f) {
  switch (f.kind) {
    case vector::AnnSegmentFailure::Kind::Interrupted: return SqlError::interrupted();
    case vector::AnnSegmentFailure::Kind::OutOfMemory:
      return SqlError::invalid_value(fmt::format("ANN segment allocation failed in {}", f.where));
    default: return SqlError::invalid_value("ANN segment operation failed: " + f.display());
  }
}

// None: no segment at all.
Result<std::optional<Loaded>, SqlError> try_segment(ReadScanSource& source, const TableSchema& table,
                                                    const AnnIdentity& identity) {
  using Out = std::optional<Loaded>;
  const CancelFlag* cancel = source.cancel();
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  const std::string tree = ann_segment_table_name(table.name);
  auto header_bytes = source.get(tree, ann_segment_chunk_key(0));
  if (!header_bytes) {
    if (header_bytes.error().is(storage::StorageErrorKind::TableNotFound)) return Out();
    return fail(SqlError(std::move(header_bytes).error()));
  }
  if (!*header_bytes) return Out();
  auto decoded = decode_ann_segment_header(**header_bytes);
  if (!decoded) return Out(corrupt("header: " + decoded.error().display()));
  const AnnSegmentHeader& h = *decoded;
  if (cancelled()) return fail(SqlError::interrupted());
  if (h.format_version != kAnnSegmentFormatVersion) {
    return Out(silent(fmt::format("format v{} (this binary reads v{})", h.format_version, kAnnSegmentFormatVersion)));
  }
  if (vector::ann_segment_config_hash(orvex::AnnBuildParams::defaults(identity.metric)) != h.config_hash) {
    return Out(silent("ORVEX config drift (segment built by another geometry)"));
  }
  const std::vector<uint32_t> filters(identity.filter_columns.begin(), identity.filter_columns.end());
  if (h.metric != identity.metric || h.dim != identity.dim || h.column_position != identity.column ||
      h.filter_columns != filters) {
    return Out(silent("index identity mismatch (column/metric/filter set)"));
  }
  auto root = source.txn().open_table_root(table.name);
  if (!root) return fail(SqlError(std::move(root).error()));
  if (!*root || TableRootStamp{(*root)->first, (*root)->second} != h.root) {
    return Out(silent("stale: table root stamp changed since the segment was persisted"));
  }
  if (h.chunk_count == 0) return Out(corrupt("segment has no body chunks"));

  // The claimed chunk count is checked against the stored entries before any
  // room is taken for the body, so a damaged header cannot ask for gigabytes.
  auto stored = source.resolve(tree);
  if (!stored) return fail(SqlError(std::move(stored).error()));
  if (stored->entry_count < uint64_t(h.chunk_count) + 1) {
    for (uint32_t i = 1; i <= h.chunk_count; ++i) {
      auto chunk = source.get(tree, ann_segment_chunk_key(i));
      if (!chunk && chunk.error().is(storage::StorageErrorKind::Interrupted)) return fail(SqlError::interrupted());
      if (!chunk || !*chunk) return Out(corrupt(fmt::format("missing chunk {}", i)));
    }
    return Out(corrupt(fmt::format("missing chunk {}", h.chunk_count)));
  }
  // Room for the whole body at once, and each chunk's pages copied straight
  // to their place in it: a chunk read whole first cost a copy of it, its
  // wipe, and fresh memory for every chunk.
  // Large pages under it: its megabytes are touched once, page by page, and
  // a fault per small page cost about as much as the copy.
  orvex::ZeroizedBytes body;
  body.reserve(uint64_t(h.chunk_count) * kAnnSegmentChunkBytes);
  advise_large_pages(body.data(), body.capacity());
  txn::SnapshotValueReader reader(source.txn());
  for (uint32_t i = 1; i <= h.chunk_count; ++i) {
    if (i % 256 == 0 && cancelled()) return fail(SqlError::interrupted());
    const auto key = ann_segment_chunk_key(i);
    auto chunk = reader.locate(tree, key);
    if (!chunk && chunk.error().is(storage::StorageErrorKind::Interrupted)) return fail(SqlError::interrupted());
    if (!chunk || !*chunk) return Out(corrupt(fmt::format("missing chunk {}", i)));
    const uint64_t len = (*chunk)->size();
    if (len < 1 || len > kAnnSegmentChunkBytes || (i != h.chunk_count && len != kAnnSegmentChunkBytes)) {
      // A chunk that does not read is reported missing before its length.
      auto whole = source.get(tree, key);
      if (!whole && whole.error().is(storage::StorageErrorKind::Interrupted)) return fail(SqlError::interrupted());
      if (!whole || !*whole) return Out(corrupt(fmt::format("missing chunk {}", i)));
      orvex::ZeroizedBytes wiped((std::move(**whole)));
      return Out(corrupt(fmt::format("invalid chunk {} length", i)));
    }
    const size_t at = body.size();
    body.resize(at + len);
    auto read = reader.read_into(**chunk, std::span<uint8_t>(body.data() + at, len));
    if (!read && read.error().is(storage::StorageErrorKind::Interrupted)) return fail(SqlError::interrupted());
    if (!read) return Out(corrupt(fmt::format("missing chunk {}", i)));
  }
  auto digest = vector::blake3_with_cancel(std::span<const uint8_t>(body.data(), body.size()), cancel);
  if (!digest) return fail(segment_error_to_sql(digest.error()));
  if (*digest != h.segment_b3) return Out(corrupt("segment body BLAKE3 mismatch (corrupt)"));
  // The body matched the digest the header records, so it is the encoder's
  // bytes as persisted: its sections' own digests and its point values are
  // not checked a second time.
  auto parts = vector::decode_ann_segment(std::span<const uint8_t>(body.data(), body.size()), cancel,
                                          vector::SegmentBody::Authenticated);
  if (!parts) {
    if (parts.error().kind != vector::AnnSegmentFailure::Kind::Segment) return fail(segment_error_to_sql(parts.error()));
    return Out(corrupt("segment decode: " + parts.error().display()));
  }
  if (cancelled()) return fail(SqlError::interrupted());
  if (parts->point_count != h.row_count || parts->dim != h.dim || parts->metric != h.metric ||
      parts->max_row_id != h.max_row_id) {
    return Out(corrupt("segment body disagrees with header identity"));
  }
  std::vector<uint64_t> cardinalities;
  for (const AnnSegmentDictionary& d : h.dictionaries) cardinalities.push_back(d.entries.size());
  auto valid = vector::validate_attribute_columns(parts->attributes, cardinalities, cancel);
  if (!valid) return fail(segment_error_to_sql(valid.error()));
  if (!*valid) return Out(corrupt("segment attribute codes disagree with header dictionaries"));
  orvex::ZeroizedFloats vectors = std::move(parts->vectors);
  auto index = vector::AnnIndex::from_parts(std::move(*parts), std::move(vectors), vector::SegmentBody::Authenticated);
  if (!index) return Out(corrupt("index assembly: " + index.error().display()));
  if (cancelled()) return fail(SqlError::interrupted());

  std::vector<AnnDictionary> dictionaries(h.dictionaries.size());
  CancelPoll poll(cancel);
  for (size_t d = 0; d < h.dictionaries.size(); ++d) {
    dictionaries[d].reserve(h.dictionaries[d].entries.size());
    for (const auto& [key, code] : h.dictionaries[d].entries) {
      if (poll.tick()) return fail(SqlError::interrupted());
      dictionaries[d].emplace(key, code);
    }
  }
  if (cancelled()) return fail(SqlError::interrupted());
  auto entry = std::make_shared<AnnCacheEntry>(AnnCacheEntry{
      std::move(*index), std::move(dictionaries),
      AnnIndexSignature::make(static_cast<uint16_t>(identity.column), identity.filter_columns, identity.dim,
                              identity.metric, table.columns),
      true,
      h.segment_b3, std::nullopt, source.txn().has_overlay() ? kUnpublishedGeneration : source.txn().generation(),
      -1});
  entry->max_row_id = ann_signed_max_row_id(entry->index);
  return Out(Loaded(std::move(entry)));
}

}  // namespace

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> load_ann_index_from_segment(ReadScanSource& statement_source,
                                                                                    core::ExtensionMap& map,
                                                                                    std::string_view key,
                                                                                    const TableSchema& table,
                                                                                    const AnnIdentity& identity) {
  using Ptr = std::shared_ptr<const AnnCacheEntry>;
  if (statement_source.cancelled()) return fail(SqlError::interrupted());
  // The index serves every later statement on the table, not this one: its
  // load or build reads the segment or every row, which no statement's read
  // budget is sized for, and a budget spent on it would refuse the first
  // statement after an open where the next one answers. It reads through a
  // snapshot of its own at the statement's commit, which carries no budget;
  // when another commit came in between, through the statement's.
  std::optional<txn::ReadTxn> own;
  std::optional<ReadScanSource> own_source;
  txn::ReadTxn& statement_txn = statement_source.txn();
  if (statement_txn.budget() != nullptr && !statement_txn.has_overlay()) {
    txn::ReadTxn fresh = statement_txn.manager().begin_read();
    if (fresh.generation() == statement_txn.generation()) {
      fresh.set_cancel_token(statement_txn.cancel_token());
      own.emplace(std::move(fresh));
      own_source.emplace(*own);
    }
  }
  ReadScanSource& source = own_source ? *own_source : statement_source;
  const uint64_t generation = source.txn().has_overlay() ? kUnpublishedGeneration : source.txn().generation();
  std::optional<Loaded> loaded = DZ_TRY(try_segment(source, table, identity));
  std::shared_ptr<AnnCacheEntry> entry;
  std::optional<std::string> refusal;
  if (loaded && std::holds_alternative<std::shared_ptr<AnnCacheEntry>>(*loaded)) {
    entry = std::move(std::get<std::shared_ptr<AnnCacheEntry>>(*loaded));
  } else if (loaded) {
    Refusal& r = std::get<Refusal>(*loaded);
    if (r.corrupt) {
      std::fputs(fmt::format("vantrel-sql: ANN segment for `{}` REFUSED as corrupt ({}); rebuilding from scan - "
                             "investigate before re-persisting\n",
                             table.name, r.reason)
                     .c_str(),
                 stderr);
    }
    refusal = std::move(r.reason);
  }
  if (!entry) {
    // The build reads every row: a small marked table's rows stay resident
    // for the hits of the queries on this state.
    std::shared_ptr<AnnResidentRows> resident;
    if (!source.txn().has_overlay() && ann_build_keeps_rows(map, table.name)) {
      if (auto root = source.txn().open_table_root(table.name); root && *root) {
        resident = ann_resident_rows_for(map, table.name, AnnTableState{(*root)->first, (*root)->second},
                                         source.txn().generation());
      }
    }
    entry = DZ_TRY(rebuild_ann_index_from_scan(source, table, identity, std::move(refusal), generation, resident.get()));
    if (!entry) return Ptr();
  }
  return ann_cache_publish(map, key, table.name, std::move(entry));
}

}  // namespace dz::sql

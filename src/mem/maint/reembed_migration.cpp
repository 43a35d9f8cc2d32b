#include "mem/maint/reembed_migration.hpp"

#include <limits>
#include <map>

#include <fmt/format.h>

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_keys.hpp"
#include "mem/maint/reembed_mark.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {
namespace {

using sql::Value;
using sql::ValueKind;

// New vectors are wiped with the page.
struct PageVectors {
  std::vector<Embedding> vectors;
  ~PageVectors() {
    for (Embedding& v : vectors) std::fill(v.begin(), v.end(), 0.0f);
  }
};

using PageKeys = std::map<int64_t, storage::WrappedKey>;

// The live wrapped keys of the page's atoms, read in the page's transaction.
Result<PageKeys, MemoryError> read_page_keys(core::DatabaseHandle& db, sql::Connection& conn, std::string_view table,
                                             int64_t region_id, std::span<const int64_t> ids) {
  const Value params[] = {Value::integer(region_id)};
  sql::QueryResult rows = DZ_TRY(query(
      conn, fmt::format("SELECT id, key_slot, key_gen FROM {} WHERE region_id = $1 AND id IN ({})", table, join_ids(ids)),
      params));
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 1, 2));
  PageKeys out;
  for (size_t i = 0; i < rows.rows.size(); ++i)
    if (keys[i].live) out.emplace(DZ_TRY(value_as_i64(rows.rows[i][0])), keys[i].wrapped_key);
  return out;
}

Result<std::vector<uint8_t>, MemoryError> reseal(const ReembedContext& ctx, const PageKeys& keys,
                                                 const ReembedItem& item, std::span<const float> vector,
                                                 const storage::WrappedKey& wrapped) {
  (void)keys;
  if (!item.payload)
    return fail(MemoryError::invalid_data(fmt::format("sealed atom {} is missing its opened payload", item.id)));
  return seal_atom_blob(*ctx.wrap_key, wrapped, item.id, vector, item.text, *item.payload);
}

Result<void, MemoryError> write_in_place(ReembedContext& ctx, const PageKeys& keys, const ReembedItem& item,
                                         std::span<const float> vector) {
  if (!ctx.wrap_key) {
    const Value params[] = {Value::vector(vector), Value::integer(item.id)};
    DZ_TRY(execute_params(ctx.conn, "UPDATE " + ctx.source_table + " SET embedding = $1 WHERE id = $2", params));
    return {};
  }
  auto key = keys.find(item.id);
  if (key == keys.end()) return {};
  std::vector<uint8_t> sealed = DZ_TRY(reseal(ctx, keys, item, vector, key->second));
  const Value params[] = {Value::blob(sealed), Value::integer(item.id)};
  DZ_TRY(execute_params(ctx.conn, "UPDATE " + ctx.source_table + " SET sealed = $1 WHERE id = $2", params));
  return {};
}

Result<void, MemoryError> move_to_target(ReembedContext& ctx, const PageKeys& keys, const ReembedItem& item,
                                         std::span<const float> vector) {
  const bool sealed = ctx.wrap_key != nullptr;
  const Value id[] = {Value::integer(item.id)};
  sql::QueryResult source = DZ_TRY(query(
      ctx.conn,
      fmt::format("SELECT {} FROM {} WHERE id = $1",
                  sealed ? "region_id, kind, key_slot, key_gen, score, confidence, access_count, immutable, "
                           "created_at, accessed_at, expires_at"
                         : "region_id, kind, payload, text_content, score, confidence, access_count, immutable, "
                           "created_at, accessed_at, expires_at",
                  ctx.source_table),
      id));
  // Gone meanwhile: nothing to move.
  if (source.rows.empty()) return {};
  std::vector<Value> params{Value::integer(item.id)};
  const sql::Row& cells = source.rows[0];
  std::vector<uint8_t> blob;
  if (sealed) {
    auto key = keys.find(item.id);
    if (key == keys.end()) return {};
    blob = DZ_TRY(reseal(ctx, keys, item, vector, key->second));
    params.push_back(cells[0]);
    params.push_back(cells[1]);
    params.push_back(Value::blob(blob));
    for (size_t i = 2; i < cells.size(); ++i) params.push_back(cells[i]);
  } else {
    params.push_back(cells[0]);
    params.push_back(cells[1]);
    params.push_back(Value::vector(vector));
    for (size_t i = 2; i < cells.size(); ++i) params.push_back(cells[i]);
  }
  DZ_TRY(execute_params(
      ctx.conn,
      fmt::format("INSERT INTO {} (id, region_id, kind, {}, score, confidence, access_count, immutable, created_at, "
                  "accessed_at, expires_at) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9,$10,$11,$12,$13)",
                  ctx.target_table, sealed ? "sealed, key_slot, key_gen" : "embedding, payload, text_content"),
      params));
  DZ_TRY(execute_params(ctx.conn, "DELETE FROM " + ctx.source_table + " WHERE id = $1", id));
  return {};
}

// After the embedder returned: the region, its key and the mark must be as
// the run left them, then the answer is looked at.
Result<void, MemoryError> recheck_after_embed(ReembedContext& ctx, const EmbedError* failure,
                                              const std::vector<Embedding>& vectors, size_t item_count) {
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(ctx.conn, ctx.name));
  if (!row) return fail(MemoryError::region_not_found(ctx.name));
  if (row->id != ctx.row.id || row->embedding_dim != ctx.row.embedding_dim ||
      row->embedding_metric != ctx.row.embedding_metric || row->model_id != ctx.row.model_id ||
      row->encrypted != ctx.row.encrypted || row->rsk_slot != ctx.row.rsk_slot || row->rsk_gen != ctx.row.rsk_gen)
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' changed while its re-embedder was running; retry reembed_region", ctx.name)));
  if (ctx.row.encrypted) DZ_TRY(region_key_is_live(*ctx.engine.database(), ctx.name, *row));
  std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(ctx.conn, ctx.row.id));
  if (!mark || !reembed_marks_equal(*mark, ctx.expected))
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' advanced while its re-embedder was running; retry reembed_region", ctx.name)));
  if (failure) {
    if (failure->kind == EmbedError::Kind::Interrupted) return fail(MemoryError::interrupted());
    return fail(MemoryError::embedding(failure->message));
  }
  if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  if (vectors.size() != item_count)
    return fail(MemoryError::invalid_data(
        fmt::format("embedder returned {} vectors for {} atoms", vectors.size(), item_count)));
  for (const Embedding& v : vectors) DZ_CHECK(check_embedding_finite(ctx.name, ctx.to_dim, v, "re-embedded"));
  return {};
}

Result<void, MemoryError> write_page(ReembedContext& ctx, const ReembedPage& page, const PageVectors& vectors,
                                     const ReembedMark& mark) {
  return in_transaction(ctx.conn, [&](sql::Connection&) -> Result<void, MemoryError> {
    PageKeys keys;
    if (ctx.wrap_key) {
      std::vector<int64_t> ids;
      for (const ReembedItem& item : page.items) ids.push_back(item.id);
      keys = DZ_TRY(read_page_keys(*ctx.engine.database(), ctx.conn, ctx.source_table, ctx.row.id, ids));
      ctx.engine.memory_shared()->sealed_write_counter.fetch_add(1);
    }
    for (size_t i = 0; i < page.items.size(); ++i) {
      if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (ctx.tables_differ()) {
        DZ_CHECK(move_to_target(ctx, keys, page.items[i], vectors.vectors[i]));
      } else {
        DZ_CHECK(write_in_place(ctx, keys, page.items[i], vectors.vectors[i]));
      }
    }
    if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    DZ_CHECK(write_reembed_mark(ctx.conn, ctx.row.id, mark));
    if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return {};
  });
}

}  // namespace

ReembedItem::~ReembedItem() {
  scrub_text(text);
  if (payload) scrub_text(*payload);
}

Result<ReembedPage, MemoryError> read_reembed_page(core::DatabaseHandle& db, sql::Connection& conn,
                                                   std::string_view table, int64_t region_id,
                                                   const storage::Key32* wrap_key, int64_t cursor,
                                                   const CancelFlag& cancel) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const Value params[] = {Value::integer(region_id), Value::integer(cursor)};
  sql::QueryResult rows = DZ_TRY(query(
      conn,
      fmt::format("SELECT {} FROM {} WHERE region_id = $1 AND id > $2 ORDER BY id LIMIT {}",
                  wrap_key ? "id, sealed, key_slot, key_gen" : "id, text_content", table, kReembedPageRows),
      params));
  ReembedPage page;
  page.more = !rows.rows.empty();
  page.cursor = cursor;
  std::vector<KeyRead> keys;
  if (wrap_key) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 2, 3));
  }
  for (size_t i = 0; i < rows.rows.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const sql::Row& row = rows.rows[i];
    page.cursor = DZ_TRY(value_as_i64(row[0]));
    if (!wrap_key) {
      if (row[1].is(ValueKind::Text) && !row[1].as_text().empty()) {
        ReembedItem item;
        item.text = std::string(row[1].as_text());
        item.id = page.cursor;
        page.items.push_back(std::move(item));
      } else {
        ++page.textless;
      }
      continue;
    }
    if (!keys[i].live) continue;
    if (!row[1].is(ValueKind::Blob))
      return fail(MemoryError::invalid_data(fmt::format("expected blob, got {}", value_debug(row[1]))));
    SealedContent opened = DZ_TRY(open_sealed_atom(*wrap_key, keys[i].wrapped_key, page.cursor, row[1].as_bytes()));
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    if (opened.text.empty()) {
      ++page.textless;
      continue;
    }
    ReembedItem item;
    item.text = opened.text;
    item.payload = DZ_TRY(payload_to_text(opened.payload));
    item.id = page.cursor;
    page.items.push_back(std::move(item));
  }
  return page;
}

Result<uint64_t, MemoryError> count_textless_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                   std::string_view table, int64_t region_id,
                                                   const storage::Key32* wrap_key, const CancelFlag& cancel) {
  int64_t cursor = std::numeric_limits<int64_t>::min();
  uint64_t textless = 0;
  for (;;) {
    ReembedPage page = DZ_TRY(read_reembed_page(db, conn, table, region_id, wrap_key, cursor, cancel));
    if (!page.more) return textless;
    textless += page.textless;
    cursor = page.cursor;
  }
}

Result<void, MemoryError> reembed_region_core(ReembedContext& ctx) {
  core::DatabaseHandle& db = *ctx.engine.database();
  int64_t cursor = ctx.start;
  for (;;) {
    if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
    ReembedPage page =
        DZ_TRY(read_reembed_page(db, ctx.conn, ctx.source_table, ctx.row.id, ctx.wrap_key.get(), cursor, ctx.cancel));
    if (!page.more) {
      if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
      if (ctx.wrap_key) DZ_CHECK(invalidate_sealed_ann_segment(db, ctx.conn, ctx.row.id, ctx.source_table, *ctx.guard));
      return {};
    }
    cursor = page.cursor;
    if (page.items.empty()) continue;
    std::vector<int64_t> ids;
    std::vector<std::string_view> texts;
    for (const ReembedItem& item : page.items) {
      if (item.id < 0)
        return fail(MemoryError::invalid_data(fmt::format("atom id {} cannot name an atom key", item.id)));
      ids.push_back(item.id);
      texts.push_back(item.text);
    }
    std::optional<core::AtomPinGuard> pins;
    if (ctx.wrap_key) pins.emplace(db.pin_atoms(ids));

    ctx.guard.reset();
    Result<std::vector<Embedding>, EmbedError> answer = ctx.embedder.embed_with_cancel(texts, ctx.cancel);
    ctx.guard.emplace(ctx.engine.database());
    PageVectors vectors;
    if (answer) vectors.vectors = std::move(*answer);
    DZ_CHECK(recheck_after_embed(ctx, answer ? nullptr : &answer.error(), vectors.vectors, page.items.size()));

    const ReembedMark mark{ctx.model_id, ctx.to_dim, std::string(metric_name(ctx.to_metric)), page.items.back().id,
                           ReembedPhase::Vectors};
    DZ_CHECK(write_page(ctx, page, vectors, mark));
    ctx.atoms_migrated += page.items.size();
    ctx.expected = mark;
    if (ctx.cancel.is_cancelled()) return fail(MemoryError::interrupted());
  }
}

}  // namespace dz::mem

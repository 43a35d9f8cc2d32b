#include "mem/maint/reembed_run.hpp"

#include <fmt/format.h>

#include "mem/maint/cancellation.hpp"

#include "mem/engine/atom_tables.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_checks.hpp"
#include "mem/engine/region_keys.hpp"
#include "mem/maint/reembed_mark.hpp"
#include "mem/maint/reembed_migration.hpp"
#include "mem/maint/reweave.hpp"

namespace dz::mem {
namespace {

struct Target {
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
  std::string model_id;
  std::string metric_name() const { return std::string(mem::metric_name(metric)); }
};

// Steps 7 to 10: mark, migrate, switch the row. Returns the repair mark the
// row now carries. Requires: engine lock held through `guard`.
Result<ReembedMark, MemoryError> migrate(MemoryEngine& engine, sql::Connection& conn, std::optional<EngineLockGuard>& guard,
                                         const std::string& name, const RegionRow& row, const Target& target,
                                         const Embedder& embedder, const CancelFlag& cancel, bool resuming,
                                         int64_t start, ReembedReport& report) {
  core::DatabaseHandle& db = *engine.database();
  const std::string source = atom_table_name(row.embedding_dim, row.embedding_metric, row.encrypted);
  const std::string destination = atom_table_name(target.dim, target.metric, row.encrypted);
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  if (source != destination) {
    DZ_CHECK(in_transaction(conn, [&](sql::Connection& c) {
      return ensure_atom_table(c, target.dim, target.metric, row.encrypted);
    }));
  }
  std::shared_ptr<const storage::Key32> wrap_key;
  if (row.encrypted) wrap_key = DZ_TRY(region_key_state(db, name, row)).atom_wrap_key;

  const std::optional<std::string> prior = DZ_TRY(read_region_metadata(conn, row.id));
  const ReembedMark written{target.model_id, target.dim, target.metric_name(), start, ReembedPhase::Vectors};
  DZ_CHECK(write_reembed_mark(conn, row.id, written));
  core::RegionPin pin = db.pin_region(static_cast<uint64_t>(row.id));

  auto textless = count_textless_atoms(db, conn, source, row.id, wrap_key.get(), cancel);
  if ((!textless || *textless != 0) && !resuming) {
    if (auto restored = restore_region_metadata(conn, row.id, prior); !restored) return fail(std::move(restored).error());
  }
  if (!textless) return fail(std::move(textless).error());
  if (*textless != 0)
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' has {} atom(s) stored with a vector but no text, so no new vector can be computed for them; "
        "re-embedding would leave them on the old model's vectors while reporting the region converted",
        name, *textless)));

  ReembedContext ctx{engine,     conn,   row,   name,          wrap_key, source, destination, embedder,
                     target.dim, target.metric, target.model_id, cancel, start, written, guard, 0};
  auto migrated = reembed_region_core(ctx);
  report.atoms_migrated = ctx.atoms_migrated;
  if (!migrated) {
    if (!resuming && ctx.atoms_migrated == 0) {
      if (auto restored = restore_metadata_if_marked(conn, row.id, written, prior); !restored)
        return fail(std::move(restored).error());
    }
    return fail(std::move(migrated).error());
  }
  DZ_CHECK(finish_reembed(conn, row.id, target.model_id, target.metric_name(), target.dim, 0));
  for (core::DeferredObject& object : db.notify_region_observers(static_cast<uint64_t>(row.id)))
    guard->defer(std::move(object));
  return ReembedMark{target.model_id, target.dim, target.metric_name(), 0, ReembedPhase::Repair};
}

// Steps 11 and 12: attach, rebuild the plaintext index, re-weave, unmark.
Result<void, MemoryError> repair(MemoryEngine& engine, const std::string& name, std::shared_ptr<Embedder> embedder,
                                 const ReembedMark& expected, const CancelFlag& cancel, ReembedReport& report) {
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  DZ_TRY(engine.attach_existing_region(name, embedder, cancel, true));
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  if (!region.encrypted()) {
    EngineConnection conn = DZ_TRY(engine.connect());
    // The build is a write transaction: under the writer mutex, atom and
    // edge writers wait for it instead of failing on its transaction.
    std::unique_lock write_lock(engine.database()->memory_write_lock());
    auto persisted = conn->persist_ann_index(region.atom_table, "embedding");
    write_lock.unlock();
    if (persisted) {
      report.ann_rebuilt = true;
    } else {
      MemoryError error(std::move(persisted).error());
      // Only a cancellation stops the run; a failed index build leaves the
      // region usable through scans.
      if (error.is_interrupted()) return fail(std::move(error));
    }
  }
  EngineLockGuard guard = engine.lock_engine();
  std::unique_lock write_lock = guard.lock_memory_write();
  EngineConnection conn = DZ_TRY(engine.connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  if (!row) return fail(MemoryError::region_not_found(name));
  std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(*conn, row->id));
  if (!mark) return {};
  if (!reembed_marks_equal(*mark, expected))
    return fail(MemoryError::invalid_data(
        fmt::format("region '{}' changed its re-embed repair while this retry was waiting", name)));
  ReweaveCounts counts = DZ_TRY(reweave_similarity_edges(engine, name, cancel, guard));
  report.similarity_edges_rewoven = counts.rewoven;
  report.similarity_edges_cleared = counts.cleared;
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  DZ_CHECK(remove_reembed_mark(*conn, row->id));
  return {};
}

}  // namespace

static Result<ReembedReport, MemoryError> reembed_region_unsettled(MemoryEngine& engine, std::string_view region_in,
                                                  std::shared_ptr<Embedder> embedder) {
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(region_in);
  Target target;
  target.dim = DZ_TRY(check_embedder_dim(embedder->dim()));
  target.metric = embedder->metric();
  target.model_id = DZ_TRY(validate_model_id(embedder->model_id()));
  ReembedReport report;
  report.model_id = target.model_id;

  std::optional<ReembedMark> expected;
  {
    std::optional<EngineLockGuard> guard;
    guard.emplace(engine.database());
    EngineConnection conn = DZ_TRY(engine.connect());
    std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
    if (!row) return fail(MemoryError::region_not_found(name));
    if (db.region_in_use(static_cast<uint64_t>(row->id)))
      return fail(MemoryError::storage(storage::StorageError::region_in_use(static_cast<uint64_t>(row->id))));
    std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(*conn, row->id));
    if (mark)
      DZ_CHECK(check_repair_mark(*mark, row->model_id, row->embedding_dim, row->embedding_metric, row->id));
    const bool same_target = row->embedding_dim == target.dim && row->embedding_metric == target.metric &&
                             row->model_id == target.model_id;
    if (same_target) {
      if (!mark) return report;
      if (mark->phase == ReembedPhase::Vectors)
        return fail(MemoryError::invalid_data(fmt::format(
            "memory region {} has a vectors-phase re-embed mark but already records its target provenance", row->id)));
      expected = *mark;
    } else {
      bool resuming = false;
      int64_t start = 0;
      if (mark && mark->phase == ReembedPhase::Vectors) {
        if (mark->to_model != target.model_id || mark->to_dim != target.dim ||
            mark->to_metric != target.metric_name())
          return fail(MemoryError::invalid_data(fmt::format(
              "region '{}' is part-way through a re-embed to model '{}' ({} dim, {}); finish that one before "
              "starting another",
              name, mark->to_model, mark->to_dim, mark->to_metric)));
        resuming = true;
        start = mark->done_through;
      }
      expected = DZ_TRY(
          migrate(engine, *conn, guard, name, *row, target, *embedder, cancel, resuming, start, report));
    }
  }
  DZ_CHECK(repair(engine, name, std::move(embedder), *expected, cancel, report));
  return report;
}


Result<ReembedReport, MemoryError> reembed_region(MemoryEngine& engine, std::string_view region,
                                                  std::shared_ptr<Embedder> embedder) {
  return settled(reembed_region_unsettled(engine, region, std::move(embedder)));
}

}  // namespace dz::mem

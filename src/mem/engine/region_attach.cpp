// Binding an existing region to an embedder in this engine: the region
// outlives the process that created it, and every new engine must attach
// it before remembering into it or recalling from it.
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_binding.hpp"
#include "mem/engine/region_checks.hpp"
#include "mem/engine/region_keys.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"

namespace dz::mem {

Result<int64_t, MemoryError> MemoryEngine::attach_existing_region(std::string_view name_in,
                                                                  std::shared_ptr<Embedder> embedder,
                                                                  const CancelFlag& cancel, bool resume) {
  const std::string name = ascii_lowercase(name_in);
  const uint16_t dim = DZ_TRY(check_embedder_dim(embedder->dim()));
  const EmbeddingMetric metric = embedder->metric();
  std::string model = DZ_TRY(validate_model_id(embedder->model_id()));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());

  EngineLockGuard guard(db_);
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  EngineConnection conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  if (!row) {
    guard.defer(shared_->detach_attached_region(name, std::nullopt));
    return fail(MemoryError::region_not_found(name));
  }
  if (std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(*conn, row->id))) {
    if (!resume) return fail(stopped_during_reembed(name, mark->to_model));
    DZ_CHECK(check_repair_mark(*mark, row->model_id, row->embedding_dim, row->embedding_metric, row->id));
    if (mark->phase != ReembedPhase::Repair) return fail(stopped_during_reembed(name, mark->to_model));
  }
  if (row->encrypted && !db_->region_keys())
    return fail(MemoryError::storage(storage::StorageErrorKind::RegionKeysDisabled));

  BindingCheck binding = DZ_TRY(check_attached_binding(*shared_, name, *row, dim, metric, model, row->encrypted));
  if (binding.state == BindingState::Stale) guard.defer(shared_->detach_attached_region(name, std::nullopt));
  if (binding.state == BindingState::Attached) {
    if (row->encrypted) {
      if (auto live = region_key_is_live(*db_, name, *row); !live) {
        guard.defer(shared_->detach_attached_region(name, row->id));
        return fail(std::move(live).error());
      }
    }
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return binding.region_id;
  }

  DZ_CHECK(check_stored_region(*row, name, dim, metric, model, row->encrypted));
  RegionKeyState keys;
  if (row->encrypted) keys = DZ_TRY(region_key_state(*db_, name, *row));
  const std::string table = atom_table_name(dim, metric, row->encrypted);
  // A recall's candidate pool (thousands of rows) reads most rows of a
  // small plaintext table: its index build leaves them resident.
  if (!row->encrypted) sql::mark_ann_build_keeps_rows(*db_->extensions(), table);
  const int64_t max_atom_id = DZ_TRY(region_max_atom_id(*conn, table, row->id, cancel));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  guard.defer(shared_->bind(name, make_attachment(std::move(embedder), std::move(model), row->id, dim, metric,
                                                  max_atom_id, std::move(keys))));
  return row->id;
}

}  // namespace dz::mem

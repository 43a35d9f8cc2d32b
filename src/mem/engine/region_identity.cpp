// A region's identity (name, model id, dimension, metric, encryption) for
// callers that only describe a region.
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_keys.hpp"
#include "mem/limits/read_limits.hpp"

namespace dz::mem {

Result<std::optional<RegionIdentity>, MemoryError> MemoryEngine::region(std::string_view name_in) {
  CancelFlag cancel = db_->cancel_token();
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  const std::string name = ascii_lowercase(name_in);
  EngineLockGuard guard(db_);
  // Given back to the engine's idle connections, not closed: a closed one
  // costs the next operation a connection and its statements compiled afresh.
  EngineConnection conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  if (!row) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    return std::optional<RegionIdentity>();
  }
  if (row->encrypted) DZ_TRY(region_key_is_live(*db_, name, *row));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  // Descriptions are charged like listings, on the rows-read stack.
  DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, name.size()));
  DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, row->model_id.size()));
  return std::optional<RegionIdentity>(
      RegionIdentity{name, row->model_id, row->embedding_dim, row->embedding_metric, row->encrypted});
}

}  // namespace dz::mem

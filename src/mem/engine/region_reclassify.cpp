// Correcting a region's recorded model id when its vectors are right and
// only the label is wrong; the vectors are untouched.
#include <array>

#include <fmt/format.h>

#include "mem/engine/memory_engine.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/engine/region_checks.hpp"

namespace dz::mem {

Result<bool, MemoryError> MemoryEngine::reclassify_region(std::string_view name_in, std::string_view model_id) {
  const std::string name = ascii_lowercase(name_in);
  const std::string model = DZ_TRY(validate_model_id(model_id));
  EngineLockGuard guard(db_);
  if (db_->cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  EngineConnection conn = DZ_TRY(connect());
  std::optional<RegionRow> row = DZ_TRY(fetch_region_row(*conn, name));
  if (!row) return fail(MemoryError::region_not_found(name));
  if (db_->region_in_use(static_cast<uint64_t>(row->id)))
    return fail(MemoryError::storage(storage::StorageError::region_in_use(static_cast<uint64_t>(row->id))));
  if (std::optional<ReembedMark> mark = DZ_TRY(read_reembed_state(*conn, row->id)))
    return fail(MemoryError::invalid_data(fmt::format(
        "region '{}' is part-way through a re-embed to '{}'; finish or resume that with reembed_region before "
        "relabelling it",
        name, mark->to_model)));
  std::array<sql::Value, 2> params{sql::Value::text(model), sql::Value::integer(row->id)};
  DZ_TRY(execute_params(*conn, "UPDATE memory_regions SET model_id = $1 WHERE id = $2", params));
  const bool changed = model != row->model_id;
  if (changed)
    for (auto& object : db_->notify_region_observers(static_cast<uint64_t>(row->id))) guard.defer(std::move(object));
  return changed;
}

}  // namespace dz::mem

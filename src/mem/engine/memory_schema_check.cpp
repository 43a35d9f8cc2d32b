#include "mem/engine/memory_schema_check.hpp"

#include <array>
#include <string_view>

#include <fmt/format.h>

#include "sql/connection/connection.hpp"

namespace dz::mem {

Result<void, MemoryError> check_memory_schema(const std::shared_ptr<core::DatabaseHandle>& db) {
  if (db->cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  {
    auto conn = sql::Connection::open(db);
    if (!conn) return fail(MemoryError(std::move(conn).error()));
    const sql::TableSchema* regions = (*conn)->schema().table("memory_regions");
    if (!regions) return fail(MemoryError::invalid_data("memory schema is not present"));
    static constexpr std::array<std::string_view, 9> kRequired = {
        "id", "name", "embedding_dim", "embedding_metric", "model_id", "encrypted", "rsk_slot", "rsk_gen", "metadata"};
    for (std::string_view column : kRequired) {
      bool found = false;
      for (const auto& c : regions->columns) found = found || c.name == column;
      if (!found)
        return fail(MemoryError::invalid_data(
            fmt::format("incompatible memory schema: memory_regions lacks '{}'", column)));
    }
  }
  if (db->cancel_token().is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace dz::mem

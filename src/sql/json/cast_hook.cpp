#include "sql/json/cast_hook.hpp"

#include <atomic>

namespace dz::sql {

namespace {
std::atomic<JsonCastFn> g_cast{nullptr};
}  // namespace

void install_json_cast(JsonCastFn cast) { g_cast.store(cast, std::memory_order_release); }

Result<Value, SqlError> json_cast_value(const Value& value, const DataType& target) {
  JsonCastFn cast = g_cast.load(std::memory_order_acquire);
  if (cast == nullptr) return fail(SqlError::unsupported("cast to " + target.display()));
  return cast(value, target);
}

}  // namespace dz::sql

#include "sql/schema/gin_keys.hpp"

#include "sql/json/gin.hpp"

namespace dz::sql {

Result<std::vector<fts::Bytes>, SqlError> json_gin_keys(const Value& value, uint8_t opclass, const CancelFlag* cancel) {
  const std::vector<GinKey> keys = DZ_TRY(gin_json_keys(value, static_cast<GinOpclass>(opclass), cancel));
  std::vector<fts::Bytes> out;
  out.reserve(keys.size());
  for (const GinKey& k : keys) out.emplace_back(k.begin(), k.end());
  return out;
}

}  // namespace dz::sql

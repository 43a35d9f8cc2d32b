#include "sql/types/value_hash.hpp"

#include <xxhash.h>

namespace dz::sql {

void ValueHasher::write_bytes(const void* data, size_t len) { write_u64(XXH3_64bits(data, len)); }

uint64_t Value::hash64() const {
  ValueHasher h;
  hash(h);
  return h.finish();
}

}  // namespace dz::sql

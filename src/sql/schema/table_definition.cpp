#include "sql/schema/table_definition.hpp"

#include <algorithm>
#include <vector>

#include "sql/schema/table_record.hpp"

namespace dz::sql {

namespace {

// The record as the current format writes it.
Result<std::vector<uint8_t>, SqlError> written_again(std::span<const uint8_t> record) {
  return encode_table_schema(DZ_TRY(decode_table_schema(record)));
}

}  // namespace

Result<bool, SqlError> same_table_definition(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  if (std::ranges::equal(a, b)) return true;
  const std::vector<uint8_t> first = DZ_TRY(written_again(a));
  const std::vector<uint8_t> second = DZ_TRY(written_again(b));
  return first == second;
}

}  // namespace dz::sql

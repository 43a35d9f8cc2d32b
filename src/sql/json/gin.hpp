// Keys of inverted (GIN) indexes over JSON and JSONB columns. The key bytes
// are stored in the index, so they are part of the file format.
//
// jsonb_ops: 0x01 key (every member), 0x02 key 0x00 scalar-text (members with
// a scalar value), 0x03 scalar-text (scalar array elements).
// jsonb_path_ops: one 4-byte little-endian hash per scalar leaf, mixing the
// member names on the way to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/types/gin_opclass.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// A key is a byte string; std::string compares bytes as unsigned, so sorting
// gives ascending byte order.
using GinKey = std::string;

uint64_t gin_hash64(std::string_view bytes);
inline uint32_t gin_hash32(std::string_view bytes) { return static_cast<uint32_t>(gin_hash64(bytes)); }

// The sorted, duplicate-free key set of a JSON or JSONB value; none for NULL.
Result<std::vector<GinKey>, SqlError> gin_json_keys(const Value& v, GinOpclass opclass, const CancelFlag* flag);

// Append the keys of one document, unsorted.
Result<void, SqlError> gin_keys_ops(const json::JsonValue& node, std::vector<GinKey>& keys, CancelProbe& probe);
Result<void, SqlError> gin_keys_path_ops(const json::JsonValue& node, uint32_t path_hash, std::vector<GinKey>& keys,
                                         CancelProbe& probe);

// The text a scalar contributes to jsonb_ops keys; nothing for containers.
Result<std::optional<std::string>, SqlError> gin_scalar_text(const json::JsonValue& v, const CancelFlag* flag);

// The leaf hash of a scalar for jsonb_path_ops.
uint32_t gin_leaf_hash(const json::JsonValue& scalar);

}  // namespace dz::sql

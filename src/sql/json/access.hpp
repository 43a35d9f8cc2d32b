// Field and element access: `->`, `->>`, `#>` and `#>>`, and the lookups
// behind them. On JSONB, `->` and `->>` walk the encoded bytes; everything
// else works on a parsed document. A missing key, an index out of range or a
// step into a scalar gives nothing (NULL), never an error.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/json/path_arg.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// The encoded element at `index` of a top-level JSONB array (negative from the
// end); nothing when the document is not an array or the index is outside.
Result<std::optional<Bytes>, SqlError> jsonb_array_element(Bytes doc, int64_t index);
Result<std::optional<Bytes>, SqlError> jsonb_array_element_cancellable(Bytes doc, int64_t index, CancelProbe& probe);

// The encoded value of the first member with this key of a top-level JSONB
// object; nothing when the document is not an object or has no such key.
Result<std::optional<Bytes>, SqlError> jsonb_object_field(Bytes doc, std::string_view key);
Result<std::optional<Bytes>, SqlError> jsonb_object_field_cancellable(Bytes doc, std::string_view key,
                                                                      CancelProbe& probe);

// A TEXT key selects an object member, an INTEGER key an array element;
// anything else selects nothing.
Result<const JsonValue*, SqlError> json_get_by_value_ref(const JsonValue& node, const Value& key, CancelProbe& probe);
std::optional<JsonValue> json_get_by_value(const JsonValue& node, const Value& key);

// Follows a path leniently: on an array a key step is read as an index.
Result<const JsonValue*, SqlError> json_get_path(const JsonValue& node, const JsonPathSteps& steps, CancelProbe& probe);
std::optional<JsonValue> json_get_path_cloned(const JsonValue& node, const JsonPathSteps& steps);

// Follows a path strictly: key steps match only object members, index steps
// only array elements.
JsonValue* json_lookup_path_ref(JsonValue& node, std::span<const JsonPathStep> steps);

// The array position of index `k` (negative from the end), if inside.
std::optional<size_t> json_array_position(int64_t k, size_t length);

// A found node as a JSON (compact text) or JSONB value.
Result<Value, SqlError> json_value_from_tree(const JsonValue& node, const DataType& target, CancelProbe& probe);

// The TEXT of a found node for `->>` and `#>>`: NULL for JSON null, a
// string's characters, the text of other scalars, compact text of containers.
Result<Value, SqlError> json_node_text(const JsonValue& node, CancelProbe& probe);
Result<Value, SqlError> jsonb_slice_text(Bytes slice, CancelProbe& probe);

// `->` (as_text false) and `->>` (as_text true).
Result<Value, SqlError> json_get_op(const Value& doc, const Value& key, bool as_text, const CancelFlag* flag);
// `#>` (as_text false) and `#>>` (as_text true).
Result<Value, SqlError> json_get_path_op(const Value& doc, const Value& path, bool as_text, const CancelFlag* flag);

}  // namespace dz::sql

// Containment (`@>`, `<@`) and key existence (`?`, `?|`, `?&`). Two JSONB
// operands are compared on their encoded bytes, where integer and real, and
// true and false, are distinct types; parsed documents compare numbers by
// their text.
#pragma once

#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

// Header plus payload length of the value that starts `bytes`.
Result<uint64_t, SqlError> jsonb_value_size(Bytes bytes);

// Whether JSONB `a` contains JSONB `b`.
Result<bool, SqlError> jsonb_contains(Bytes a, Bytes b);
Result<bool, SqlError> jsonb_contains_cancellable(Bytes a, Bytes b, CancelProbe& probe);

// Whether document `a` contains document `b`.
bool json_contains_tree(const JsonValue& a, const JsonValue& b);
Result<bool, SqlError> json_contains_tree_cancellable(const JsonValue& a, const JsonValue& b, CancelProbe& probe);

// `@>` of two JSON or JSONB values: whether `container` contains `contained`
// (`<@` is the same with the operands swapped). A BOOLEAN value.
Result<Value, SqlError> json_contains_op(const Value& container, const Value& contained, const CancelFlag* flag);

// `?`, `?|` and `?&` (and the JSON(B)_HAS_KEY family): BOOLEAN values.
Result<Value, SqlError> jsonb_has_key(const Value& doc, const Value& key, const CancelFlag* flag);
Result<Value, SqlError> jsonb_has_any_key(const Value& doc, const Value& keys, const CancelFlag* flag);
Result<Value, SqlError> jsonb_has_all_keys(const Value& doc, const Value& keys, const CancelFlag* flag);

// A key list: a TEXT is one key, a JSON or JSONB array of strings many.
Result<std::vector<std::string>, SqlError> json_key_list_arg(const Value& keys, CancelProbe& probe);

// The text of a path operand: TEXT, or a JSON value's stored text unchanged;
// anything else fails TypeMismatch, expected "TEXT path".
Result<std::string, SqlError> text_path_arg(const Value& path, CancelProbe& probe);
Result<std::string, SqlError> json_path_arg_text(const Value& path);

}  // namespace dz::sql

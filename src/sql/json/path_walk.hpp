// Running a path over a stored JSONB document without decoding all of it:
// the path's leading member steps (`.key`) and constant subscripts (`[n]`)
// from `$` are walked on the encoded bytes, and only the value they reach is
// decoded; the rest of the path runs on it with that value as `$`. Only lax
// paths whose remaining steps never read `$`, a variable or keyvalue() ids
// are walked, so the result is the one the whole document gives.
#pragma once

#include <optional>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "jsonpath/ast.hpp"
#include "sql/json/cancel_probe.hpp"
#include "sql/json/jsonb.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

// What the walk of a path's leading steps over JSONB bytes gave.
struct WalkedPath {
  // A step found no value (a missing key, an index past the end): the
  // path yields no item.
  bool nothing = false;
  // Every step of the path was walked; `reached` is the one item.
  bool complete = false;
  Bytes reached;
  // The rest of the path, from `$` standing for `reached` (incomplete walks).
  std::optional<jsonpath::JsonPath> rest;
};

// None when the path cannot be walked (strict mode, a predicate at the top,
// no leading member or subscript step, or a later step that reads `$`, a
// variable or keyvalue()).
Result<std::optional<WalkedPath>, SqlError> walk_jsonb_path(Bytes doc, const jsonpath::JsonPath& path,
                                                            CancelProbe& probe);

}  // namespace dz::sql

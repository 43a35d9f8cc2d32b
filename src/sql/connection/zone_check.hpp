// Whether a persisted definition (a generated column, an index's expression
// key or partial-index predicate) evaluates JSON paths under the session
// time zone: SET TIME ZONE refuses to change the zone while one does, since
// stored values and index entries were computed under the old one.
#pragma once

#include <optional>
#include <string>

#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

bool expr_uses_session_json_path(const Expr& e);

// The first such definition in the table map's order, described as
// 'generated column "t.g"', 'expression key of index "i" on table "t"' or
// 'predicate of partial index "i" on table "t"'; none when there is none.
std::optional<std::string> session_zone_dependent_definition(const Schema& schema);

}  // namespace dz::sql

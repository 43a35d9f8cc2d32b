// Path text -> path tree, with the semantic checks run on the result.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.hpp"
#include "jsonpath/ast.hpp"
#include "jsonpath/error.hpp"

namespace dz::jsonpath {

// Deepest nesting a path may have; see the parser for what counts.
inline constexpr uint32_t kMaxPathNesting = 256;

struct ParseStats {
  uint64_t rule_calls = 0;  // rule bodies entered (memoised results excluded)
};

Result<JsonPath, JsonPathParseError> parse_json_path(std::string_view text, ParseStats* stats = nullptr);

// The semantic checks: the message of the first violation, or empty.
std::string jsonpath_check_semantics(const PathExpr& e, bool current_allowed, bool last_allowed);
std::string jsonpath_check_predicate_semantics(const PathPredicate& p, bool current_allowed, bool last_allowed);

// True when evaluating the tree can depend on the session time zone.
bool jsonpath_expr_needs_timezone(const PathExpr& e);
bool jsonpath_pred_needs_timezone(const PathPredicate& p);

}  // namespace dz::jsonpath

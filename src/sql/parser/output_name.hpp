// The default name of a result column: what a SELECT item, a RETURNING item
// or a view column is called when no alias is written.
#pragma once

#include <string>
#include <string_view>

#include "sql/parser/statement.hpp"

namespace dz::sql {

std::string expr_output_name(const Expr& e);

// The symbol an operator shows in output names ("+", "<>", "@@_tz").
std::string_view binary_operator_symbol(BinaryOperator op);

}  // namespace dz::sql

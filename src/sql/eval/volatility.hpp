// Finds calls of functions that read the clock or a random source in an
// expression, a query or a statement.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sql/parser/statement.hpp"

namespace dz::sql {

// Upper-case name and argument count; DATE, TIME and DATETIME excluded.
bool is_volatile_function(std::string_view upper_name, size_t arg_count);
// Adds DATE, TIME and DATETIME without argument or with a TEXT literal
// reading now.
bool is_volatile_call(std::string_view upper_name, std::span<const Expr> args);

// Each walk fills `found` (when empty) with the first volatile call's name
// as the node holds it.
void find_volatile_call(const Expr& e, std::optional<std::string>& found);
void find_volatile_call(const SelectStmt& s, std::optional<std::string>& found);
void find_volatile_call(const SelectQuery& q, std::optional<std::string>& found);
void find_volatile_call(const SelectBody& b, std::optional<std::string>& found);
void find_volatile_call(const Statement& s, std::optional<std::string>& found);

}  // namespace dz::sql

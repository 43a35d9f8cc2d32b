// The text of one SQL value as the shell shows it: in the cells of the box,
// table, csv and line modes, and as a JSON value in json mode.
#pragma once

#include <string>
#include <string_view>

#include "json/json_value.hpp"
#include "sql/types/value.hpp"

namespace dz::cli {

std::string cell_text(const sql::Value& v, std::string_view null_value);

// Quoted with doubled quotes when the field holds a comma, a double quote,
// a line feed or a carriage return; otherwise unchanged.
std::string csv_field(std::string_view field);

json::JsonValue json_cell_value(const sql::Value& v);

}  // namespace dz::cli

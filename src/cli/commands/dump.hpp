// `.dump`: the database (tables with their rows, indexes, views,
// materialized views, triggers), or one table with its indexes and
// triggers, as SQL text that recreates it, and the rendering of every value
// kind as a literal of the SQL dialect.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "cli/startup/writer.hpp"
#include "sql/connection/connection.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"

namespace dz::cli {

// The table's definition: the stored name exactly (a quoted name keeps its
// capitals), else the name as typed folded to lower case.
const sql::TableSchema* find_table_schema(const sql::Connection& conn, std::string_view name);

// True when every table was dumped; the first write error otherwise.
Result<bool, std::string> cmd_dump(sql::Connection& conn, std::optional<std::string_view> table, Writer& out);

std::vector<std::string> render_sql_literals(std::span<const sql::Value> values);
std::string render_sql_literal(const sql::Value& v);

// A name as the dump writes it: double-quoted (inner quotes doubled) unless
// it is a lower-case word of [a-z_][a-z0-9_]* that is not a keyword.
std::string quote_identifier(std::string_view name);

// "CREATE TABLE {} (\n  col TYPE [COLLATE ..] [NOT NULL] [CHECK (..)]
// [GENERATED ALWAYS AS (..) STORED|VIRTUAL] [DEFAULT ..],\n  PRIMARY KEY (..),
// UNIQUE (..), CHECK (..), FOREIGN KEY (..) ..\n)[ STRICT];": the table as
// SQL that makes it again.
std::string create_table_text(const sql::TableSchema& t, std::string_view name, bool quote);
// The names of the index's key parts that are plain column references.
std::vector<std::string> index_column_names(const sql::TableSchema& t, const sql::IndexDef& idx, bool quote);

}  // namespace dz::cli

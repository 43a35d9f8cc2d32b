// The nine system tables' constructors, in registration order, and the
// name-ordered walk over the table map that four of them share.
#pragma once

#include <memory>
#include <vector>

#include "sql/system/system_table.hpp"

namespace dz::sql::system {

std::shared_ptr<SystemTable> make_pg_timezone_names();
std::shared_ptr<SystemTable> make_pg_timezone_abbrevs();
std::shared_ptr<SystemTable> make_information_schema_tables();
std::shared_ptr<SystemTable> make_information_schema_columns();
std::shared_ptr<SystemTable> make_information_schema_key_column_usage();
std::shared_ptr<SystemTable> make_information_schema_table_constraints();
std::shared_ptr<SystemTable> make_information_schema_triggers();
std::shared_ptr<SystemTable> make_vantrel_triggers_status();
std::shared_ptr<SystemTable> make_pg_matviews();

// The table definitions ordered by name bytes, after the entry poll and the
// poll once they are collected.
Result<std::vector<const TableSchema*>, SqlError> tables_by_name(const Schema& schema, const CancelFlag* cancel);

}  // namespace dz::sql::system

// The small steps that DDL statements share: records in the catalog trees,
// whole trees, the marks a changed table leaves on the transaction, and the
// foreign keys that point at a table.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sql/ddl/ddl_scope.hpp"

namespace dz::sql::ddl {

// The bytes of a text, for tree keys.
inline ByteSpan text_bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Writes `record` under `key` into the catalog tree, creating the tree when
// the database has none yet.
Result<void, SqlError> put_catalog_record(DdlScope& scope, std::string_view tree, std::string_view key,
                                          std::span<const uint8_t> record);
// Removes the entry (absent is fine; so is a missing tree).
Result<void, SqlError> delete_catalog_record(DdlScope& scope, std::string_view tree, std::string_view key);

// Stores the table's record and registers the definition in the Schema.
Result<void, SqlError> store_and_register(DdlScope& scope, TableSchema table);

// Drops the named tree when it exists.
Result<void, SqlError> drop_tree_if_present(DdlScope& scope, std::string_view tree);

// A statement changed the table's rows or definition: its persisted ANN
// segment no longer describes it, and the commit must treat the table as
// rewritten rather than appended to.
Result<void, SqlError> note_table_rewritten(DdlScope& scope, std::string_view table);

// The tables other than `parent` holding a foreign key whose parent is it,
// with that key, in name order of the children.
std::vector<std::pair<const TableSchema*, const ForeignKeyConstraint*>> referencing_children(const Schema& schema,
                                                                                            const TableSchema& parent);

// Whether the table's tree holds no entry.
Result<bool, SqlError> table_is_empty(DdlScope& scope, std::string_view table);

}  // namespace dz::sql::ddl

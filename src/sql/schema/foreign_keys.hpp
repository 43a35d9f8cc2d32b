// Foreign keys name their parent and the parent's columns by name; every
// user resolves them against the current definitions. A parent-side unique
// index (or the binary primary key) must back the referenced columns, and a
// child-side index over the child columns lets parent changes find their
// children. The Schema's notes record what is still missing.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

class Schema;

struct ResolvedForeignKey {
  std::vector<uint16_t> positions;    // in the parent, in key order
  std::vector<Collation> collations;  // effective collation of each
};

Result<ResolvedForeignKey, SqlError> resolve_fk_columns(const TableSchema& parent, const ForeignKeyConstraint& fk);
// The parent's backing index; null when the binary primary key backs it.
Result<const IndexDef*, SqlError> find_unique_index_for_columns(const TableSchema& parent,
                                                                const ResolvedForeignKey& resolved);
Result<ResolvedForeignKey, SqlError> resolve_foreign_key(const TableSchema& parent, const ForeignKeyConstraint& fk);

// A B-tree index without predicate whose keys are exactly the plain columns
// `positions`, each under `collations[k]` where that is not Binary.
bool is_plain_equality_index(const IndexDef& index, std::span<const uint16_t> positions,
                             std::span<const Collation> collations);

// The parent a foreign key of `child` names: the child itself when the name
// matches its own byte for byte, else the Schema's lookup.
const TableSchema* foreign_key_parent(const Schema& schema, const TableSchema& child, const ForeignKeyConstraint& fk);

// Whether the foreign key needs a child-side index: its parent exists, its
// columns resolve, the parent backs them, and no index of the child serves
// it. Keys that cannot be resolved are left to fail where they are used.
bool foreign_key_needs_child_index(const Schema& schema, const TableSchema& child, const ForeignKeyConstraint& fk);

const TableSchema* first_table_missing_pk_index(const Schema& schema);

// The message naming the first stored generated column, expression key or
// partial-index predicate that calls a volatile function, if any.
std::optional<std::string> first_volatile_expression(const Schema& schema);

// ALTER TABLE ... ADD COLUMN: old rows take the DEFAULT at every read, so it
// must give the same value every time.
Result<void, SqlError> check_added_column_default(const Expr& default_expr);

// A plain B-tree index over columns; with no collations every key is Binary.
IndexDef build_constraint_index_def(std::string name, std::vector<uint16_t> positions,
                                    std::vector<Collation> collations, bool unique,
                                    std::optional<std::string> predicate_sql,
                                    std::optional<Box<Expr>> predicate);

}  // namespace dz::sql

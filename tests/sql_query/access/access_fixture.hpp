// A database in memory for the access-path tests: tables and indexes are
// defined through the catalog's own records, rows and index entries are
// written through a real write transaction, and reads go through a real
// snapshot.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/types/value.hpp"
#include "txn/manager.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql::testing {

Expr parse_expr(std::string_view sql);
// The single SELECT of a text that must parse.
SelectStmt parse_select(std::string_view sql);
Statement parse_statement(std::string_view sql);

ColumnDef column(std::string name, DataType type, bool nullable = true);
ColumnDef with_default(ColumnDef c, std::string sql);
ColumnDef collated(ColumnDef c, Collation collation);
IndexDef btree_index(std::string name, std::vector<uint16_t> positions, bool unique = false);
IndexDef expression_index(std::string name, std::string sql);
IndexDef inverted_index(std::string name, uint16_t position, InvertedIndexKind::Kind kind);
IndexDef partial(IndexDef index, std::string predicate_sql);
TableSchema make_table(std::string name, std::vector<ColumnDef> columns, std::vector<uint16_t> pk,
                       std::vector<IndexDef> indexes = {});
// The definition after ADD COLUMN: rows stored before lack its cell.
TableSchema add_column(const TableSchema& table, ColumnDef column);

class AccessDb {
 public:
  AccessDb();
  txn::TxnManager& manager() { return *manager_; }

  // Creates the table's tree and those of its indexes, writes the rows
  // (one value per column) and fills the indexes (unless told not to).
  void create(const TableSchema& table, const std::vector<Row>& rows, bool with_indexes = true);
  // Adds rows to an existing table without touching its indexes.
  void append_rows(const TableSchema& table, const std::vector<Row>& rows);
  // Creates and fills the trees of the table's indexes.
  void build_indexes(const TableSchema& table);
  txn::ReadTxn read() { return manager_->begin_read(); }

 private:
  std::unique_ptr<txn::TxnManager> manager_;
};

}  // namespace dz::sql::testing

#include "sql/write/table_bookkeeping.hpp"

#include <algorithm>

#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/eval/column_map.hpp"

namespace dz::sql {

void note_table_written(const Schema& schema, std::string_view table) {
  std::string folded = str_to_ascii_lowercase(table);
  schema.appended_tables.erase(folded);
  schema.written_tables.insert(std::move(folded));
}

void note_table_appended(const Schema& schema, std::string_view table, int64_t row_id) {
  std::string folded = str_to_ascii_lowercase(table);
  if (schema.written_tables.contains(folded)) return;
  auto [it, fresh] = schema.appended_tables.try_emplace(std::move(folded), row_id);
  if (!fresh) it->second = std::min(it->second, row_id);
}

Result<void, SqlError> drop_persisted_ann_segment(txn::WriteTxn& txn, std::string_view table) {
  auto dropped = txn.drop_table(ann_segment_table_name(table));
  if (!dropped && !dropped.error().is(storage::StorageErrorKind::TableNotFound)) {
    return fail(SqlError(std::move(dropped).error()));
  }
  return {};
}

}  // namespace dz::sql

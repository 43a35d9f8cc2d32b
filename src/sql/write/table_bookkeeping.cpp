#include "sql/write/table_bookkeeping.hpp"

#include <algorithm>

#include "sql/access/ann/ann_segment_header.hpp"
#include "sql/eval/column_map.hpp"

namespace dz::sql {

namespace {

bool has_before_update_trigger(const Schema& schema, const TableSchema& table) {
  for (const TriggerDef& t : schema.triggers_of_table(table.name)) {
    if (!t.enabled || t.timing != TriggerTiming::Before || t.granularity != TriggerGranularity::ForEachRow) continue;
    for (const TriggerEvent& e : t.events) {
      if (e.kind == TriggerEvent::Kind::Update) return true;
    }
  }
  return false;
}

}  // namespace

void note_table_written(const Schema& schema, std::string_view table) {
  std::string folded = str_to_ascii_lowercase(table);
  schema.appended_tables.erase(folded);
  schema.updated_tables.erase(folded);
  schema.written_tables.insert(std::move(folded));
}

void note_table_updated(const Schema& schema, const TableSchema& table, std::span<const std::string> set_columns) {
  std::string folded = str_to_ascii_lowercase(table.name);
  if (schema.written_tables.contains(folded)) return;
  if (has_before_update_trigger(schema, table)) return note_table_written(schema, table.name);
  std::vector<uint16_t> changed;
  for (const std::string& name : set_columns) {
    const std::optional<uint16_t> c = table.find_column(name);
    if (!c || std::find(table.primary_key.begin(), table.primary_key.end(), *c) != table.primary_key.end()) {
      return note_table_written(schema, table.name);
    }
    changed.push_back(*c);
  }
  for (const ColumnDef& c : table.columns) {
    if (c.generated_kind) changed.push_back(c.position);
  }
  std::vector<uint16_t>& recorded = schema.updated_tables[std::move(folded)];
  recorded.insert(recorded.end(), changed.begin(), changed.end());
  std::sort(recorded.begin(), recorded.end());
  recorded.erase(std::unique(recorded.begin(), recorded.end()), recorded.end());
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

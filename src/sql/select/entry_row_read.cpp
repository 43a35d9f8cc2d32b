#include "sql/select/entry_row_read.hpp"

#include "sql/access/index_scan.hpp"

namespace dz::sql {

Result<std::optional<EntryRow>, SqlError> read_entry_row(std::span<const uint8_t> entry_key, size_t index_parts,
                                                         std::string_view tree, ScanSource& source, txn::Bytes& spill) {
  const size_t parts = DZ_TRY(leading_values_size(entry_key, index_parts));
  const txn::ByteView row_key = entry_key.subspan(parts);
  const std::optional<txn::ByteView> stored = DZ_TRY(source.find(tree, row_key, spill));
  source.add_scanned(1);
  if (!stored) return std::optional<EntryRow>();
  if (source.has_budget()) DZ_CHECK(source.charge(stored->size()));
  return std::optional<EntryRow>(EntryRow{row_key, *stored});
}

}  // namespace dz::sql

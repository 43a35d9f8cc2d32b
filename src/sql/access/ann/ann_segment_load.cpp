// Loading a table's ANN index for a query: the persisted segment when it is
// intact and current, else a rebuild from a scan. A refused segment is never
// an error to the query; a corrupt one is reported on standard error.
#include <cstdio>
#include <utility>

#include "sql/access/ann/ann_topk.hpp"

namespace dz::sql {

Result<std::shared_ptr<const AnnCacheEntry>, SqlError> load_ann_index_from_segment(ReadScanSource& source,
                                                                                    core::ExtensionMap& map,
                                                                                    std::string_view key,
                                                                                    const TableSchema& table,
                                                                                    const AnnIdentity& identity) {
  using Ptr = std::shared_ptr<const AnnCacheEntry>;
  if (source.cancelled()) return fail(SqlError::interrupted());
  std::shared_ptr<AnnCacheEntry> built =
      DZ_TRY(rebuild_ann_index_from_scan(source, table, identity, std::nullopt, source.txn().generation()));
  if (!built) return Ptr();
  return ann_cache_publish(map, key, table.name, std::move(built));
}

}  // namespace dz::sql

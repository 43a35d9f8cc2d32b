// Turning a region's persisted sealed segment into a `SealedRegionCache`.
// Nothing in the segment is trusted until it is proven current: the key
// slot still holds the segment's key, the chunks reassemble, the blob
// authenticates, the plaintext and the index body decode, the configuration
// hash is ours, and a fingerprint recomputed from the rows equals the stored
// one while the live atoms are exactly the segment's points. The same pass
// over the rows unseals each atom once and supplies the index's vectors.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/cancel_flag.hpp"
#include "core/database.hpp"
#include "mem/annseg/annseg_record.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

struct SegmentLoadOutcome {
  enum class Kind : uint8_t { Loaded, Refused, Failed };
  Kind kind = Kind::Failed;
  std::unique_ptr<SealedRegionCache> cache;  // Loaded
  std::string reason;                        // Refused: the segment must not be used
  std::optional<MemoryError> error;          // Failed: the recall fails with it
};

// `state` is the atom table state taken under the holder's write lock;
// `counter` the sealed write counter read when the window began;
// `counts_terms`: the store's texts' words are counted (`term_counts`) while
// the segment's thread still deciphers it, the pool being idle then.
SegmentLoadOutcome load_sealed_segment(const RegionHandle& region, sql::Connection& conn, core::DatabaseHandle& db,
                                       const AnnSegmentRecord& record, const AtomTableState& state,
                                       const SealedWriteCounter& counter, bool counts_terms,
                                       const CancelFlag& cancel);

}  // namespace dz::mem

// The content fingerprint of an encrypted region: a BLAKE3 digest over every
// row of the region in id order (its id and sealed bytes, whether its key is
// live, and for live rows the columns outside the blob that recall reads).
// A persisted sealed segment stores the fingerprint of the rows it was built
// from; a segment whose fingerprint no longer matches the rows is stale.
// The one pass that hashes the rows also hands the live rows to a sink, so
// building or rehydrating an index unseals every row once (all of them
// together, which lets the sink open them on the pool).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

// Versioned: a change of the hashed layout makes every stored segment stale.
inline constexpr std::string_view kSealedFingerprintLabel = "dadidazod sealed-ann fp v01";
static_assert(kSealedFingerprintLabel.size() == 27);

// The ANN index's metric numbering (L2 0, inner product 1, cosine 2).
uint8_t ann_metric_tag(EmbeddingMetric metric);

// What the fingerprint pass knows of a region.
struct SealedRegionRef {
  int64_t region_id = 0;
  std::string_view atom_table;
  uint16_t dim = 0;
  EmbeddingMetric metric = EmbeddingMetric::Cosine;
};

// One live row as the pass hands it over (views valid during the sink call).
struct FingerprintRow {
  int64_t id = 0;
  std::string_view kind;
  std::span<const uint8_t> sealed;
  float score = 0.0f;
  float confidence = 0.0f;
  const storage::WrappedKey* wrapped_key = nullptr;
  int64_t created_at = 0;
  bool immutable = false;
  std::optional<int64_t> expires_at;
};

// Called once with the live rows in id order, up to the first row whose
// cells fail to read (whose error is reported after the sink's own). True:
// every row was taken; false: the sink stopped at one of them.
using FingerprintSink = std::function<Result<bool, MemoryError>(std::span<const FingerprintRow>)>;

struct SealedFingerprint {
  std::array<uint8_t, 32> digest{};
  bool filled = true;  // the sink took every row
};

Result<SealedFingerprint, MemoryError> sealed_segment_fingerprint(sql::Connection& conn, core::DatabaseHandle& db,
                                                                  const SealedRegionRef& region,
                                                                  const CancelFlag* cancel,
                                                                  const FingerprintSink& sink);

}  // namespace dz::mem

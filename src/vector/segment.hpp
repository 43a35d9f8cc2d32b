// The ANN segment body: the frozen, self-checking byte form of an AnnIndex.
// Seven sections, each a tag, a u64 body length, the body and the BLAKE3
// digest of the body; little-endian and unpadded. The body carries no version
// of its own: the storing caller keeps the configuration hash beside it.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "vector/ann.hpp"
#include "vector/orvex/zeroizing.hpp"
#include "vector/segment_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::vector {

struct AnnIndexParts {
  orvex::CsrGraph graph;
  orvex::Sq8Codes sq8;
  orvex::BinaryCodes binary;
  orvex::Partition partition;
  std::vector<uint32_t> medoids;
  std::vector<uint32_t> point_cell;
  std::vector<uint32_t> original_ids;
  std::vector<uint64_t> external_row_ids;
  orvex::AttributeColumns attributes;
  orvex::ZeroizedFloats vectors;
  uint64_t max_row_id = 0;
  uint64_t point_count = 0;
  uint32_t global_medoid = 0;
  uint16_t dim = 0;
  uint8_t metric = 0;
};

using SegmentResult = Result<orvex::ZeroizedBytes, AnnSegmentFailure>;

// Whether decoding copies the stored vectors into the parts. `LeftOut`: the
// caller brings the vectors itself (an encrypted region opens them from its
// rows), so the vector section's shape is checked as always but its values
// are neither copied nor kept (`vectors` stays empty).
enum class SegmentVectors : uint8_t { Read, LeftOut };

// `cancel` may be null. A set flag always wins over a later result.
SegmentResult encode_ann_segment(const AnnIndex& index, const CancelFlag* cancel);
Result<AnnIndexParts, AnnSegmentFailure> decode_ann_segment(std::span<const uint8_t> bytes, const CancelFlag* cancel,
                                                            SegmentBody body = SegmentBody::Unchecked,
                                                            SegmentVectors vectors = SegmentVectors::Read);

// The 32-byte hash of a parameter set, kept beside a stored segment; a stored
// segment whose hash differs was built under another geometry.
std::array<uint8_t, 32> ann_segment_config_hash(const orvex::AnnBuildParams& params);

// BLAKE3 in 64 KiB chunks, polling the flag before each.
Result<std::array<uint8_t, 32>, AnnSegmentFailure> blake3_with_cancel(std::span<const uint8_t> bytes,
                                                                      const CancelFlag* cancel);

// Decoded attribute columns against the callers' dictionary sizes: true
// (valid), false, or Interrupted.
Result<bool, AnnSegmentFailure> validate_attribute_columns(std::span<const std::vector<uint32_t>> columns,
                                                           std::span<const uint64_t> cardinalities,
                                                           const CancelFlag* cancel);

}  // namespace dz::vector

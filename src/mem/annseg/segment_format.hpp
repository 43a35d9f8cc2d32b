// The byte forms of a region's sealed ANN segment. The plaintext (before
// sealing): the content fingerprint (32 bytes), the build configuration hash
// (32), the kind count n (u32, at least 1), n kind entries in code order
// (u32 length, UTF-8 text, u32 code equal to the entry's position), then the
// encoded ANN segment body; little-endian, unpadded, no version field (the
// fingerprint's label carries one). The sealed blob is stored in a named
// table: key 00 00 00 00 holds the chunk count (u32 little-endian), key i
// (u32 big-endian) the i-th chunk of at most 1 MiB.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "vector/orvex/zeroizing.hpp"
#include "vector/segment.hpp"

namespace dz::mem {

inline constexpr size_t kAnnsegChunkSize = 1048576;
inline constexpr uint32_t kAnnsegMaxChunks = 65536;
inline constexpr size_t kSegmentHeaderSize = 68;

// 00 00 00 00, and chunk number i big-endian.
std::array<uint8_t, 4> annseg_count_key();
std::array<uint8_t, 4> annseg_chunk_key(uint32_t i);
// (length + 1048575) / 1048576.
uint64_t annseg_chunk_count(uint64_t blob_length);

// A segment failure as the memory engine reports it: Interrupted, "ANN
// segment allocation failed in {}", or "ANN segment operation failed: {}".
MemoryError ann_segment_error(const vector::AnnSegmentFailure& failure);

// (kind text, code) pairs by ascending code.
void sort_segment_entries(std::vector<std::pair<std::string, uint32_t>>& entries);

// The plaintext, assembled in one buffer reserved at body length + 256.
Result<orvex::ZeroizedBytes, MemoryError> encode_segment_plaintext(
    const std::array<uint8_t, 32>& fingerprint, const std::array<uint8_t, 32>& config_hash,
    const std::map<std::string, uint32_t, std::less<>>& kind_codes, std::span<const uint8_t> body,
    const CancelFlag* cancel);

struct DecodedSegment {
  std::map<std::string, uint32_t, std::less<>> kind_codes;
  std::array<uint8_t, 32> fingerprint{};
  std::array<uint8_t, 32> config_hash{};
  vector::AnnIndexParts parts;
};

// None: the plaintext breaks the format (a plain refusal). Errors are the
// body decoder's, Interrupted included. `body` and `vectors` as for
// decode_ann_segment: Authenticated for a plaintext that passed its seal's
// tag, LeftOut for a load that opens the vectors from the region's rows.
Result<std::optional<DecodedSegment>, vector::AnnSegmentFailure> decode_segment_plaintext(
    std::span<const uint8_t> plaintext, const CancelFlag* cancel,
    vector::SegmentBody body = vector::SegmentBody::Unchecked,
    vector::SegmentVectors vectors = vector::SegmentVectors::Read);

}  // namespace dz::mem

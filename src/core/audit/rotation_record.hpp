// The authenticated record of one rotation: which generations existed, under
// which retention, so that recovery moves files by what was decided rather
// than by the names it happens to find.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "core/audit/chain_mac.hpp"

namespace dz::core::audit {

using RecordTag = std::array<char, 8>;
inline constexpr RecordTag kPreparedTag = {'V', 'T', 'L', 'R', 'O', 'T', '0', '1'};
inline constexpr RecordTag kCommittedTag = {'V', 'T', 'L', 'R', 'O', 'T', 'C', '1'};
inline constexpr uint32_t kRecordVersion = 1;
inline constexpr size_t kRecordFixedSize = 68;  // 36 bytes before the list, 32-byte MAC after
inline constexpr size_t kRecordMaxSize = 16 * 1024 * 1024;
// The largest MAC-covered prefix that still leaves room for the MAC.
inline constexpr size_t kRecordMaxCovered = kRecordMaxSize - 32;

struct RotationRecord {
  uint64_t rotation_id = 0;
  uint64_t time_ns = 0;
  uint32_t retention = 0;
  std::vector<uint32_t> generations;

  bool operator==(const RotationRecord&) const = default;
};

// Serialises and authenticates a record; fails (with the message) when the
// generation list does not fit the format.
std::expected<std::vector<uint8_t>, const char*> encode_rotation_record(const RecordTag& tag,
                                                                        const RotationRecord& record,
                                                                        const AuditKey& key);

// Checks a record's bytes in the fixed order and returns it, or the message
// of the first check that fails.
std::expected<RotationRecord, const char*> decode_rotation_record(std::span<const uint8_t> bytes,
                                                                  const RecordTag& expected_tag,
                                                                  const AuditKey& key);

}  // namespace dz::core::audit

#include "core/audit/rotation_record.hpp"

#include <cstring>
#include <limits>

#include "base/le.hpp"

namespace dz::core::audit {

std::expected<std::vector<uint8_t>, const char*> encode_rotation_record(const RecordTag& tag,
                                                                        const RotationRecord& record,
                                                                        const AuditKey& key) {
  if (record.generations.size() > std::numeric_limits<uint32_t>::max())
    return std::unexpected("audit rotation generation list is too large");
  const size_t covered = 36 + 4 * record.generations.size();
  if (covered > kRecordMaxCovered) return std::unexpected("audit rotation record is too large");
  std::vector<uint8_t> out;
  out.reserve(covered + 32);
  ByteWriter w(out);
  w.bytes(tag.data(), tag.size());
  w.u32(kRecordVersion);
  w.u64(record.rotation_id);
  w.u64(record.time_ns);
  w.u32(record.retention);
  w.u32(static_cast<uint32_t>(record.generations.size()));
  for (uint32_t g : record.generations) w.u32(g);
  const ChainValue mac = audit_hmac(key, out);
  w.bytes(mac);
  return out;
}

std::expected<RotationRecord, const char*> decode_rotation_record(std::span<const uint8_t> b,
                                                                  const RecordTag& expected_tag,
                                                                  const AuditKey& key) {
  if (b.size() < kRecordFixedSize) return std::unexpected("audit rotation record is truncated");
  if (std::memcmp(b.data(), expected_tag.data(), expected_tag.size()) != 0)
    return std::unexpected("audit rotation record has invalid magic");
  if (load_u32(b.data() + 8) != kRecordVersion) return std::unexpected("audit rotation record has unknown version");
  const uint64_t n = load_u32(b.data() + 32);
  if (b.size() != kRecordFixedSize + 4 * n)
    return std::unexpected("audit rotation record has inconsistent generation count");
  const size_t covered = b.size() - 32;
  if (!tag_equals(audit_hmac(key, b.first(covered)), b.subspan(covered)))
    return std::unexpected("audit rotation record authentication failed");
  RotationRecord r;
  r.rotation_id = load_u64(b.data() + 12);
  r.time_ns = load_u64(b.data() + 20);
  r.retention = load_u32(b.data() + 28);
  if (r.retention == 0) return std::unexpected("audit rotation record has zero retention");
  r.generations.reserve(n);
  for (uint64_t i = 0; i < n; ++i) {
    const uint32_t g = load_u32(b.data() + 36 + 4 * i);
    // Each number must be its index: the list starts at 0 and is contiguous.
    // The last possible number cannot be followed, so it never belongs.
    if (g != i || g == std::numeric_limits<uint32_t>::max())
      return std::unexpected("audit rotation record has an invalid generation list");
    r.generations.push_back(g);
  }
  if (r.generations.empty()) return std::unexpected("audit rotation record has an invalid generation list");
  return r;
}

}  // namespace dz::core::audit

#include "core/audit/entry.hpp"

#include <algorithm>
#include <cstring>

#include "base/le.hpp"
#include "core/audit/format.hpp"

namespace dz::core::audit {

using storage::StorageError;

IoResult<size_t> AuditFileReader::read_at(uint64_t offset, std::span<uint8_t> out) {
  // Large reads bypass the window.
  if (out.size() > kWindow / 2) return core::read_at(file_, offset, out);
  const uint64_t window_end = window_start_ + window_.size();
  if (offset < window_start_ || offset + out.size() > window_end) {
    window_.resize(kWindow);
    auto n = core::read_at(file_, offset, window_);
    if (!n) {
      window_.clear();
      return fail(std::move(n).error());
    }
    window_.resize(*n);
    window_start_ = offset;
  }
  const uint64_t avail = window_start_ + window_.size() - offset;
  const size_t n = static_cast<size_t>(std::min<uint64_t>(avail, out.size()));
  std::memcpy(out.data(), window_.data() + (offset - window_start_), n);
  return n;
}

Result<std::optional<AuditEntry>, StorageError> AuditEntry::parse(AuditFileReader& reader, uint64_t offset,
                                                                   uint64_t end) {
  if (offset > end || end - offset < 8) return std::nullopt;
  uint8_t head[8];
  auto got = reader.read_at(offset, head);
  if (!got) return fail(StorageError(std::move(got).error()));
  if (*got < sizeof head) return std::nullopt;
  if (load_u32(head) != kEntryMagic) return std::nullopt;
  const uint32_t length = load_u32(head + 4);
  if (length < kEntryLengthBase || length - kEntryLengthBase > kMaxDetail) return std::nullopt;
  if (uint64_t{length} + 4 > end - offset) return std::nullopt;

  std::vector<uint8_t> rest(length);  // everything after the magic
  got = reader.read_at(offset + 4, rest);
  if (!got) return fail(StorageError(std::move(got).error()));
  if (*got < rest.size()) return std::nullopt;
  const uint16_t type = load_u16(rest.data() + 20);
  if (type < kMinEventType || type > kMaxEventType) return std::nullopt;
  const uint16_t detail_len = load_u16(rest.data() + 22);
  if (length != kEntryLengthBase + detail_len) return std::nullopt;

  AuditEntry e;
  e.time_ns = load_u64(rest.data() + 4);
  e.sequence = load_u64(rest.data() + 12);
  e.event_type = type;
  const size_t covered_len = length - kTagSize;
  std::memcpy(e.tag.data(), rest.data() + covered_len, kTagSize);
  rest.resize(covered_len);
  e.covered = std::move(rest);
  e.next_offset = offset + 4 + length;
  return e;
}

Result<std::optional<uint64_t>, StorageError> find_entry_magic(AuditFileReader& reader, uint64_t from,
                                                               uint64_t end) {
  // Windows overlap by three bytes so that a magic split across two windows
  // is still seen.
  constexpr size_t kChunk = 8192;
  uint8_t buf[kChunk];
  uint8_t magic[4];
  store_u32(magic, kEntryMagic);
  uint64_t pos = from;
  while (pos < end && end - pos >= 4) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunk, end - pos));
    auto got = reader.read_at(pos, std::span<uint8_t>(buf, want));
    if (!got) return fail(StorageError(std::move(got).error()));
    if (*got < 4) return std::nullopt;
    auto* hit = std::search(buf, buf + *got, magic, magic + 4);
    if (hit != buf + *got) return pos + static_cast<uint64_t>(hit - buf);
    if (*got < want) return std::nullopt;
    pos += *got - 3;
  }
  return std::nullopt;
}

}  // namespace dz::core::audit

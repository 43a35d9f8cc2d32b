#include "storage/io/file_header.hpp"

#include <algorithm>
#include <cstring>

#include "base/le.hpp"

namespace dz::storage {

Result<FileHeader, StorageError> FileHeader::decode(std::span<const uint8_t, kHeaderSize> b) {
  uint32_t magic = load_u32(&b[0]);
  if (magic != kFileMagic) return fail(StorageError::invalid_magic(kFileMagic, magic));
  uint32_t version = load_u32(&b[4]);
  if (version != kFileFormatVersion) return fail(StorageError::unsupported_version(version));
  if (load_u32(&b[8]) != kFrameSize || load_u32(&b[12]) != kPageBodySize || load_u16(&b[16]) != 1 ||
      load_u16(&b[18]) != 1) {
    return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
  }
  FileHeader h;
  h.active_slot_byte = b[20];
  h.slot_policy_byte = b[21];
  h.file_id = load_u64(&b[24]);
  for (size_t i = 0; i < 2; ++i) {
    h.slots[i] = CommitSlot::decode(b.subspan(commit_slot_offset(i)).first<kCommitSlotSize>());
  }
  return h;
}

HeaderImage FileHeader::encode() const {
  HeaderImage b{};
  store_u32(&b[0], kFileMagic);
  store_u32(&b[4], kFileFormatVersion);
  store_u32(&b[8], static_cast<uint32_t>(kFrameSize));
  store_u32(&b[12], static_cast<uint32_t>(kPageBodySize));
  store_u16(&b[16], 1);
  store_u16(&b[18], 1);
  b[20] = active_slot_byte;
  b[21] = slot_policy_byte;
  store_u64(&b[24], file_id);
  for (size_t i = 0; i < 2; ++i) {
    SlotImage slot = CommitSlot::encode(slots[i]);
    std::memcpy(&b[commit_slot_offset(i)], slot.data(), slot.size());
  }
  return b;
}

Result<bool, StorageError> FileHeader::mark_sealed_slots_required(PageIo& io,
                                                                  const Key32& mac_key) {
  HeaderImage image;
  DZ_CHECK(io.read_at(0, image));
  FileHeader h = DZ_TRY(decode(image));
  if (h.sealed_slots_required()) return true;
  for (const CommitRecord& r : h.slots)
    if (!CommitSlot::usable(r, mac_key, /*sealed_required=*/true)) return false;
  uint8_t policy = h.slot_policy_byte | kSealedSlotsRequiredBit;
  DZ_CHECK(io.write_at(kSlotPolicyByteOffset, std::span<const uint8_t>(&policy, 1)));
  DZ_CHECK(io.sync());
  return true;
}

Result<void, StorageError> ensure_file_length(PageIo& io, uint64_t offset) {
  uint64_t required = DZ_TRY(page_io_detail::checked_end(offset, kFrameSize));
  uint64_t length = DZ_TRY(io.len());
  if (length >= required) return {};
  constexpr uint64_t MiB = 1048576;
  uint64_t step;
  if (length < 4 * MiB) {
    step = MiB;
  } else if (length < 64 * MiB) {
    step = 4 * MiB;
  } else if (length < 1024 * MiB) {
    step = 16 * MiB;
  } else {
    step = std::max<uint64_t>(16 * MiB, length / 100);
  }
  return io.set_len(std::max(required, length + step));
}

}  // namespace dz::storage

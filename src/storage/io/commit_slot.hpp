// A commit slot: the 240-byte record of one commit inside the file header,
// and its codec. Decoding never fails; a damaged slot shows in its seal
// state, its Merkle scheme and its checksum and MAC checks, so the caller
// can still use the other slot.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "storage/crypto/keys.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

inline constexpr size_t kCommitSlotSize = 240;
inline constexpr size_t kNamedTableEntrySize = 18;
inline constexpr size_t kMaxLegacyNamedTables = 7;
inline constexpr size_t kMaxSealedNamedTables = 6;
inline constexpr uint16_t kSealedSlotMarker = 0x7B3E;
inline constexpr uint64_t kNamedTableFlagBit = uint64_t{1} << 63;
inline constexpr PageId kNoCatalog = 0xFFFFFFFF;

using SlotImage = std::array<uint8_t, kCommitSlotSize>;
using SlotMac = std::array<uint8_t, 16>;
using MerkleDigest = std::array<uint8_t, 28>;

enum class MerkleScheme : uint8_t { None = 0, Blake3 = 1, Unknown = 2 };
enum class SealState : uint8_t { Legacy, Sealed, UnknownFormat };

struct NamedTableEntry {
  uint64_t entry_count = 0;  // bit 63 is a marker the commit sequence defines
  uint32_t name_hash = 0;
  uint32_t root_page = 0;
  uint16_t tree_depth = 0;
  bool operator==(const NamedTableEntry&) const = default;
};

struct CommitRecord {
  std::vector<NamedTableEntry> named_tables;
  uint64_t txn_id = 0;
  uint64_t entry_count = 0;
  Tag32 key_check{};
  uint64_t checksum = 0;
  SlotMac slot_mac{};
  PageId root_page = 0;
  PageId catalog_root = kNoCatalog;
  uint32_t total_pages = 0;
  uint32_t high_water_mark = 0;
  PageId pending_free_head = 0xFFFFFFFF;  // none
  uint32_t page_mac_domain = 1;
  MerkleDigest merkle_root{};
  uint16_t tree_depth = 0;
  MerkleScheme merkle_scheme = MerkleScheme::None;
  SealState seal_state = SealState::Legacy;

  bool operator==(const CommitRecord&) const = default;
};

namespace CommitSlot {

CommitRecord decode(std::span<const uint8_t, kCommitSlotSize> image);
// The canonical image; the checksum written is always computed fresh.
SlotImage encode(const CommitRecord& record);
// The first 16 bytes of HMAC-SHA256 under `mac_key` over the slot label and
// image bytes 0..224.
SlotMac mac(const Key32& mac_key, std::span<const uint8_t, kCommitSlotSize> image);
// Chooses the record's form for writing (sealed with at most 6 named tables,
// else legacy) and fills its MAC and checksum.
void seal(CommitRecord& record, const Key32& mac_key);
bool checksum_ok(const CommitRecord& record);
bool verify_mac(const CommitRecord& record, const Key32& mac_key);
// Whether a commit may be served from this slot: it passes its checksum and
// its MAC and, when the file's policy requires sealed slots, it is sealed.
// Every reader of the header judges slots by this one test.
bool usable(const CommitRecord& record, const Key32& mac_key, bool sealed_required);
// A legacy slot that is intact (known scheme, checksum passes): on a file
// that requires sealed slots, evidence that the header was downgraded. A
// torn or tampered legacy slot is not.
bool downgrade_evidence(const CommitRecord& record);

}  // namespace CommitSlot

// The low 32 bits of XXH64 (seed "tabl") of a table name.
uint32_t named_table_hash(std::string_view name);
// (root page, depth) of the first entry with the name's hash, when either is
// nonzero.
std::optional<std::pair<PageId, uint16_t>> find_named_table_tree(
    std::span<const NamedTableEntry> entries, std::string_view name);
// The entry count (marker bit cleared) of the first entry with the name's hash.
std::optional<uint64_t> find_named_table_entry(std::span<const NamedTableEntry> entries,
                                               std::string_view name);

}  // namespace dz::storage

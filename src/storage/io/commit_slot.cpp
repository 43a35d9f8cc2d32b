#include "storage/io/commit_slot.hpp"

#include <algorithm>
#include <cstring>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "storage/crypto/labels.hpp"

namespace dz::storage {
namespace CommitSlot {
namespace {

constexpr size_t kEntriesOffset = 114;
constexpr size_t kMarkerOffset = 222;
constexpr size_t kMacOffset = 224;
constexpr uint16_t kUnknownSchemeCode = 0xFFFF;

NamedTableEntry read_entry(const uint8_t* p) {
  NamedTableEntry e;
  e.name_hash = load_u32(p);
  e.entry_count = load_u64(p + 4);
  e.root_page = load_u32(p + 12);
  e.tree_depth = load_u16(p + 16);
  return e;
}

void write_entry(uint8_t* p, const NamedTableEntry& e, bool keep_flag) {
  store_u32(p, e.name_hash);
  store_u64(p + 4, keep_flag ? e.entry_count : e.entry_count & ~kNamedTableFlagBit);
  store_u32(p + 12, e.root_page);
  store_u16(p + 16, e.tree_depth);
}

}  // namespace

CommitRecord decode(std::span<const uint8_t, kCommitSlotSize> b) {
  CommitRecord r;
  r.txn_id = load_u64(&b[0]);
  r.root_page = load_u32(&b[8]);
  r.tree_depth = load_u16(&b[12]);
  uint16_t scheme = load_u16(&b[14]);
  r.merkle_scheme = scheme <= 1 ? static_cast<MerkleScheme>(scheme) : MerkleScheme::Unknown;
  r.entry_count = load_u64(&b[16]);
  r.catalog_root = load_u32(&b[24]);
  r.total_pages = load_u32(&b[28]);
  r.high_water_mark = load_u32(&b[32]);
  r.pending_free_head = load_u32(&b[36]);
  r.page_mac_domain = load_u32(&b[40]);
  std::copy_n(&b[44], 32, r.key_check.begin());
  r.checksum = load_u64(&b[76]);
  std::copy_n(&b[84], 28, r.merkle_root.begin());

  size_t n = load_u16(&b[112]);
  uint16_t marker = load_u16(&b[kMarkerOffset]);
  size_t entries;
  if (n > kMaxLegacyNamedTables) {
    r.seal_state = SealState::UnknownFormat;
    entries = kMaxSealedNamedTables;
  } else if (n == kMaxLegacyNamedTables) {
    r.seal_state = SealState::Legacy;  // the seventh entry covers the marker bytes
    entries = n;
  } else if (marker == 0) {
    r.seal_state = SealState::Legacy;
    entries = n;
  } else if (marker == kSealedSlotMarker) {
    r.seal_state = SealState::Sealed;
    entries = n;
    std::copy_n(&b[kMacOffset], 16, r.slot_mac.begin());
  } else {
    r.seal_state = SealState::UnknownFormat;
    entries = n;
  }
  r.named_tables.reserve(entries);
  for (size_t i = 0; i < entries; ++i) {
    r.named_tables.push_back(read_entry(&b[kEntriesOffset + i * kNamedTableEntrySize]));
  }
  return r;
}

SlotImage encode(const CommitRecord& r) {
  SlotImage b{};
  store_u64(&b[0], r.txn_id);
  store_u32(&b[8], r.root_page);
  store_u16(&b[12], r.tree_depth);
  store_u16(&b[14], r.merkle_scheme == MerkleScheme::Unknown
                        ? kUnknownSchemeCode
                        : static_cast<uint16_t>(r.merkle_scheme));
  store_u64(&b[16], r.entry_count);
  store_u32(&b[24], r.catalog_root);
  store_u32(&b[28], r.total_pages);
  store_u32(&b[32], r.high_water_mark);
  store_u32(&b[36], r.pending_free_head);
  store_u32(&b[40], r.page_mac_domain);
  std::memcpy(&b[44], r.key_check.data(), 32);
  store_u64(&b[76], xxh64(b.data(), 76, 0));
  std::memcpy(&b[84], r.merkle_root.data(), 28);

  bool sealed = r.seal_state == SealState::Sealed;
  size_t limit = r.seal_state == SealState::Legacy ? kMaxLegacyNamedTables : kMaxSealedNamedTables;
  size_t n = std::min(r.named_tables.size(), limit);
  store_u16(&b[112], static_cast<uint16_t>(n));
  for (size_t i = 0; i < n; ++i) {
    write_entry(&b[kEntriesOffset + i * kNamedTableEntrySize], r.named_tables[i], sealed);
  }
  if (sealed) {
    store_u16(&b[kMarkerOffset], kSealedSlotMarker);
    std::memcpy(&b[kMacOffset], r.slot_mac.data(), 16);
  }
  return b;
}

SlotMac mac(const Key32& mac_key, std::span<const uint8_t, kCommitSlotSize> image) {
  HmacSha256 h(mac_key.span());
  h.update(labels::kCommitSlotMac.data(), labels::kCommitSlotMac.size());
  h.update(image.data(), kMacOffset);
  Tag32 tag = h.finalize();
  SlotMac out;
  std::copy_n(tag.begin(), 16, out.begin());
  return out;
}

void seal(CommitRecord& r, const Key32& mac_key) {
  if (r.named_tables.size() > kMaxSealedNamedTables) {
    r.seal_state = SealState::Legacy;
    r.slot_mac.fill(0);
  } else {
    r.seal_state = SealState::Sealed;
    r.slot_mac = mac(mac_key, encode(r));
  }
  r.checksum = load_u64(&encode(r)[76]);
}

bool checksum_ok(const CommitRecord& r) {
  if (r.seal_state == SealState::UnknownFormat || r.merkle_scheme == MerkleScheme::Unknown) {
    return false;
  }
  SlotImage image = encode(r);
  return load_u64(&image[76]) == r.checksum;
}

bool verify_mac(const CommitRecord& r, const Key32& mac_key) {
  if (r.seal_state == SealState::UnknownFormat || r.merkle_scheme == MerkleScheme::Unknown) {
    return false;
  }
  if (r.seal_state == SealState::Legacy) return true;
  SlotMac expected = mac(mac_key, encode(r));
  return ct_equal(expected, r.slot_mac);
}

bool usable(const CommitRecord& r, const Key32& mac_key, bool sealed_required) {
  return checksum_ok(r) && verify_mac(r, mac_key) && (!sealed_required || r.seal_state == SealState::Sealed);
}

bool downgrade_evidence(const CommitRecord& r) { return r.seal_state == SealState::Legacy && checksum_ok(r); }

}  // namespace CommitSlot

uint32_t named_table_hash(std::string_view name) {
  return static_cast<uint32_t>(xxh64(name, kXxh64TableSeed));
}

namespace {
const NamedTableEntry* first_with_hash(std::span<const NamedTableEntry> entries,
                                       std::string_view name) {
  uint32_t hash = named_table_hash(name);
  for (const NamedTableEntry& e : entries) {
    if (e.name_hash == hash) return &e;
  }
  return nullptr;
}
}  // namespace

std::optional<std::pair<PageId, uint16_t>> find_named_table_tree(
    std::span<const NamedTableEntry> entries, std::string_view name) {
  const NamedTableEntry* e = first_with_hash(entries, name);
  if (e == nullptr || (e->root_page == 0 && e->tree_depth == 0)) return std::nullopt;
  return std::make_pair(e->root_page, e->tree_depth);
}

std::optional<uint64_t> find_named_table_entry(std::span<const NamedTableEntry> entries,
                                               std::string_view name) {
  const NamedTableEntry* e = first_with_hash(entries, name);
  if (e == nullptr) return std::nullopt;
  return e->entry_count & ~kNamedTableFlagBit;
}

}  // namespace dz::storage

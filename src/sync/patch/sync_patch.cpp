#include "sync/patch/sync_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "base/le.hpp"
#include "sync/protocol/records.hpp"

namespace dz::sync {

const char* entry_kind_text(EntryKind kind) { return kind == EntryKind::Put ? "Put" : "Tombstone"; }

int compare_versions(const CrdtVersion& a, const CrdtVersion& b) {
  if (a.primary != b.primary) return a.primary < b.primary ? -1 : 1;
  if (a.secondary != b.secondary) return a.secondary < b.secondary ? -1 : 1;
  if (a.tiebreak != b.tiebreak) return a.tiebreak < b.tiebreak ? -1 : 1;
  return 0;
}

std::string PatchError::display() const {
  switch (kind_) {
    case Kind::BadMagic: return fmt::format("invalid patch magic: expected {:#010x}, got {:#010x}", a_, b_);
    case Kind::UnsupportedVersion: return fmt::format("unsupported patch version: {}", a_);
    case Kind::Truncated: return fmt::format("patch data truncated: expected at least {} bytes, got {}", a_, b_);
    case Kind::InvalidEntryKind: return fmt::format("invalid entry kind: {}", a_);
    case Kind::UnsupportedFlags: return fmt::format("unsupported patch flags: {:#04x}", a_);
    case Kind::InvalidEntryCount: return fmt::format("invalid patch entry count {}: maximum is {}", a_, b_);
    case Kind::ReserveFailed: return fmt::format("unable to reserve storage for {} patch entries", a_);
    case Kind::InvalidEntry: return fmt::format("invalid patch entry {}: {}", a_, text_);
    case Kind::InvalidCrdtEntry: return fmt::format("invalid CRDT patch entry {}: {}", a_, text_);
    case Kind::TooLarge: return fmt::format("serialized patch is {} bytes, sync payload limit is {}", a_, b_);
    case Kind::LengthOverflow: return fmt::format("patch length arithmetic overflow while reading {}", text_);
    case Kind::TrailingBytes: return fmt::format("patch has {} bytes, but entries end at {}", a_, b_);
  }
  return "invalid patch";
}

namespace {

CrdtVersion read_version(const uint8_t* p) {
  return {static_cast<int64_t>(load_be64(p)), static_cast<int32_t>(load_be32(p + 8)), load_be64(p + 12)};
}

void write_version(uint8_t* p, const CrdtVersion& v) {
  store_be64(p, static_cast<uint64_t>(v.primary));
  store_be32(p + 8, static_cast<uint32_t>(v.secondary));
  store_be64(p + 12, v.tiebreak);
}

Result<void, PatchError> validate_crdt_entry(size_t i, const PatchEntry& e) {
  if (!e.version) return fail(PatchError::invalid_crdt_entry(i, "metadata is missing"));
  if (e.value.size() < kCrdtValueHeaderSize)
    return fail(PatchError::invalid_crdt_entry(
        i, fmt::format("CRDT value too short: expected at least {} bytes, got {}", kCrdtValueHeaderSize,
                       e.value.size())));
  const uint8_t encoded_kind = e.value[0];
  if (encoded_kind >= 2)
    return fail(PatchError::invalid_crdt_entry(i, fmt::format("invalid CRDT entry kind: {}", encoded_kind)));
  if (encoded_kind != static_cast<uint8_t>(e.kind))
    return fail(PatchError::invalid_crdt_entry(
        i, fmt::format("wire kind {} does not match encoded kind {}", entry_kind_text(e.kind),
                       entry_kind_text(static_cast<EntryKind>(encoded_kind)))));
  if (read_version(e.value.data() + 4) != *e.version)
    return fail(PatchError::invalid_crdt_entry(i, "wire metadata does not match encoded metadata"));
  if (e.value[1] != 0 || e.value[2] != 0 || e.value[3] != 0)
    return fail(PatchError::invalid_crdt_entry(i, "encoded padding is not canonical"));
  if (e.kind == EntryKind::Tombstone && e.value.size() != kCrdtValueHeaderSize)
    return fail(PatchError::invalid_crdt_entry(i, "encoded tombstone carries trailing data"));
  return {};
}

}  // namespace

Result<void, PatchError> SyncPatch::validate() const {
  if (entries.size() > kMaxPatchEntries) return fail(PatchError::invalid_entry_count(entries.size(), kMaxPatchEntries));
  for (size_t i = 0; i < entries.size(); ++i) {
    const PatchEntry& e = entries[i];
    if (e.key.size() > kMaxSyncKeySize)
      return fail(PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", e.key.size(), kMaxSyncKeySize)));
    if (e.value.size() > kStoreValueLimit)
      return fail(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, maximum is {}", e.value.size(), kStoreValueLimit)));
    if (e.value.size() > kSyncValueLimit)
      return fail(PatchError::invalid_entry(
          i, fmt::format("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(),
                         kSyncValueLimit)));
    if (!crdt) {
      if (e.version) return fail(PatchError::invalid_entry(i, "non-CRDT patch carries CRDT metadata"));
      if (e.kind == EntryKind::Tombstone && !e.value.empty())
        return fail(PatchError::invalid_entry(i, "physical tombstone carries a value"));
    } else {
      DZ_CHECK(validate_crdt_entry(i, e));
    }
  }
  return {};
}

uint64_t SyncPatch::encoded_length() const {
  constexpr uint64_t kSaturated = std::numeric_limits<uint64_t>::max();
  const uint64_t header = crdt ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize;
  uint64_t length = kPatchHeaderSize;
  for (const PatchEntry& e : entries) {
    const uint64_t add = header + e.key.size() + e.value.size();
    if (length > kSaturated - add) return kSaturated;
    length += add;
  }
  return length;
}

Result<Bytes, PatchError> SyncPatch::encode(size_t capacity) const {
  Bytes out;
  try {
    out.reserve(capacity);
  } catch (const std::bad_alloc&) {
    return fail(PatchError::reserve_failed(entries.size()));
  } catch (const std::length_error&) {
    return fail(PatchError::reserve_failed(entries.size()));
  }
  uint8_t header[kPatchHeaderSize];
  store_u32(header, kPatchMagic);
  header[4] = kPatchVersion;
  header[5] = crdt ? 1 : 0;
  store_be64(header + 6, source_node_id);
  store_u32(header + 14, static_cast<uint32_t>(entries.size()));
  out.insert(out.end(), header, header + kPatchHeaderSize);
  for (const PatchEntry& e : entries) {
    uint8_t h[kCrdtEntryHeaderSize] = {};
    store_u16(h, static_cast<uint16_t>(e.key.size()));
    store_u32(h + 2, static_cast<uint32_t>(e.value.size()));
    h[6] = static_cast<uint8_t>(e.kind);
    if (crdt && e.version) write_version(h + 7, *e.version);
    out.insert(out.end(), h, h + (crdt ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize));
    out.insert(out.end(), e.key.begin(), e.key.end());
    out.insert(out.end(), e.value.begin(), e.value.end());
  }
  return out;
}

Result<SyncPatch, PatchError> SyncPatch::decode(const uint8_t* data, size_t len) {
  if (len > kSyncPayloadLimit) return fail(PatchError::too_large(len, kSyncPayloadLimit));
  if (len < kPatchHeaderSize) return fail(PatchError::truncated(kPatchHeaderSize, len));
  const uint32_t magic = load_u32(data);
  if (magic != kPatchMagic) return fail(PatchError::bad_magic(magic));
  if (data[4] != kPatchVersion) return fail(PatchError::unsupported_version(data[4]));
  if (data[5] > 1) return fail(PatchError::unsupported_flags(data[5]));
  SyncPatch patch;
  patch.crdt = data[5] == 1;
  const size_t h = patch.crdt ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize;
  const uint32_t count = load_u32(data + 14);
  const uint64_t max = std::min<uint64_t>(kMaxPatchEntries, (len - kPatchHeaderSize) / h);
  if (count > max) return fail(PatchError::invalid_entry_count(count, max));
  try {
    patch.entries.reserve(count);
  } catch (const std::bad_alloc&) {
    return fail(PatchError::reserve_failed(count));
  }
  patch.source_node_id = load_be64(data + 6);
  uint64_t o = kPatchHeaderSize;
  for (uint32_t i = 0; i < count; ++i) {
    if (o + h > len) return fail(PatchError::truncated(o + h, len));
    const uint16_t k = load_u16(data + o);
    const uint32_t v = load_u32(data + o + 2);
    const uint8_t kind = data[o + 6];
    if (kind >= 2) return fail(PatchError::invalid_entry_kind(kind));
    if (k > kMaxSyncKeySize)
      return fail(PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", k, kMaxSyncKeySize)));
    if (v > kSyncValueLimit)
      return fail(PatchError::invalid_entry(i, fmt::format("value is {} bytes, sync limit is {}", v, kSyncValueLimit)));
    PatchEntry e;
    e.kind = static_cast<EntryKind>(kind);
    if (patch.crdt) e.version = read_version(data + o + 7);
    const uint64_t key_at = o + h;
    if (key_at + k + v > len) return fail(PatchError::truncated(key_at + k + v, len));
    e.key.assign(data + key_at, data + key_at + k);
    e.value.assign(data + key_at + k, data + key_at + k + v);
    patch.entries.push_back(std::move(e));
    o = key_at + k + v;
  }
  if (o != len) return fail(PatchError::trailing_bytes(len, o));
  DZ_CHECK(patch.validate());
  return patch;
}

SyncPatch SyncPatch::from_diff_entries(std::vector<DiffEntry>&& diff, uint64_t source_node_id) {
  SyncPatch patch;
  patch.source_node_id = source_node_id;
  patch.entries.reserve(diff.size());
  for (DiffEntry& d : diff) {
    PatchEntry e;
    e.key = std::move(d.key);
    if (d.value_type == 2) {
      e.kind = EntryKind::Tombstone;
    } else {
      e.kind = EntryKind::Put;
      e.value = std::move(d.value);
    }
    patch.entries.push_back(std::move(e));
  }
  diff.clear();
  return patch;
}

Bytes encode_crdt_value(const CrdtVersion& version, EntryKind kind, const Bytes& payload) {
  Bytes out(kCrdtValueHeaderSize, 0);
  out[0] = static_cast<uint8_t>(kind);
  write_version(out.data() + 4, version);
  if (kind == EntryKind::Put) out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace dz::sync

#include "sync/patch/sync_patch.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <new>

#include "base/le.hpp"
#include "sync/patch/patch_view.hpp"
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

void write_version(uint8_t* p, const CrdtVersion& v) {
  store_be64(p, static_cast<uint64_t>(v.primary));
  store_be32(p + 8, static_cast<uint32_t>(v.secondary));
  store_be64(p + 12, v.tiebreak);
}

PatchEntryView view_of(const PatchEntry& e) { return {e.version, e.key, e.value, e.kind}; }

}  // namespace

Result<void, PatchError> SyncPatch::validate() const {
  if (entries.size() > kMaxPatchEntries) return fail(PatchError::invalid_entry_count(entries.size(), kMaxPatchEntries));
  for (size_t i = 0; i < entries.size(); ++i) DZ_CHECK(validate_patch_entry(i, view_of(entries[i]), crdt));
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
  const PatchView view = DZ_TRY(PatchView::parse(std::span<const uint8_t>(data, len)));
  SyncPatch patch;
  patch.crdt = view.crdt();
  patch.source_node_id = view.source_node_id();
  try {
    patch.entries.reserve(view.size());
  } catch (const std::bad_alloc&) {
    return fail(PatchError::reserve_failed(view.size()));
  }
  for (const PatchEntryView& e : view)
    patch.entries.push_back({e.version, Bytes(e.key.begin(), e.key.end()), Bytes(e.value.begin(), e.value.end()), e.kind});
  DZ_CHECK(patch.validate());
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

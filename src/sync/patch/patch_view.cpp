#include "sync/patch/patch_view.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/le.hpp"

namespace dz::sync {

namespace {

CrdtVersion read_version(const uint8_t* p) {
  return {static_cast<int64_t>(load_be64(p)), static_cast<int32_t>(load_be32(p + 8)), load_be64(p + 12)};
}

Result<void, PatchError> validate_crdt_entry(size_t i, const PatchEntryView& e) {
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

Result<void, PatchError> validate_patch_entry(size_t i, const PatchEntryView& e, bool crdt) {
  if (e.key.size() > kMaxSyncKeySize)
    return fail(PatchError::invalid_entry(i, fmt::format("key is {} bytes, maximum is {}", e.key.size(), kMaxSyncKeySize)));
  if (e.value.size() > kStoreValueLimit)
    return fail(PatchError::invalid_entry(i, fmt::format("value is {} bytes, maximum is {}", e.value.size(), kStoreValueLimit)));
  if (e.value.size() > kSyncValueLimit)
    return fail(PatchError::invalid_entry(
        i, fmt::format("value is {} bytes, sync limit is {}; streaming sync is required", e.value.size(), kSyncValueLimit)));
  if (crdt) return validate_crdt_entry(i, e);
  if (e.version) return fail(PatchError::invalid_entry(i, "non-CRDT patch carries CRDT metadata"));
  if (e.kind == EntryKind::Tombstone && !e.value.empty())
    return fail(PatchError::invalid_entry(i, "physical tombstone carries a value"));
  return {};
}

Result<PatchView, PatchError> PatchView::parse(std::span<const uint8_t> bytes) {
  std::optional<uint32_t> refused;
  return parse(bytes, refused);
}

Result<PatchView, PatchError> PatchView::parse(std::span<const uint8_t> bytes, std::optional<uint32_t>& refused) {
  const uint8_t* data = bytes.data();
  const size_t len = bytes.size();
  if (len > kSyncPayloadLimit) return fail(PatchError::too_large(len, kSyncPayloadLimit));
  if (len < kPatchHeaderSize) return fail(PatchError::truncated(kPatchHeaderSize, len));
  const uint32_t magic = load_u32(data);
  if (magic != kPatchMagic) return fail(PatchError::bad_magic(magic));
  if (data[4] != kPatchVersion) return fail(PatchError::unsupported_version(data[4]));
  if (data[5] > 1) return fail(PatchError::unsupported_flags(data[5]));
  const bool crdt = data[5] == 1;
  const size_t h = crdt ? kCrdtEntryHeaderSize : kPlainEntryHeaderSize;
  const uint32_t count = load_u32(data + 14);
  const uint64_t max = std::min<uint64_t>(kMaxPatchEntries, (len - kPatchHeaderSize) / h);
  if (count > max) return fail(PatchError::invalid_entry_count(count, max));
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
    const uint64_t end = o + h + k + v;
    if (end > len) return fail(PatchError::truncated(end, len));
    if (!crdt && kind == static_cast<uint8_t>(EntryKind::Tombstone) && v != 0 && !refused) refused = i;
    o = end;
  }
  if (o != len) return fail(PatchError::trailing_bytes(len, o));
  return PatchView(bytes, count, load_be64(data + 6), crdt);
}

Result<PatchView, PatchError> PatchView::decode(std::span<const uint8_t> bytes) {
  std::optional<uint32_t> refused;
  PatchView view = DZ_TRY(parse(bytes, refused));
  if (view.crdt_) {
    DZ_CHECK(view.validate());
  } else if (refused) {
    // Every entry before it passes `validate`: its error is the first.
    size_t at = kPatchHeaderSize;
    for (uint32_t i = 0; i < *refused; ++i)
      at += kPlainEntryHeaderSize + load_u16(bytes.data() + at) + load_u32(bytes.data() + at + 2);
    DZ_CHECK(validate_patch_entry(*refused, *Iterator(&view, at, *refused), false));
  }
  view.validated_ = true;
  return view;
}

Result<void, PatchError> PatchView::validate() const {
  size_t i = 0;
  for (const PatchEntryView& e : *this) DZ_CHECK(validate_patch_entry(i++, e, crdt_));
  return {};
}

PatchEntryView PatchView::Iterator::operator*() const {
  const uint8_t* p = view_->bytes_.data() + at_;
  const size_t h = view_->entry_header_size();
  const uint16_t k = load_u16(p);
  const uint32_t v = load_u32(p + 2);
  PatchEntryView e;
  e.kind = static_cast<EntryKind>(p[6]);
  if (view_->crdt_) e.version = read_version(p + 7);
  e.key = std::span<const uint8_t>(p + h, k);
  e.value = std::span<const uint8_t>(p + h + k, v);
  return e;
}

PatchView::Iterator& PatchView::Iterator::operator++() {
  const uint8_t* p = view_->bytes_.data() + at_;
  at_ += view_->entry_header_size() + load_u16(p) + load_u32(p + 2);
  ++index_;
  return *this;
}

}  // namespace dz::sync

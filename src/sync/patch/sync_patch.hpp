// A sync patch: the change set of one table that a session carries inside
// one `PatchData` message. Plain patches store or delete keys; CRDT patches
// carry a version stamp per entry and are resolved key by key at the
// receiver. The byte format mixes little-endian counts with big-endian node
// id and version fields; that mix is part of the wire format.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace dz::sync {

using Bytes = std::vector<uint8_t>;

inline constexpr uint32_t kPatchMagic = 0x53594E43;  // "CNYS" on the wire
inline constexpr uint8_t kPatchVersion = 2;
inline constexpr uint64_t kSyncPayloadLimit = 67108859;
inline constexpr size_t kPatchHeaderSize = 18;
inline constexpr size_t kPlainEntryHeaderSize = 7;
inline constexpr size_t kCrdtEntryHeaderSize = 27;
inline constexpr size_t kMaxPatchEntries = 1000000;
inline constexpr size_t kMaxSyncKeySize = 2048;
inline constexpr uint64_t kStoreValueLimit = 1073741824;
// The payload limit less the patch header, one CRDT entry header and a
// largest key: any single value that passes fits in one patch.
inline constexpr uint64_t kSyncValueLimit = 67106766;
inline constexpr size_t kCrdtValueHeaderSize = 24;

enum class EntryKind : uint8_t { Put = 0, Tombstone = 1 };
const char* entry_kind_text(EntryKind kind);

struct CrdtVersion {
  int64_t primary = 0;
  int32_t secondary = 0;
  uint64_t tiebreak = 0;
  bool operator==(const CrdtVersion&) const = default;
};
// -1, 0 or 1: primary and secondary signed, tiebreak unsigned.
int compare_versions(const CrdtVersion& a, const CrdtVersion& b);

struct PatchEntry {
  std::optional<CrdtVersion> version;
  Bytes key;
  Bytes value;
  EntryKind kind = EntryKind::Put;
  bool operator==(const PatchEntry&) const = default;
};

class PatchError {
 public:
  enum class Kind : uint8_t {
    BadMagic,
    UnsupportedVersion,
    Truncated,
    InvalidEntryKind,
    UnsupportedFlags,
    InvalidEntryCount,
    ReserveFailed,
    InvalidEntry,
    InvalidCrdtEntry,
    TooLarge,
    LengthOverflow,
    TrailingBytes,
  };

  static PatchError bad_magic(uint32_t found) { return {Kind::BadMagic, kPatchMagic, found}; }
  static PatchError unsupported_version(uint8_t v) { return {Kind::UnsupportedVersion, v}; }
  static PatchError truncated(uint64_t needed, uint64_t available) { return {Kind::Truncated, needed, available}; }
  static PatchError invalid_entry_kind(uint8_t b) { return {Kind::InvalidEntryKind, b}; }
  static PatchError unsupported_flags(uint8_t b) { return {Kind::UnsupportedFlags, b}; }
  static PatchError invalid_entry_count(uint64_t count, uint64_t max) { return {Kind::InvalidEntryCount, count, max}; }
  static PatchError reserve_failed(uint64_t count) { return {Kind::ReserveFailed, count}; }
  static PatchError invalid_entry(uint64_t index, std::string message) {
    return {Kind::InvalidEntry, index, 0, std::move(message)};
  }
  static PatchError invalid_crdt_entry(uint64_t index, std::string message) {
    return {Kind::InvalidCrdtEntry, index, 0, std::move(message)};
  }
  static PatchError too_large(uint64_t size, uint64_t limit) { return {Kind::TooLarge, size, limit}; }
  static PatchError trailing_bytes(uint64_t length, uint64_t end) { return {Kind::TrailingBytes, length, end}; }

  Kind kind() const { return kind_; }
  std::string display() const;
  bool operator==(const PatchError&) const = default;

 private:
  PatchError(Kind kind, uint64_t a = 0, uint64_t b = 0, std::string text = {})
      : kind_(kind), a_(a), b_(b), text_(std::move(text)) {}
  Kind kind_;
  uint64_t a_ = 0, b_ = 0;
  std::string text_;
};

struct SyncPatch {
  std::vector<PatchEntry> entries;
  uint64_t source_node_id = 0;
  bool crdt = false;

  // Parses, bounding every allocation by what the bytes can hold, then
  // validates (`PatchView` reads a patch in place with the same checks).
  static Result<SyncPatch, PatchError> decode(const uint8_t* data, size_t len);
  static Result<SyncPatch, PatchError> decode(const Bytes& b) { return decode(b.data(), b.size()); }
  Result<void, PatchError> validate() const;
  // Does not validate; `capacity` is the buffer size to reserve.
  Result<Bytes, PatchError> encode(size_t capacity) const;
  // 18 plus each entry's header, key and value; saturates instead of wrapping.
  uint64_t encoded_length() const;

  bool operator==(const SyncPatch&) const = default;
};

// The canonical CRDT value: kind, three zero bytes, the version big-endian,
// then the payload (none for a tombstone).
Bytes encode_crdt_value(const CrdtVersion& version, EntryKind kind, const Bytes& payload);

}  // namespace dz::sync

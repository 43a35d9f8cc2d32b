// Byte layout of the audit files: the 64-byte generation header, the entries
// appended after it, the file names of a log's family of files, and the event
// codes with their details.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/audit/chain_mac.hpp"

namespace dz::core::audit {

inline constexpr uint32_t kHeaderMagic = 0x41554454;  // "TDUA" on disk
inline constexpr uint32_t kEntryMagic = 0x454E5452;   // "RTNE" on disk
inline constexpr size_t kHeaderSize = 64;
inline constexpr size_t kHeaderCountOffset = 24;
// Magic, length, time, sequence, type and detail length before the detail;
// the tag after it.
inline constexpr size_t kEntryFixedPrefix = 28;
inline constexpr size_t kTagSize = 32;
inline constexpr size_t kEntryOverhead = kEntryFixedPrefix + kTagSize;  // 60
// The length field counts everything after the magic except the detail.
inline constexpr uint32_t kEntryLengthBase = 56;
inline constexpr size_t kMaxDetail = 65535;

inline constexpr char kAuditSuffix[] = ".vantrel-audit";
inline constexpr char kUpgradeSuffix[] = ".upgrade";
inline constexpr char kWorkDirSuffix[] = ".rotation-work";

// `A`: the database path followed by the audit suffix.
std::filesystem::path audit_log_path(const std::filesystem::path& database_path);
std::filesystem::path upgrade_image_path(const std::filesystem::path& audit_path);
std::filesystem::path rotation_work_path(const std::filesystem::path& audit_path);
// `A` for generation 0, `A`.N for a rotated generation.
std::filesystem::path generation_path(const std::filesystem::path& audit_path, uint32_t generation);

struct AuditHeader {
  uint32_t magic = kHeaderMagic;
  uint32_t version = 2;
  uint64_t file_id = 0;
  uint64_t created = 0;
  uint64_t declared_count = 0;
  ChainValue seed{};

  std::array<uint8_t, kHeaderSize> encode() const;
  static AuditHeader decode(std::span<const uint8_t, kHeaderSize> bytes);
  // The chain value before the file's first entry: the seed in version 2,
  // zeros in version 1 (whose seed field is ignored).
  ChainValue chain_start() const;
};

// Wall-clock time in nanoseconds since the Unix epoch; 0 before the epoch.
uint64_t audit_now_ns();

// The bytes an entry's tag covers: length through detail (the detail must
// already be at most kMaxDetail bytes).
std::vector<uint8_t> entry_covered_bytes(uint64_t time_ns, uint64_t sequence, uint16_t event_type,
                                         std::span<const uint8_t> detail);

// The complete on-disk entry: magic, covered bytes, tag.
std::vector<uint8_t> encode_entry(std::span<const uint8_t> covered, const ChainValue& tag);

enum class AuditEventKind : uint16_t {
  DatabaseCreated = 1,
  DatabaseOpened = 2,
  DatabaseClosed = 3,
  PassphraseChanged = 4,
  KeyBackupExported = 5,
  BackupCreated = 6,
  CompactionPerformed = 7,
  IntegrityCheckPerformed = 8,
};
inline constexpr uint16_t kMinEventType = 1;
inline constexpr uint16_t kMaxEventType = 8;

// Display name of an event code; empty for a code outside 1..8.
std::string_view audit_event_name(uint16_t event_type);

// An event's detail decoded for display.
struct AuditEventDetail {
  enum class Kind { None, Created, Text, Count, Raw };
  Kind kind = Kind::None;
  bool legacy_cipher_request = false;  // Created
  bool pbkdf2 = false;                 // Created
  std::string text;                    // Text
  uint32_t count = 0;                  // Count
  size_t raw_size = 0;                 // Raw

  static AuditEventDetail decode(uint16_t event_type, std::span<const uint8_t> detail);
  std::string display() const;
};

// Detail of a "Database created" event.
std::array<uint8_t, 2> created_detail(bool pbkdf2);
// A text detail (u16 length, then the bytes; at most 65535 of them), as the
// path events and a "Database opened" that served the other slot write it.
std::vector<uint8_t> text_detail(std::string_view text);
// Detail of an "Integrity check performed" event.
std::array<uint8_t, 4> integrity_count_detail(uint64_t issues);

}  // namespace dz::core::audit

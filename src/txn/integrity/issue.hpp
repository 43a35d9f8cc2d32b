// Findings of the integrity check: one record per defect, naming what is
// wrong and where. The kind numbers are fixed (other layers index tables by
// them); each kind renders one fixed message.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace dz::txn {

enum class IntegrityKind : uint8_t {
  CommitSlotChecksumMismatch = 0,
  CommitSlotMacMismatch = 1,
  CommitSlotDowngrade = 2,
  CommitSlotUnknownFormat = 3,
  CommitSlotUnknownMerkleScheme = 4,
  PageReadFailed = 5,
  PageTampered = 6,
  ChecksumMismatch = 7,
  PageIdMismatch = 8,
  PageTransactionOutOfBounds = 9,
  ReachablePageOutOfBounds = 10,
  TreeDepthMismatch = 11,
  PageMerkleMismatch = 12,
  SlotMerkleRootMismatch = 13,
  PageCountMetadataMismatch = 14,
  KeyOrderViolation = 15,
  KeyRangeViolation = 16,
  MalformedPage = 17,
  MalformedOverflowReference = 18,
  OverflowLengthOutOfBounds = 19,
  OverflowPageDataLengthOutOfBounds = 20,
  OverflowChainLengthMismatch = 21,
  OverflowChainPageCountOutOfBounds = 22,
  OverflowDigestMismatch = 23,
  DuplicatePageRef = 24,
  EntryCountMismatch = 25,
  NamedTableEntryCountMismatch = 26,
  MalformedTableDescriptor = 27,
  InvalidTableDescriptor = 28,
  NamedTableHashCollision = 29,
  DuplicateNamedTableSlotHash = 30,
  InvalidPageType = 31,
  PendingFreeEntryCountOutOfBounds = 32,
  PendingFreePageOutOfBounds = 33,
  PendingFreeEntryOutOfBounds = 34,
  PendingFreeTransactionOutOfBounds = 35,
  DuplicatePendingFreeEntry = 36,
  PendingFreeEntryStillReachable = 37,
};

inline constexpr size_t kIntegrityKindCount = 38;

using NameBytes = std::vector<uint8_t>;
using IssueDigest = std::array<uint8_t, 28>;

// One finding. The numbers hold the kind's integer fields in the order of
// its message; texts and names are owned.
struct IntegrityIssue {
  IntegrityKind kind = IntegrityKind::CommitSlotChecksumMismatch;
  std::array<uint64_t, 4> n{};
  IssueDigest computed{};
  IssueDigest stored{};
  std::string message;  // kind 5: the read error's display text
  std::optional<NameBytes> name;
  std::optional<NameBytes> second_name;
  const char* text = nullptr;  // a reason or an expected page type

  // The kind code ("page_tampered").
  const char* code() const;
  std::string display() const;
  bool operator==(const IntegrityIssue&) const = default;

  static IntegrityIssue of(IntegrityKind kind, std::initializer_list<uint64_t> numbers);
  static IntegrityIssue read_failed(uint32_t page, std::string message);
  static IntegrityIssue digests(IntegrityKind kind, std::optional<uint32_t> page,
                                const IssueDigest& computed, const IssueDigest& stored);
  static IntegrityIssue with_text(IntegrityKind kind, uint32_t page, const char* text);
};

struct IntegrityReport {
  std::vector<IntegrityIssue> findings;
  uint64_t pages_checked = 0;
};

const char* integrity_kind_code(IntegrityKind kind);

}  // namespace dz::txn

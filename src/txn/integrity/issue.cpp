#include "txn/integrity/issue.hpp"

namespace dz::txn {

namespace {

constexpr const char* kCodes[kIntegrityKindCount] = {
    "commit_slot_checksum_mismatch",
    "commit_slot_mac_mismatch",
    "commit_slot_downgrade",
    "commit_slot_unknown_format",
    "commit_slot_unknown_merkle_scheme",
    "page_read_failed",
    "page_tampered",
    "checksum_mismatch",
    "page_id_mismatch",
    "page_transaction_out_of_bounds",
    "reachable_page_out_of_bounds",
    "tree_depth_mismatch",
    "page_merkle_mismatch",
    "slot_merkle_root_mismatch",
    "page_count_metadata_mismatch",
    "key_order_violation",
    "key_range_violation",
    "malformed_page",
    "malformed_overflow_reference",
    "overflow_length_out_of_bounds",
    "overflow_page_data_length_out_of_bounds",
    "overflow_chain_length_mismatch",
    "overflow_chain_page_count_out_of_bounds",
    "overflow_digest_mismatch",
    "duplicate_page_ref",
    "entry_count_mismatch",
    "named_table_entry_count_mismatch",
    "malformed_table_descriptor",
    "invalid_table_descriptor",
    "named_table_hash_collision",
    "duplicate_named_table_slot_hash",
    "invalid_page_type",
    "pending_free_entry_count_out_of_bounds",
    "pending_free_page_out_of_bounds",
    "pending_free_entry_out_of_bounds",
    "pending_free_transaction_out_of_bounds",
    "duplicate_pending_free_entry",
    "pending_free_entry_still_reachable",
};

constexpr char kHex[] = "0123456789abcdef";

std::string num(uint64_t v) { return std::to_string(v); }
std::string pg(uint64_t v) { return "page:" + std::to_string(v); }
std::string txn(uint64_t v) { return "txn:" + std::to_string(v); }

std::string hash(uint64_t v) {
  std::string out = "0x";
  for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
  return out;
}

std::string digest(const IssueDigest& d) {
  std::string out;
  out.reserve(56);
  for (uint8_t b : d) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string quoted(const NameBytes& name) {
  std::string out = "`";
  for (uint8_t b : name) {
    if (b == '\\') {
      out += "\\\\";
    } else if (b == '`') {
      out += "\\`";
    } else if (b >= 0x20 && b <= 0x7E) {
      out += static_cast<char>(b);
    } else {
      out += "\\x";
      out += kHex[b >> 4];
      out += kHex[b & 0xF];
    }
  }
  return out + "`";
}

std::string quoted(const std::optional<NameBytes>& name) {
  return name ? quoted(*name) : quoted(NameBytes());
}

const char* value_kind(uint64_t k) {
  switch (k) {
    case 0: return "Inline";
    case 1: return "Overflow";
    default: return "Tombstone";
  }
}

bool all_zero(const IssueDigest& d) {
  for (uint8_t b : d) {
    if (b != 0) return false;
  }
  return true;
}

}  // namespace

const char* integrity_kind_code(IntegrityKind kind) { return kCodes[static_cast<size_t>(kind)]; }

const char* IntegrityIssue::code() const { return integrity_kind_code(kind); }

IntegrityIssue IntegrityIssue::of(IntegrityKind kind, std::initializer_list<uint64_t> numbers) {
  IntegrityIssue i;
  i.kind = kind;
  size_t at = 0;
  for (uint64_t v : numbers) i.n[at++] = v;
  return i;
}

IntegrityIssue IntegrityIssue::read_failed(uint32_t page, std::string message) {
  IntegrityIssue i = of(IntegrityKind::PageReadFailed, {page});
  i.message = std::move(message);
  return i;
}

IntegrityIssue IntegrityIssue::digests(IntegrityKind kind, std::optional<uint32_t> page,
                                       const IssueDigest& computed, const IssueDigest& stored) {
  IntegrityIssue i = of(kind, {page.value_or(0)});
  i.computed = computed;
  i.stored = stored;
  return i;
}

IntegrityIssue IntegrityIssue::with_text(IntegrityKind kind, uint32_t page, const char* text) {
  IntegrityIssue i = of(kind, {page});
  i.text = text;
  return i;
}

std::string IntegrityIssue::display() const {
  const std::string reason = text != nullptr ? text : "";
  switch (kind) {
    case IntegrityKind::CommitSlotChecksumMismatch:
      return "commit slot " + num(n[0]) + " failed its checksum; its write was torn or altered";
    case IntegrityKind::CommitSlotMacMismatch:
      return "commit slot " + num(n[0]) + " failed its authentication tag; its contents were altered";
    case IntegrityKind::CommitSlotDowngrade:
      return "commit slot " + num(n[0]) + " uses the legacy format after V1 became mandatory";
    case IntegrityKind::CommitSlotUnknownFormat:
      return "commit slot " + num(n[0]) + " has an unrecognized format marker";
    case IntegrityKind::CommitSlotUnknownMerkleScheme:
      return "commit slot " + num(n[0]) + " has an unrecognized Merkle-scheme marker";
    case IntegrityKind::PageReadFailed:
      return pg(n[0]) + " could not be read: " + message;
    case IntegrityKind::PageTampered:
      return pg(n[0]) + " failed its authentication tag; contents were altered";
    case IntegrityKind::ChecksumMismatch:
      return pg(n[0]) + " failed its checksum; contents were altered or a write was torn";
    case IntegrityKind::PageIdMismatch:
      return "physical " + pg(n[0]) + " embeds the different id " + pg(n[1]);
    case IntegrityKind::PageTransactionOutOfBounds:
      return pg(n[0]) + " belongs to future " + txn(n[1]) + ", beyond commit " + txn(n[2]);
    case IntegrityKind::ReachablePageOutOfBounds:
      return "reachable " + pg(n[0]) + " lies beyond commit high-water mark " + num(n[1]);
    case IntegrityKind::TreeDepthMismatch:
      return "tree at " + pg(n[0]) + " records walk capacity " + num(n[1]) + ", but " + pg(n[2]) +
             " requires depth " + num(n[3]);
    case IntegrityKind::PageMerkleMismatch:
      return pg(n[0]) + " stores Merkle hash " + digest(stored) + ", but its contents recompute to " +
             digest(computed);
    case IntegrityKind::SlotMerkleRootMismatch:
      return "commit slot stores Merkle root " + digest(stored) +
             ", but the default tree recomputes to " + digest(computed);
    case IntegrityKind::PageCountMetadataMismatch:
      return "commit slot records total_pages " + num(n[0]) + ", but high_water_mark is " + num(n[1]);
    case IntegrityKind::KeyOrderViolation:
      return pg(n[0]) + " has keys out of order at index " + num(n[1]);
    case IntegrityKind::KeyRangeViolation:
      return pg(n[0]) + " has a key outside its parent range at index " + num(n[1]);
    case IntegrityKind::MalformedPage:
      return pg(n[0]) + " has malformed cell metadata: " + reason;
    case IntegrityKind::MalformedOverflowReference:
      return pg(n[0]) + " cell " + num(n[1]) + " stores " + num(n[2]) +
             " overflow-reference bytes; exactly 8 are required";
    case IntegrityKind::OverflowLengthOutOfBounds:
      return pg(n[0]) + " cell " + num(n[1]) + " declares an overflow value of " + num(n[2]) +
             " bytes; the maximum is " + num(n[3]);
    case IntegrityKind::OverflowPageDataLengthOutOfBounds:
      return pg(n[0]) + " declares " + num(n[1]) + " overflow-data bytes; at most " + num(n[2]) +
             " fit in one page";
    case IntegrityKind::OverflowChainLengthMismatch:
      return "overflow chain at " + pg(n[0]) + " declares " + num(n[1]) + " bytes but contains " +
             num(n[2]);
    case IntegrityKind::OverflowChainPageCountOutOfBounds:
      return "overflow chain at " + pg(n[0]) + " uses " + num(n[1]) + " pages; at most " + num(n[2]) +
             " are valid for its declared length";
    case IntegrityKind::OverflowDigestMismatch:
      if (all_zero(stored)) {
        return "overflow chain at " + pg(n[0]) + " has no payload digest; its payload recomputes to " +
               digest(computed);
      }
      return "overflow chain at " + pg(n[0]) + " stores payload digest " + digest(stored) +
             ", but its payload recomputes to " + digest(computed);
    case IntegrityKind::DuplicatePageRef:
      return pg(n[0]) + " is reachable by more than one path";
    case IntegrityKind::EntryCountMismatch:
      return "the commit slot records " + num(n[0]) + " entries but the tree holds " + num(n[1]);
    case IntegrityKind::NamedTableEntryCountMismatch:
      return "named table " + (name ? quoted(*name) : std::string("with no catalog name")) + " (hash " +
             hash(n[0]) + ") records " + num(n[1]) + " entries but its tree holds " + num(n[2]);
    case IntegrityKind::MalformedTableDescriptor:
      return pg(n[0]) + " uses " + value_kind(n[1]) + " with " + num(n[2]) +
             " bytes for table descriptor " + quoted(name) + "; an Inline value of exactly " +
             num(n[3]) + " bytes is required";
    case IntegrityKind::InvalidTableDescriptor:
      return pg(n[0]) + " has an invalid descriptor for table " + quoted(name) + ": " + reason;
    case IntegrityKind::NamedTableHashCollision:
      return "named tables " + quoted(name) + " and " + quoted(second_name) + " share slot hash " +
             hash(n[0]);
    case IntegrityKind::DuplicateNamedTableSlotHash:
      return "named-table slot entries " + num(n[0]) + " and " + num(n[1]) + " repeat hash " +
             hash(n[2]);
    case IntegrityKind::InvalidPageType:
      return pg(n[0]) + " is not a " + reason + " page";
    case IntegrityKind::PendingFreeEntryCountOutOfBounds:
      return pg(n[0]) + " records " + num(n[1]) + " pending-free entries, but at most " + num(n[2]) +
             " fit in one page";
    case IntegrityKind::PendingFreePageOutOfBounds:
      return "pending-free chain page " + pg(n[0]) + " lies beyond high-water mark " + num(n[1]);
    case IntegrityKind::PendingFreeEntryOutOfBounds:
      return pg(n[0]) + " pending-free entry " + num(n[1]) + " names " + pg(n[2]) +
             ", beyond high-water mark " + num(n[3]);
    case IntegrityKind::PendingFreeTransactionOutOfBounds:
      return pg(n[0]) + " pending-free entry " + num(n[1]) + " was freed at " + txn(n[2]) +
             ", outside committed range txn:1..=" + txn(n[3]);
    case IntegrityKind::DuplicatePendingFreeEntry:
      return "pending-free page " + pg(n[0]) + " is listed by both " + pg(n[1]) + " and " + pg(n[2]);
    case IntegrityKind::PendingFreeEntryStillReachable:
      return "pending-free page " + pg(n[0]) + " is still reachable in the same commit";
  }
  return {};
}

}  // namespace dz::txn

#include "storage/error.hpp"

#include <cstdio>
#include <vector>

namespace dz::storage {

const std::array<uint8_t, kStorageErrorVariantCount> kStorageErrorCategories = {
    1, 0, 2, 0, 2, 2, 2, 1, 1, 1,  //  0..9
    1, 1, 4, 4, 4, 1, 5, 0, 0, 0,  // 10..19
    3, 3, 2, 2, 5, 5, 2, 3, 3, 3,  // 20..29
    0, 2, 2, 2, 2, 2, 1, 1, 1, 3,  // 30..39
    3, 2, 2, 2, 2, 2,              // 40..45
};

const char* storage_error_kind_name(StorageErrorKind kind) {
  static constexpr const char* kNames[kStorageErrorVariantCount] = {
      "PageTampered",
      "BadPassphrase",
      "DatabaseLocked",
      "KeyFileMismatch",
      "TransactionTooLarge",
      "PageIdExhausted",
      "TxnIdExhausted",
      "DatabaseCorrupted",
      "SlotDowngradeDetected",
      "LegacySlotWriteOnV1File",
      "ChecksumMismatch",
      "InvalidPageType",
      "KeyTooLarge",
      "ValueTooLarge",
      "ReadBudgetExceeded",
      "InvalidMagic",
      "UnsupportedVersion",
      "KeyFileIntegrity",
      "InvalidKeyFileMagic",
      "KeyUnwrapFailed",
      "NoWriteTransaction",
      "WriteTransactionActive",
      "PageOutOfBounds",
      "BufferPoolFull",
      "UnsupportedCipher",
      "UnsupportedKdf",
      "FipsViolation",
      "TableNotFound",
      "TableAlreadyExists",
      "NamedTableHashCollision",
      "PassphraseRequired",
      "Sync",
      "Io",
      "AuditFailureAfterOperation",
      "DurabilityFailureAfterOperation",
      "DurabilityAndAuditFailureAfterOperation",
      "CorruptOverflowChain",
      "RegionSealTampered",
      "RegionStoreCorrupt",
      "RegionKeysDisabled",
      "RegionKeysRequireFile",
      "Interrupted",
      "TransactionFailed",
      "ReopenRequired",
      "RegionInUse",
      "AtomInUse",
  };
  return kNames[static_cast<size_t>(kind)];
}

StorageError::StorageError(IoError io) : kind_(Kind::Io), io_(std::make_unique<IoError>(std::move(io))) {}

StorageError::StorageError(const StorageError& o)
    : kind_(o.kind_),
      n0_(o.n0_),
      n1_(o.n1_),
      n2_(o.n2_),
      s0_(o.s0_),
      s1_(o.s1_),
      operation_(o.operation_),
      io_(o.io_ ? std::make_unique<IoError>(*o.io_) : nullptr),
      boxed_(o.boxed_ ? std::make_unique<StorageError>(*o.boxed_) : nullptr) {}

StorageError& StorageError::operator=(const StorageError& o) {
  if (this != &o) *this = StorageError(o);
  return *this;
}

StorageError::~StorageError() = default;

StorageError StorageError::page_tampered(PageId page) {
  StorageError e(Kind::PageTampered);
  e.n1_ = page;
  return e;
}
StorageError StorageError::transaction_too_large(uint64_t capacity) {
  StorageError e(Kind::TransactionTooLarge);
  e.n0_ = capacity;
  return e;
}
StorageError StorageError::checksum_mismatch(PageId page) {
  StorageError e(Kind::ChecksumMismatch);
  e.n1_ = page;
  return e;
}
StorageError StorageError::invalid_page_type(uint16_t type_code, PageId page) {
  StorageError e(Kind::InvalidPageType);
  e.n0_ = type_code;
  e.n1_ = page;
  return e;
}
StorageError StorageError::key_too_large(uint64_t size, uint64_t max) {
  StorageError e(Kind::KeyTooLarge);
  e.n0_ = size;
  e.n1_ = max;
  return e;
}
StorageError StorageError::value_too_large(uint64_t size, uint64_t max) {
  StorageError e(Kind::ValueTooLarge);
  e.n0_ = size;
  e.n1_ = max;
  return e;
}
StorageError StorageError::read_budget_exceeded(uint64_t size, uint64_t max_value,
                                                uint64_t remaining) {
  StorageError e(Kind::ReadBudgetExceeded);
  e.n0_ = size;
  e.n1_ = max_value;
  e.n2_ = remaining;
  return e;
}
StorageError StorageError::invalid_magic(uint32_t expected, uint32_t found) {
  StorageError e(Kind::InvalidMagic);
  e.n0_ = expected;
  e.n1_ = found;
  return e;
}
StorageError StorageError::unsupported_version(uint32_t version) {
  StorageError e(Kind::UnsupportedVersion);
  e.n0_ = version;
  return e;
}
StorageError StorageError::page_out_of_bounds(PageId page) {
  StorageError e(Kind::PageOutOfBounds);
  e.n1_ = page;
  return e;
}
StorageError StorageError::unsupported_cipher(uint8_t cipher_id) {
  StorageError e(Kind::UnsupportedCipher);
  e.n0_ = cipher_id;
  return e;
}
StorageError StorageError::unsupported_kdf(uint8_t kdf_id) {
  StorageError e(Kind::UnsupportedKdf);
  e.n0_ = kdf_id;
  return e;
}

#define DZ_TEXT_VARIANT(fn, K)                   \
  StorageError StorageError::fn(std::string t) { \
    StorageError e(Kind::K);                     \
    e.s0_ = std::move(t);                        \
    return e;                                    \
  }
DZ_TEXT_VARIANT(fips_violation, FipsViolation)
DZ_TEXT_VARIANT(table_not_found, TableNotFound)
DZ_TEXT_VARIANT(table_already_exists, TableAlreadyExists)
DZ_TEXT_VARIANT(sync, Sync)
DZ_TEXT_VARIANT(corrupt_overflow_chain, CorruptOverflowChain)
DZ_TEXT_VARIANT(region_store_corrupt, RegionStoreCorrupt)
#undef DZ_TEXT_VARIANT

StorageError StorageError::named_table_hash_collision(std::string requested, std::string existing,
                                                      uint32_t hash) {
  StorageError e(Kind::NamedTableHashCollision);
  e.s0_ = std::move(requested);
  e.s1_ = std::move(existing);
  e.n0_ = hash;
  return e;
}
StorageError StorageError::io(IoError io) { return StorageError(std::move(io)); }
StorageError StorageError::io_message(IoErrorKind kind, std::string message) {
  return StorageError(IoError::custom(kind, std::move(message)));
}
StorageError StorageError::audit_failure_after_operation(const char* operation,
                                                         StorageError source) {
  StorageError e(Kind::AuditFailureAfterOperation);
  e.operation_ = operation;
  e.boxed_ = std::make_unique<StorageError>(std::move(source));
  return e;
}
StorageError StorageError::durability_failure_after_operation(const char* operation,
                                                              IoError source) {
  StorageError e(Kind::DurabilityFailureAfterOperation);
  e.operation_ = operation;
  e.io_ = std::make_unique<IoError>(std::move(source));
  return e;
}
StorageError StorageError::durability_and_audit_failure_after_operation(const char* operation,
                                                                        IoError durability,
                                                                        StorageError audit) {
  StorageError e(Kind::DurabilityAndAuditFailureAfterOperation);
  e.operation_ = operation;
  e.io_ = std::make_unique<IoError>(std::move(durability));
  e.boxed_ = std::make_unique<StorageError>(std::move(audit));
  return e;
}
StorageError StorageError::region_in_use(uint64_t region_id) {
  StorageError e(Kind::RegionInUse);
  e.n0_ = region_id;
  return e;
}
StorageError StorageError::atom_in_use(uint64_t atom_id) {
  StorageError e(Kind::AtomInUse);
  e.n0_ = atom_id;
  return e;
}

namespace {

std::string hex8(uint64_t v, bool upper) {
  char buf[16];
  std::snprintf(buf, sizeof buf, upper ? "%08X" : "%08x", static_cast<unsigned>(v));
  return buf;
}

std::string io_text(const IoError* io) { return io ? io->display() : std::string(); }
std::string source_text(const StorageError* e) { return e ? e->display() : std::string(); }
std::string op_text(const char* op) { return op ? op : ""; }

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string page_debug(PageId p) { return "PageId(" + std::to_string(p) + ")"; }

}  // namespace

std::string StorageError::display() const {
  using K = Kind;
  auto num = [](uint64_t v) { return std::to_string(v); };
  switch (kind_) {
    case K::PageTampered:
      return "page " + page_id_display(page()) + " failed MAC verification: data has been tampered with";
    case K::BadPassphrase: return "incorrect passphrase or wrong key file";
    case K::DatabaseLocked: return "database file is locked by another process";
    case K::KeyFileMismatch: return "key file does not match data file (file_id mismatch)";
    case K::TransactionTooLarge:
      return "transaction requires more pages than buffer pool capacity (" + num(n0_) + ")";
    case K::PageIdExhausted: return "database page ID space is exhausted";
    case K::TxnIdExhausted: return "database transaction ID space is exhausted";
    case K::DatabaseCorrupted: return "database file is corrupted";
    case K::SlotDowngradeDetected:
      return "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds "
             "a valid legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the "
             "binary that wrote it or restore from a trusted backup";
    case K::LegacySlotWriteOnV1File:
      return "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: "
             "stale named-table entries exceed the V1 slot capacity";
    case K::ChecksumMismatch:
      return "page checksum mismatch on page " + page_id_display(page()) +
             " (post-decrypt integrity failure)";
    case K::InvalidPageType:
      return "invalid page type " + num(n0_) + " on page " + page_id_display(page());
    case K::KeyTooLarge: return "key too large: " + num(n0_) + " bytes (max " + num(n1_) + ")";
    case K::ValueTooLarge: return "value too large: " + num(n0_) + " bytes (max " + num(n1_) + ")";
    case K::ReadBudgetExceeded:
      return "read materialization budget exceeded: value is " + num(n0_) +
             " bytes, per-value limit is " + num(n1_) + " bytes, " + num(n2_) + " bytes remain";
    case K::InvalidMagic:
      return "invalid magic number: expected 0x" + hex8(n0_, true) + ", found 0x" + hex8(n1_, true);
    case K::UnsupportedVersion: return "unsupported format version: " + num(n0_);
    case K::KeyFileIntegrity: return "key file integrity check failed (HMAC mismatch)";
    case K::InvalidKeyFileMagic: return "invalid key file magic";
    case K::KeyUnwrapFailed: return "key unwrap failed (AES-KW integrity check)";
    case K::NoWriteTransaction: return "no write transaction active";
    case K::WriteTransactionActive: return "a write transaction is already active";
    case K::PageOutOfBounds:
      return "page " + page_id_display(page()) + " is out of bounds (beyond high water mark)";
    case K::BufferPoolFull: return "buffer pool is full and all pages are pinned";
    case K::UnsupportedCipher: return "unsupported cipher: " + num(n0_);
    case K::UnsupportedKdf: return "unsupported KDF algorithm: " + num(n0_);
    case K::FipsViolation: return "FIPS mode violation: " + s0_;
    case K::TableNotFound: return "table not found: " + s0_;
    case K::TableAlreadyExists: return "table already exists: " + s0_;
    case K::NamedTableHashCollision:
      return "table name " + s0_ + " collides with existing table " + s1_ +
             " in commit-slot hash 0x" + hex8(n0_, false);
    case K::PassphraseRequired: return "passphrase is required";
    case K::Sync: return "sync error: " + s0_;
    case K::Io: return "I/O error: " + io_text(io_.get());
    case K::AuditFailureAfterOperation:
      return op_text(operation_) + " completed, but audit logging failed: " +
             source_text(boxed_.get());
    case K::DurabilityFailureAfterOperation:
      return op_text(operation_) +
             " completed, but its directory entry could not be confirmed durable: " +
             io_text(io_.get());
    case K::DurabilityAndAuditFailureAfterOperation:
      return op_text(operation_) +
             " completed, but its directory entry could not be confirmed durable: " +
             io_text(io_.get()) + "; audit logging also failed: " + source_text(boxed_.get());
    case K::CorruptOverflowChain: return "corrupted overflow chain: " + s0_;
    case K::RegionSealTampered:
      return "region content failed authentication (wrong key or erased region)";
    case K::RegionStoreCorrupt: return "region key store is corrupt: " + s0_;
    case K::RegionKeysDisabled:
      return "per-region cryptographic erasure is not enabled for this database";
    case K::RegionKeysRequireFile:
      return "per-region cryptographic erasure requires a file-backed database (not in-memory)";
    case K::Interrupted: return "the operation was cancelled";
    case K::TransactionFailed:
      return "write transaction cannot be committed because an earlier mutation failed; roll it "
             "back";
    case K::ReopenRequired:
      return "an earlier commit's durability is unknown; reopen the database before writing";
    case K::RegionInUse: return "memory region " + num(n0_) + " is in use by another operation";
    case K::AtomInUse: return "memory atom " + num(n0_) + " is in use by an external callback";
  }
  return "unknown storage error";
}

std::string StorageError::debug(bool alternate) const {
  using K = Kind;
  auto num = [](uint64_t v) { return std::to_string(v); };
  // Either unnamed values (Name(a, b)) or named fields (Name { f: v }).
  std::vector<std::string> unnamed;
  std::vector<std::pair<const char*, std::string>> named;
  auto nested = [&](const StorageError* e) { return e ? e->debug(alternate) : std::string(); };
  auto io_dbg = [&] { return io_ ? io_->debug() : std::string(); };
  switch (kind_) {
    case K::PageTampered:
    case K::ChecksumMismatch:
    case K::PageOutOfBounds: unnamed = {page_debug(page())}; break;
    case K::InvalidPageType: unnamed = {num(n0_), page_debug(page())}; break;
    case K::TransactionTooLarge: named = {{"capacity", num(n0_)}}; break;
    case K::KeyTooLarge:
    case K::ValueTooLarge: named = {{"size", num(n0_)}, {"max", num(n1_)}}; break;
    case K::ReadBudgetExceeded:
      named = {{"size", num(n0_)}, {"max_value", num(n1_)}, {"remaining", num(n2_)}};
      break;
    case K::InvalidMagic: named = {{"expected", num(n0_)}, {"found", num(n1_)}}; break;
    case K::UnsupportedVersion:
    case K::UnsupportedCipher:
    case K::UnsupportedKdf: unnamed = {num(n0_)}; break;
    case K::FipsViolation:
    case K::TableNotFound:
    case K::TableAlreadyExists:
    case K::Sync:
    case K::CorruptOverflowChain:
    case K::RegionStoreCorrupt: unnamed = {quoted(s0_)}; break;
    case K::NamedTableHashCollision:
      named = {{"requested", quoted(s0_)}, {"existing", quoted(s1_)}, {"hash", num(n0_)}};
      break;
    case K::Io: unnamed = {io_dbg()}; break;
    case K::AuditFailureAfterOperation:
      named = {{"operation", quoted(op_text(operation_))}, {"source", nested(boxed_.get())}};
      break;
    case K::DurabilityFailureAfterOperation:
      named = {{"operation", quoted(op_text(operation_))}, {"source", io_dbg()}};
      break;
    case K::DurabilityAndAuditFailureAfterOperation:
      named = {{"operation", quoted(op_text(operation_))},
               {"durability", io_dbg()},
               {"audit", nested(boxed_.get())}};
      break;
    case K::RegionInUse: named = {{"region_id", num(n0_)}}; break;
    case K::AtomInUse: named = {{"atom_id", num(n0_)}}; break;
    default: break;
  }
  std::string out = storage_error_kind_name(kind_);
  auto indent = [](const std::string& v) {
    std::string r;
    for (char c : v) {
      r += c;
      if (c == '\n') r += "    ";
    }
    return r;
  };
  if (!unnamed.empty()) {
    out += alternate ? "(\n" : "(";
    for (size_t i = 0; i < unnamed.size(); ++i) {
      if (alternate) {
        out += "    " + indent(unnamed[i]) + ",\n";
      } else {
        if (i) out += ", ";
        out += unnamed[i];
      }
    }
    out += ")";
  } else if (!named.empty()) {
    out += alternate ? " {\n" : " { ";
    for (size_t i = 0; i < named.size(); ++i) {
      if (alternate) {
        out += std::string("    ") + named[i].first + ": " + indent(named[i].second) + ",\n";
      } else {
        if (i) out += ", ";
        out += std::string(named[i].first) + ": " + named[i].second;
      }
    }
    out += alternate ? "}" : " }";
  }
  return out;
}

}  // namespace dz::storage

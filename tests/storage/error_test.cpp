#include "storage/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <vector>

namespace dz::storage {
namespace {

using K = StorageErrorKind;

struct Row {
  size_t index;
  StorageError error;
  uint8_t category;
  const char* text;
};

IoError enoent() { return IoError::from_errno(ENOENT); }

TEST(StorageErrorTest, EveryVariantHasItsIndexCategoryAndText) {
  const std::vector<Row> rows = {
      {0, StorageError::page_tampered(7), 1,
       "page page:7 failed MAC verification: data has been tampered with"},
      {1, K::BadPassphrase, 0, "incorrect passphrase or wrong key file"},
      {2, K::DatabaseLocked, 2, "database file is locked by another process"},
      {3, K::KeyFileMismatch, 0, "key file does not match data file (file_id mismatch)"},
      {4, StorageError::transaction_too_large(256), 2,
       "transaction requires more pages than buffer pool capacity (256)"},
      {5, K::PageIdExhausted, 2, "database page ID space is exhausted"},
      {6, K::TxnIdExhausted, 2, "database transaction ID space is exhausted"},
      {7, K::DatabaseCorrupted, 1, "database file is corrupted"},
      {8, K::SlotDowngradeDetected, 1,
       "commit-slot downgrade detected: this file requires authenticated (V1) slots but holds a "
       "valid legacy slot; a pre-v1 binary or a rollback wrote to it - reopen with the binary that "
       "wrote it or restore from a trusted backup"},
      {9, K::LegacySlotWriteOnV1File, 1,
       "refusing to write an unauthenticated (legacy) commit slot into a V1-flagged file: stale "
       "named-table entries exceed the V1 slot capacity"},
      {10, StorageError::checksum_mismatch(7), 1,
       "page checksum mismatch on page page:7 (post-decrypt integrity failure)"},
      {11, StorageError::invalid_page_type(9, 12), 1, "invalid page type 9 on page page:12"},
      {12, StorageError::key_too_large(5000, 4096), 4, "key too large: 5000 bytes (max 4096)"},
      {13, StorageError::value_too_large(9, 8), 4, "value too large: 9 bytes (max 8)"},
      {14, StorageError::read_budget_exceeded(100, 50, 10), 4,
       "read materialization budget exceeded: value is 100 bytes, per-value limit is 50 bytes, 10 "
       "bytes remain"},
      {15, StorageError::invalid_magic(255, 0), 1,
       "invalid magic number: expected 0x000000FF, found 0x00000000"},
      {16, StorageError::unsupported_version(2), 5, "unsupported format version: 2"},
      {17, K::KeyFileIntegrity, 0, "key file integrity check failed (HMAC mismatch)"},
      {18, K::InvalidKeyFileMagic, 0, "invalid key file magic"},
      {19, K::KeyUnwrapFailed, 0, "key unwrap failed (AES-KW integrity check)"},
      {20, K::NoWriteTransaction, 3, "no write transaction active"},
      {21, K::WriteTransactionActive, 3, "a write transaction is already active"},
      {22, StorageError::page_out_of_bounds(99), 2,
       "page page:99 is out of bounds (beyond high water mark)"},
      {23, K::BufferPoolFull, 2, "buffer pool is full and all pages are pinned"},
      {24, StorageError::unsupported_cipher(3), 5, "unsupported cipher: 3"},
      {25, StorageError::unsupported_kdf(255), 5, "unsupported KDF algorithm: 255"},
      {26, StorageError::fips_violation("md5"), 2, "FIPS mode violation: md5"},
      {27, StorageError::table_not_found("t"), 3, "table not found: t"},
      {28, StorageError::table_already_exists("t"), 3, "table already exists: t"},
      {29, StorageError::named_table_hash_collision("a", "b", 31), 3,
       "table name a collides with existing table b in commit-slot hash 0x0000001f"},
      {30, K::PassphraseRequired, 0, "passphrase is required"},
      {31, StorageError::sync("remote error: x"), 2, "sync error: remote error: x"},
      {32, StorageError(enoent()), 2, "I/O error: No such file or directory (os error 2)"},
      {33,
       StorageError::audit_failure_after_operation("database backup", StorageError(enoent())), 2,
       "database backup completed, but audit logging failed: I/O error: No such file or directory "
       "(os error 2)"},
      {34, StorageError::durability_failure_after_operation("key backup", enoent()), 2,
       "key backup completed, but its directory entry could not be confirmed durable: No such "
       "file or directory (os error 2)"},
      {35,
       StorageError::durability_and_audit_failure_after_operation(
           "database compaction", IoError::custom(IoErrorKind::Other, "disk gone"), K::Interrupted),
       2,
       "database compaction completed, but its directory entry could not be confirmed durable: "
       "disk gone; audit logging also failed: the operation was cancelled"},
      {36, StorageError::corrupt_overflow_chain("loop at page 4"), 1,
       "corrupted overflow chain: loop at page 4"},
      {37, K::RegionSealTampered, 1,
       "region content failed authentication (wrong key or erased region)"},
      {38, StorageError::region_store_corrupt("bad header"), 1,
       "region key store is corrupt: bad header"},
      {39, K::RegionKeysDisabled, 3,
       "per-region cryptographic erasure is not enabled for this database"},
      {40, K::RegionKeysRequireFile, 3,
       "per-region cryptographic erasure requires a file-backed database (not in-memory)"},
      {41, K::Interrupted, 2, "the operation was cancelled"},
      {42, K::TransactionFailed, 2,
       "write transaction cannot be committed because an earlier mutation failed; roll it back"},
      {43, K::ReopenRequired, 2,
       "an earlier commit's durability is unknown; reopen the database before writing"},
      {44, StorageError::region_in_use(3), 2, "memory region 3 is in use by another operation"},
      {45, StorageError::atom_in_use(4), 2, "memory atom 4 is in use by an external callback"},
  };
  ASSERT_EQ(rows.size(), kStorageErrorVariantCount);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.text);
    EXPECT_EQ(r.index, i);
    EXPECT_EQ(r.error.index(), r.index);
    EXPECT_EQ(r.error.category(), r.category);
    EXPECT_LE(r.error.category(), 5);
    EXPECT_EQ(r.error.display(), r.text);
    // A copy is deep and displays the same.
    StorageError copy = r.error;
    EXPECT_EQ(copy.display(), r.text);
  }
}

TEST(StorageErrorTest, IoErrorShowsItsOwnMessageBeforeTheOsText) {
  EXPECT_EQ(StorageError::io_message(IoErrorKind::InvalidInput, "cache_size must be at least 1 page")
                .display(),
            "I/O error: cache_size must be at least 1 page");
  IoError both = IoError::from_errno(ENOENT);
  both.message = "custom";
  EXPECT_EQ(both.display(), "custom");
  EXPECT_EQ(IoError::from_errno(ENOENT).kind, IoErrorKind::NotFound);
}

// A replication error as the replication layer shapes it: maybe an I/O error.
struct FakeSyncError {
  std::optional<IoError> io;
  std::string text;
  std::optional<IoError> take_io() { return std::exchange(io, std::nullopt); }
  std::string display() const { return text; }
};

TEST(StorageErrorTest, ReplicationErrorsConvertToIoOrSync) {
  auto io = StorageError::from_sync_error(
      FakeSyncError{IoError::from_errno(ENOENT), "transport I/O error: whatever"});
  EXPECT_EQ(io.kind(), K::Io);
  EXPECT_EQ(io.display(), "I/O error: No such file or directory (os error 2)");
  auto other = StorageError::from_sync_error(FakeSyncError{std::nullopt, "remote error: nope"});
  EXPECT_EQ(other.kind(), K::Sync);
  EXPECT_EQ(other.display(), "sync error: remote error: nope");
}

TEST(StorageErrorTest, DebugFormsFollowTheVariantShape) {
  EXPECT_EQ(StorageError(K::BadPassphrase).debug(), "BadPassphrase");
  EXPECT_EQ(StorageError::page_tampered(7).debug(), "PageTampered(PageId(7))");
  EXPECT_EQ(StorageError::table_not_found("t\"x").debug(), "TableNotFound(\"t\\\"x\")");
  EXPECT_EQ(StorageError::invalid_page_type(9, 12).debug(), "InvalidPageType(9, PageId(12))");
  EXPECT_EQ(StorageError::named_table_hash_collision("a", "b", 31).debug(),
            "NamedTableHashCollision { requested: \"a\", existing: \"b\", hash: 31 }");
  EXPECT_EQ(StorageError::key_too_large(5, 4).debug(true), "KeyTooLarge {\n    size: 5,\n    max: 4,\n}");
  EXPECT_EQ(StorageError::audit_failure_after_operation("op", K::Interrupted).debug(),
            "AuditFailureAfterOperation { operation: \"op\", source: Interrupted }");
}

}  // namespace
}  // namespace dz::storage

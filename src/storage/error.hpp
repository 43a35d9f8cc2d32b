// The storage engine's one error type. Every failure of the page store, the
// transaction layer, the database core, the key stores and the audit log is
// one of these 46 variants; layers above wrap it or pass it on.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "storage/io_error.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

// The order is fixed: a variant's position is its index, and per-variant
// tables (such as the exception categories) follow it.
enum class StorageErrorKind : uint8_t {
  PageTampered,
  BadPassphrase,
  DatabaseLocked,
  KeyFileMismatch,
  TransactionTooLarge,
  PageIdExhausted,
  TxnIdExhausted,
  DatabaseCorrupted,
  SlotDowngradeDetected,
  LegacySlotWriteOnV1File,
  ChecksumMismatch,
  InvalidPageType,
  KeyTooLarge,
  ValueTooLarge,
  ReadBudgetExceeded,
  InvalidMagic,
  UnsupportedVersion,
  KeyFileIntegrity,
  InvalidKeyFileMagic,
  KeyUnwrapFailed,
  NoWriteTransaction,
  WriteTransactionActive,
  PageOutOfBounds,
  BufferPoolFull,
  UnsupportedCipher,
  UnsupportedKdf,
  FipsViolation,
  TableNotFound,
  TableAlreadyExists,
  NamedTableHashCollision,
  PassphraseRequired,
  Sync,
  Io,
  AuditFailureAfterOperation,
  DurabilityFailureAfterOperation,
  DurabilityAndAuditFailureAfterOperation,
  CorruptOverflowChain,
  RegionSealTampered,
  RegionStoreCorrupt,
  RegionKeysDisabled,
  RegionKeysRequireFile,
  Interrupted,
  TransactionFailed,
  ReopenRequired,
  RegionInUse,
  AtomInUse,
};

inline constexpr size_t kStorageErrorVariantCount = 46;

// Exception categories of the host boundary: 0 encryption, 1 integrity,
// 2 operational, 3 programming, 4 data, 5 not supported; indexed by variant.
extern const std::array<uint8_t, kStorageErrorVariantCount> kStorageErrorCategories;

// The variant's name as the debug form prints it ("PageTampered").
const char* storage_error_kind_name(StorageErrorKind kind);

class StorageError {
 public:
  using Kind = StorageErrorKind;

  // A variant without payload (payload variants read as zero / empty).
  StorageError(Kind kind) : kind_(kind) {}  // NOLINT: implicit on purpose
  // The `Io` variant carrying the error.
  StorageError(IoError io);  // NOLINT: implicit on purpose

  StorageError(const StorageError& other);
  StorageError& operator=(const StorageError& other);
  StorageError(StorageError&&) noexcept = default;
  StorageError& operator=(StorageError&&) noexcept = default;
  ~StorageError();

  static StorageError page_tampered(PageId page);
  static StorageError transaction_too_large(uint64_t capacity);
  static StorageError checksum_mismatch(PageId page);
  static StorageError invalid_page_type(uint16_t type_code, PageId page);
  static StorageError key_too_large(uint64_t size, uint64_t max);
  static StorageError value_too_large(uint64_t size, uint64_t max);
  static StorageError read_budget_exceeded(uint64_t size, uint64_t max_value, uint64_t remaining);
  static StorageError invalid_magic(uint32_t expected, uint32_t found);
  static StorageError unsupported_version(uint32_t version);
  static StorageError page_out_of_bounds(PageId page);
  static StorageError unsupported_cipher(uint8_t cipher_id);
  static StorageError unsupported_kdf(uint8_t kdf_id);
  static StorageError fips_violation(std::string text);
  static StorageError table_not_found(std::string name);
  static StorageError table_already_exists(std::string name);
  static StorageError named_table_hash_collision(std::string requested, std::string existing,
                                                 uint32_t hash);
  static StorageError sync(std::string text);
  static StorageError io(IoError io);
  // Shorthand for `Io` with an engine-made message.
  static StorageError io_message(IoErrorKind kind, std::string message);
  // `operation` is a static text naming the finished operation.
  static StorageError audit_failure_after_operation(const char* operation, StorageError source);
  static StorageError durability_failure_after_operation(const char* operation, IoError source);
  static StorageError durability_and_audit_failure_after_operation(const char* operation,
                                                                   IoError durability,
                                                                   StorageError audit);
  static StorageError corrupt_overflow_chain(std::string text);
  static StorageError region_store_corrupt(std::string text);
  static StorageError region_in_use(uint64_t region_id);
  static StorageError atom_in_use(uint64_t atom_id);

  // A replication error that wraps an I/O error becomes `Io` with that same
  // error; any other becomes `Sync` with the replication error's display text.
  // `take_io()` yields the wrapped I/O error, if any (moving it out).
  template <class SyncErr>
    requires requires(SyncErr& e) {
      { e.take_io() } -> std::same_as<std::optional<IoError>>;
      { e.display() } -> std::convertible_to<std::string>;
    }
  static StorageError from_sync_error(SyncErr&& error) {
    std::optional<IoError> wrapped = error.take_io();
    if (wrapped) return StorageError(std::move(*wrapped));
    return sync(std::string(error.display()));
  }

  Kind kind() const { return kind_; }
  size_t index() const { return static_cast<size_t>(kind_); }
  uint8_t category() const { return kStorageErrorCategories[index()]; }
  bool is(Kind kind) const { return kind_ == kind; }

  // The fixed one-line text users see.
  std::string display() const;
  // The structural form for internal fault texts; `alternate` puts one field
  // per line.
  std::string debug(bool alternate = false) const;

  // Payload accessors; each is meaningful only for the variants that carry it.
  // The page of PageTampered, ChecksumMismatch, InvalidPageType, PageOutOfBounds.
  PageId page() const { return static_cast<PageId>(n1_); }
  // The type code of InvalidPageType.
  uint16_t page_type() const { return static_cast<uint16_t>(n0_); }
  // The other integer payloads in the order of their fields: capacity; size,
  // max; size, max_value, remaining; expected, found; version; cipher or KDF
  // id; the name hash of a collision; region_id; atom_id.
  uint64_t number(size_t i) const { return i == 0 ? n0_ : i == 1 ? n1_ : n2_; }
  const std::string& text() const { return s0_; }
  const std::string& existing_name() const { return s1_; }
  const char* operation() const { return operation_; }
  const IoError* io_error() const { return io_.get(); }
  const StorageError* source() const { return boxed_.get(); }

 private:
  Kind kind_;
  uint64_t n0_ = 0, n1_ = 0, n2_ = 0;
  std::string s0_, s1_;
  const char* operation_ = nullptr;
  std::unique_ptr<IoError> io_;
  std::unique_ptr<StorageError> boxed_;
};

}  // namespace dz::storage

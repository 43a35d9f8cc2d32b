// The two error types of the replication layer: a message that cannot be
// encoded or decoded (`ProtocolError`), and anything that ends a session
// (`SyncError`). Their display texts are part of what users and peers see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <memory>

#include "storage/error.hpp"
#include "storage/io_error.hpp"
#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

using storage::IoError;
using storage::IoErrorKind;
using storage::StorageError;

class ProtocolError {
 public:
  enum class Kind : uint8_t {
    TooShort,
    UnknownMessageType,
    CountExceedsEntries,
    CapacityUnavailable,
    LengthArithmeticOverflow,
    LengthMismatch,
    InvalidDigestPageType,
    InvalidValueType,
    MessageTooLarge,
    SyncValueTooLarge,
    InvalidLength,
    InvalidBool,
  };

  // `subject` is always one of the fixed labels (a static text).
  ProtocolError(Kind kind, const char* subject, uint64_t a = 0, uint64_t b = 0)
      : kind_(kind), subject_(subject), a_(a), b_(b) {}
  ProtocolError(Kind kind, uint64_t a, uint64_t b = 0) : kind_(kind), a_(a), b_(b) {}

  Kind kind() const { return kind_; }
  std::string display() const;

 private:
  Kind kind_;
  const char* subject_ = "";
  uint64_t a_ = 0, b_ = 0;
};

class SyncError {
 public:
  enum class Kind : uint8_t { Io, Protocol, UnexpectedMessage, Remote, TransportClosed, Database, Patch, Handshake };

  static SyncError io(IoError e) {
    SyncError s(Kind::Io);
    s.io_ = std::make_shared<IoError>(std::move(e));
    return s;
  }
  static SyncError io_message(IoErrorKind kind, std::string message) {
    return io(IoError::custom(kind, std::move(message)));
  }
  // The inner errors of these kinds are kept as their display texts.
  static SyncError protocol(const ProtocolError& e) { return SyncError(Kind::Protocol, e.display()); }
  static SyncError unexpected(std::string expected, std::string got) {
    return SyncError(Kind::UnexpectedMessage, std::move(expected), std::move(got));
  }
  static SyncError remote(std::string text) { return SyncError(Kind::Remote, std::move(text)); }
  static SyncError transport_closed() { return SyncError(Kind::TransportClosed); }
  static SyncError database(StorageError e) {
    SyncError s(Kind::Database);
    s.storage_ = std::make_shared<StorageError>(std::move(e));
    return s;
  }
  static SyncError patch(const PatchError& e) { return SyncError(Kind::Patch, e.display()); }
  static SyncError handshake(std::string text) { return SyncError(Kind::Handshake, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string display() const;
  // The wrapped I/O error of an `Io` error, moved out; none for other kinds.
  std::optional<IoError> take_io();

 private:
  explicit SyncError(Kind kind, std::string text = {}, std::string text2 = {})
      : kind_(kind), text_(std::move(text)), text2_(std::move(text2)) {}

  Kind kind_;
  std::string text_, text2_;
  std::shared_ptr<IoError> io_;
  std::shared_ptr<StorageError> storage_;
};

// The replication error as the storage layer's error: `Io` stays `Io`,
// every other kind becomes `Sync` with its display text.
inline StorageError to_storage_error(SyncError error) { return StorageError::from_sync_error(std::move(error)); }

}  // namespace dz::sync

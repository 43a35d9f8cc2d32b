// The two error types of the replication layer: a message that cannot be
// encoded or decoded (`ProtocolError`), and anything that ends a session
// (`SyncError`). Their display texts are part of what users and peers see.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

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

  static SyncError io(IoError e) { return SyncError(Kind::Io, std::move(e)); }
  static SyncError io_message(IoErrorKind kind, std::string message) {
    return io(IoError::custom(kind, std::move(message)));
  }
  static SyncError protocol(ProtocolError e) { return SyncError(Kind::Protocol, std::move(e)); }
  static SyncError unexpected(std::string expected, std::string got) {
    SyncError s(Kind::UnexpectedMessage, std::monostate{});
    s.text_ = std::move(expected);
    s.text2_ = std::move(got);
    return s;
  }
  static SyncError remote(std::string text) { return SyncError(Kind::Remote, std::move(text)); }
  static SyncError transport_closed() { return SyncError(Kind::TransportClosed, std::monostate{}); }
  static SyncError database(StorageError e) { return SyncError(Kind::Database, std::move(e)); }
  static SyncError patch(PatchError e) { return SyncError(Kind::Patch, std::move(e)); }
  static SyncError handshake(std::string text) { return SyncError(Kind::Handshake, std::move(text)); }

  Kind kind() const { return kind_; }
  std::string display() const;
  // The wrapped I/O error of an `Io` error, moved out; none for other kinds.
  std::optional<IoError> take_io();
  const IoError* io_error() const { return std::get_if<IoError>(&payload_); }
  const StorageError* storage_error() const { return std::get_if<StorageError>(&payload_); }

 private:
  using Payload = std::variant<std::monostate, IoError, ProtocolError, StorageError, PatchError, std::string>;
  SyncError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
  std::string text_, text2_;
};

// The replication error as the storage layer's error: `Io` stays `Io`,
// every other kind becomes `Sync` with its display text.
inline StorageError to_storage_error(SyncError error) { return StorageError::from_sync_error(std::move(error)); }

}  // namespace dz::sync

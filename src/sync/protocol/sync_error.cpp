#include "sync/protocol/sync_error.hpp"

#include <fmt/format.h>

namespace dz::sync {

std::string ProtocolError::display() const {
  switch (kind_) {
    case Kind::TooShort: return fmt::format("{}: expected at least {} bytes, got {}", subject_, a_, b_);
    case Kind::UnknownMessageType: return fmt::format("unknown message type: {}", a_);
    case Kind::CountExceedsEntries: return fmt::format("{}: count {} exceeds the {} entries present", subject_, a_, b_);
    case Kind::CapacityUnavailable: return fmt::format("{}: unable to reserve capacity for {} items", subject_, a_);
    case Kind::LengthArithmeticOverflow: return fmt::format("{}: length arithmetic overflow", subject_);
    case Kind::LengthMismatch: return fmt::format("{}: expected exactly {} bytes, got {}", subject_, a_, b_);
    case Kind::InvalidDigestPageType: return fmt::format("invalid page type in page digest: {}", a_);
    case Kind::InvalidValueType: return fmt::format("invalid value type in diff entry: {}", a_);
    case Kind::MessageTooLarge: return fmt::format("sync message is {} bytes, maximum is {}", a_, b_);
    case Kind::SyncValueTooLarge:
      return fmt::format("sync value is {} bytes, maximum is {}; streaming sync is required", a_, b_);
    case Kind::InvalidLength: return fmt::format("{} length {} is invalid; maximum is {}", subject_, a_, b_);
    case Kind::InvalidBool: return fmt::format("{}: invalid boolean byte {}", subject_, a_);
  }
  return "protocol error";
}

std::string SyncError::display() const {
  switch (kind_) {
    case Kind::Io: return "transport I/O error: " + io_->display();
    case Kind::Protocol: return "protocol error: " + text_;
    case Kind::UnexpectedMessage: return fmt::format("unexpected message: expected {}, got {}", text_, text2_);
    case Kind::Remote: return "remote error: " + text_;
    case Kind::TransportClosed: return "transport closed";
    case Kind::Database: return "database error: " + storage_->display();
    case Kind::Patch: return "patch error: " + text_;
    case Kind::Handshake: return "handshake failed: " + text_;
  }
  return "sync error";
}

std::optional<IoError> SyncError::take_io() {
  if (kind_ != Kind::Io || !io_) return std::nullopt;
  IoError e = std::move(*io_);
  io_.reset();
  return e;
}

}  // namespace dz::sync

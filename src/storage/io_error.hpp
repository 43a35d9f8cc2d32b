// An operating-system or I/O failure: a kind, the OS error code when the
// failure came from a system call, and a message when the engine made it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dz::storage {

enum class IoErrorKind : uint8_t {
  Other,
  NotFound,
  PermissionDenied,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  UnexpectedEof,
  WriteZero,
  Interrupted,
  OutOfMemory,
  IsADirectory,
  NotADirectory,
  StorageFull,
  Unsupported,
};

// The short lower-case description of a kind ("unexpected end of file").
const char* io_error_kind_text(IoErrorKind kind);
// The kind's name as a debug form shows it ("UnexpectedEof").
const char* io_error_kind_name(IoErrorKind kind);

struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::optional<int> os_code;
  std::optional<std::string> message;

  // The error of a failed system call with the given errno value.
  static IoError from_errno(int code);
  // The error of the last failed system call (reads errno).
  static IoError last_os_error();
  // An error the engine makes itself, shown by its message alone.
  static IoError custom(IoErrorKind kind, std::string message);

  // The message when there is one, else "{strerror text} (os error {code})",
  // else the kind's description.
  std::string display() const;
  std::string debug() const;

  bool operator==(const IoError&) const = default;
};

IoErrorKind io_error_kind_from_errno(int code);

}  // namespace dz::storage

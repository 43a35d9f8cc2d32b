#include "storage/io_error.hpp"

#include <cerrno>
#include <cstring>

namespace dz::storage {

const char* io_error_kind_text(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "entity not found";
    case IoErrorKind::PermissionDenied: return "permission denied";
    case IoErrorKind::AlreadyExists: return "entity already exists";
    case IoErrorKind::WouldBlock: return "operation would block";
    case IoErrorKind::InvalidInput: return "invalid input parameter";
    case IoErrorKind::InvalidData: return "invalid data";
    case IoErrorKind::UnexpectedEof: return "unexpected end of file";
    case IoErrorKind::WriteZero: return "write zero";
    case IoErrorKind::Interrupted: return "operation interrupted";
    case IoErrorKind::OutOfMemory: return "out of memory";
    case IoErrorKind::IsADirectory: return "is a directory";
    case IoErrorKind::NotADirectory: return "not a directory";
    case IoErrorKind::StorageFull: return "no storage space";
    case IoErrorKind::Unsupported: return "unsupported";
    case IoErrorKind::Other: break;
  }
  return "other error";
}

const char* io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::OutOfMemory: return "OutOfMemory";
    case IoErrorKind::IsADirectory: return "IsADirectory";
    case IoErrorKind::NotADirectory: return "NotADirectory";
    case IoErrorKind::StorageFull: return "StorageFull";
    case IoErrorKind::Unsupported: return "Unsupported";
    case IoErrorKind::Other: break;
  }
  return "Other";
}

IoErrorKind io_error_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoErrorKind::NotFound;
    case EACCES:
    case EPERM: return IoErrorKind::PermissionDenied;
    case EEXIST: return IoErrorKind::AlreadyExists;
    case EWOULDBLOCK: return IoErrorKind::WouldBlock;
    case EINVAL: return IoErrorKind::InvalidInput;
    case EINTR: return IoErrorKind::Interrupted;
    case ENOMEM: return IoErrorKind::OutOfMemory;
    case EISDIR: return IoErrorKind::IsADirectory;
    case ENOTDIR: return IoErrorKind::NotADirectory;
    case ENOSPC: return IoErrorKind::StorageFull;
    case ENOSYS:
    case EOPNOTSUPP: return IoErrorKind::Unsupported;
    default: return IoErrorKind::Other;
  }
}

IoError IoError::from_errno(int code) {
  IoError e;
  e.kind = io_error_kind_from_errno(code);
  e.os_code = code;
  return e;
}

IoError IoError::last_os_error() { return from_errno(errno); }

IoError IoError::custom(IoErrorKind kind, std::string message) {
  IoError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

namespace {
std::string os_text(int code) {
  char buf[256];
  // The GNU strerror_r returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  return text;
}

void append_quoted(std::string& out, const std::string& s) {
  out += '"';
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  out += '"';
}
}  // namespace

std::string IoError::display() const {
  if (message) return *message;
  if (os_code) return os_text(*os_code) + " (os error " + std::to_string(*os_code) + ")";
  return io_error_kind_text(kind);
}

std::string IoError::debug() const {
  std::string out;
  if (message) {
    out = "Custom { kind: ";
    out += io_error_kind_name(kind);
    out += ", error: ";
    append_quoted(out, *message);
    out += " }";
  } else if (os_code) {
    out = "Os { code: " + std::to_string(*os_code) + ", kind: " + io_error_kind_name(kind) +
          ", message: ";
    append_quoted(out, os_text(*os_code));
    out += " }";
  } else {
    out = "Kind(";
    out += io_error_kind_name(kind);
    out += ")";
  }
  return out;
}

}  // namespace dz::storage

// The messages of a replication session and their byte form: a type byte,
// a little-endian 32-bit payload length, the payload. Only the node ids of
// `Hello` and `HelloAck` are big-endian. The codec checks every limit
// before it allocates, so a hostile length or count cannot make it reserve
// more than the frame could hold.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "sync/protocol/records.hpp"
#include "sync/protocol/sync_error.hpp"

namespace dz::sync {

inline constexpr uint64_t kMaxMessageSize = 67108864;  // whole frame, inclusive
inline constexpr size_t kMessageHeaderSize = 5;
inline constexpr size_t kMaxListCount = 1000000;

namespace msg {

struct Hello {
  uint64_t node_id = 0;
  uint32_t root_page = 0;
  Digest28 root_digest{};
  bool crdt_aware = false;
  bool operator==(const Hello&) const = default;
};
struct HelloAck {
  uint64_t node_id = 0;
  uint32_t root_page = 0;
  Digest28 root_digest{};
  bool in_sync = false;
  bool crdt_aware = false;
  bool operator==(const HelloAck&) const = default;
};
struct DigestRequest {
  std::vector<uint32_t> pages;
  bool operator==(const DigestRequest&) const = default;
};
struct DigestResponse {
  std::vector<PageDigest> digests;
  bool operator==(const DigestResponse&) const = default;
};
struct EntriesRequest {
  std::vector<uint32_t> pages;
  bool operator==(const EntriesRequest&) const = default;
};
struct EntriesResponse {
  std::vector<DiffEntry> entries;
  bool operator==(const EntriesResponse&) const = default;
};
struct PatchData {
  std::vector<uint8_t> patch;
  bool operator==(const PatchData&) const = default;
};
struct PatchAck {
  uint64_t applied = 0;
  uint64_t kept_local = 0;
  uint64_t unchanged = 0;
  bool operator==(const PatchAck&) const = default;
};
struct Done {
  bool operator==(const Done&) const = default;
};
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};
struct PullRequest {
  bool operator==(const PullRequest&) const = default;
};
struct PullResponse {
  uint32_t root_page = 0;
  Digest28 root_digest{};
  bool operator==(const PullResponse&) const = default;
};
struct TableListRequest {
  bool crdt_aware = false;
  bool operator==(const TableListRequest&) const = default;
};
struct TableListResponse {
  std::vector<TableInfo> tables;
  bool operator==(const TableListResponse&) const = default;
};
struct TableSyncBegin {
  std::string name;
  uint32_t root_page = kNoRootPage;
  Digest28 root_digest{};
  bool operator==(const TableSyncBegin&) const = default;
};
struct TableSyncEnd {
  std::string name;
  bool operator==(const TableSyncEnd&) const = default;
};

}  // namespace msg

// One alternative per message type, in the order of the type table's names.
using SyncMessageVariant =
    std::variant<msg::Hello, msg::HelloAck, msg::DigestRequest, msg::DigestResponse, msg::EntriesRequest,
                 msg::EntriesResponse, msg::PatchData, msg::PatchAck, msg::Done, msg::Error, msg::PullRequest,
                 msg::PullResponse, msg::TableListRequest, msg::TableListResponse, msg::TableSyncBegin,
                 msg::TableSyncEnd>;

// A message's frame in two pieces: the 5 header bytes and the payload. The
// payload of `PatchData` is the message's own patch bytes, not a copy: the
// message must outlive the frame.
class EncodedFrame {
 public:
  std::array<uint8_t, kMessageHeaderSize> header{};
  std::span<const uint8_t> payload() const { return borrowed_ ? *borrowed_ : std::span<const uint8_t>(owned_); }
  uint64_t size() const { return kMessageHeaderSize + payload().size(); }

 private:
  friend struct SyncMessage;
  std::vector<uint8_t> owned_;
  std::optional<std::span<const uint8_t>> borrowed_;
};

struct SyncMessage {
  SyncMessageVariant v;

  template <class T>
  SyncMessage(T m) : v(std::move(m)) {}  // NOLINT: implicit on purpose

  template <class T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <class T>
  T& as() { return std::get<T>(v); }
  template <class T>
  const T& as() const { return std::get<T>(v); }

  // The variant's name ("DigestRequest"), which error texts quote.
  const char* name() const;
  uint8_t type_byte() const;
  Result<std::vector<uint8_t>, ProtocolError> encode() const;
  // The same checks and bytes as `encode`, without copying a patch.
  Result<EncodedFrame, ProtocolError> encode_frame() const;
  static Result<SyncMessage, ProtocolError> decode(const uint8_t* data, size_t len);
  static Result<SyncMessage, ProtocolError> decode(const std::vector<uint8_t>& b) { return decode(b.data(), b.size()); }
  // One frame received in two pieces: its first min(5, length) bytes and
  // the rest. The checks and errors are those of `decode` on the whole
  // frame; a `PatchData` message takes the payload over without a copy.
  static Result<SyncMessage, ProtocolError> decode(std::span<const uint8_t> header, std::vector<uint8_t>&& payload);

  bool operator==(const SyncMessage&) const = default;
};

}  // namespace dz::sync

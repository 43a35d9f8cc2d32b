#include "sync/protocol/sync_message.hpp"

#include <algorithm>
#include <limits>
#include <new>
#include <type_traits>

#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::sync {

namespace {

using PK = ProtocolError::Kind;

template <class>
inline constexpr bool kAlwaysFalse = false;

template <class T>
constexpr uint8_t type_of() {
  using namespace msg;
  if constexpr (std::is_same_v<T, Hello>) return 16;
  else if constexpr (std::is_same_v<T, HelloAck>) return 17;
  else if constexpr (std::is_same_v<T, DigestRequest>) return 2;
  else if constexpr (std::is_same_v<T, DigestResponse>) return 3;
  else if constexpr (std::is_same_v<T, EntriesRequest>) return 4;
  else if constexpr (std::is_same_v<T, EntriesResponse>) return 5;
  else if constexpr (std::is_same_v<T, PatchData>) return 6;
  else if constexpr (std::is_same_v<T, PatchAck>) return 7;
  else if constexpr (std::is_same_v<T, Done>) return 8;
  else if constexpr (std::is_same_v<T, Error>) return 9;
  else if constexpr (std::is_same_v<T, PullRequest>) return 10;
  else if constexpr (std::is_same_v<T, PullResponse>) return 11;
  else if constexpr (std::is_same_v<T, TableListRequest>) return 18;
  else if constexpr (std::is_same_v<T, TableListResponse>) return 19;
  else if constexpr (std::is_same_v<T, TableSyncBegin>) return 20;
  else if constexpr (std::is_same_v<T, TableSyncEnd>) return 21;
  else static_assert(kAlwaysFalse<T>);
}

constexpr const char* kNames[] = {"Hello", "HelloAck", "DigestRequest", "DigestResponse", "EntriesRequest",
                                  "EntriesResponse", "PatchData", "PatchAck", "Done", "Error", "PullRequest",
                                  "PullResponse", "TableListRequest", "TableListResponse", "TableSyncBegin",
                                  "TableSyncEnd"};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();

bool add_overflows(uint64_t& total, uint64_t add) {
  if (total > kU64Max - add) return true;
  total += add;
  return false;
}

// The payload size of a message, after its checks; none of the bytes are
// allocated yet.
Result<uint64_t, ProtocolError> payload_size(const SyncMessageVariant& v) {
  return std::visit(
      [](const auto& m) -> Result<uint64_t, ProtocolError> {
        using T = std::decay_t<decltype(m)>;
        using namespace msg;
        if constexpr (std::is_same_v<T, Hello>) return 41;
        else if constexpr (std::is_same_v<T, HelloAck>) return 42;
        else if constexpr (std::is_same_v<T, PatchAck>) return 24;
        else if constexpr (std::is_same_v<T, Done> || std::is_same_v<T, PullRequest>) return 0;
        else if constexpr (std::is_same_v<T, PullResponse>) return 32;
        else if constexpr (std::is_same_v<T, TableListRequest>) return 1;
        else if constexpr (std::is_same_v<T, DigestRequest> || std::is_same_v<T, EntriesRequest>) {
          if (m.pages.size() > kMaxListCount)
            return fail(ProtocolError(PK::CountExceedsEntries, "page request", m.pages.size(), kMaxListCount));
          return 4 + 4 * uint64_t{m.pages.size()};
        } else if constexpr (std::is_same_v<T, DigestResponse>) {
          if (m.digests.size() > kMaxListCount)
            return fail(ProtocolError(PK::CountExceedsEntries, "DigestResponse", m.digests.size(), kMaxListCount));
          uint64_t size = 4;
          for (const PageDigest& d : m.digests) {
            if (d.children.size() > kMaxDigestChildren)
              return fail(ProtocolError(PK::CountExceedsEntries, "PageDigest children", d.children.size(),
                                        kMaxDigestChildren));
            if (add_overflows(size, 38 + 4 * uint64_t{d.children.size()}))
              return fail(ProtocolError(PK::LengthArithmeticOverflow, "DigestResponse"));
          }
          return size;
        } else if constexpr (std::is_same_v<T, EntriesResponse>) {
          if (m.entries.size() > kMaxListCount)
            return fail(ProtocolError(PK::CountExceedsEntries, "EntriesResponse", m.entries.size(), kMaxListCount));
          uint64_t size = 4;
          for (const DiffEntry& e : m.entries) {
            if (e.value_type > 2) return fail(ProtocolError(PK::InvalidValueType, e.value_type));
            if (e.key.size() > kMaxSyncKeySize)
              return fail(ProtocolError(PK::InvalidLength, "DiffEntry key", e.key.size(), kMaxSyncKeySize));
            if (e.value.size() > kSyncValueLimit)
              return fail(ProtocolError(PK::SyncValueTooLarge, e.value.size(), kSyncValueLimit));
            if (add_overflows(size, 7 + uint64_t{e.key.size()} + e.value.size()))
              return fail(ProtocolError(PK::LengthArithmeticOverflow, "EntriesResponse"));
          }
          return size;
        } else if constexpr (std::is_same_v<T, TableListResponse>) {
          if (m.tables.size() > kMaxListCount)
            return fail(ProtocolError(PK::CountExceedsEntries, "TableListResponse", m.tables.size(), kMaxListCount));
          uint64_t size = 4;
          for (const TableInfo& t : m.tables) {
            if (t.name.empty() || t.name.size() > kMaxTableNameSize)
              return fail(ProtocolError(PK::InvalidLength, "TableInfo name", t.name.size(), kMaxTableNameSize));
            if (add_overflows(size, 34 + uint64_t{t.name.size()}))
              return fail(ProtocolError(PK::LengthArithmeticOverflow, "TableListResponse"));
          }
          return size;
        } else if constexpr (std::is_same_v<T, TableSyncBegin>) {
          if (m.name.empty() || m.name.size() > kMaxTableNameSize)
            return fail(ProtocolError(PK::InvalidLength, "TableSyncBegin name", m.name.size(), kMaxTableNameSize));
          return m.name.size() + 34;
        } else if constexpr (std::is_same_v<T, TableSyncEnd>) {
          if (m.name.empty() || m.name.size() > kMaxTableNameSize)
            return fail(ProtocolError(PK::InvalidLength, "TableSyncEnd name", m.name.size(), kMaxTableNameSize));
          return m.name.size() + 2;
        } else if constexpr (std::is_same_v<T, PatchData>) {
          return m.patch.size();
        } else if constexpr (std::is_same_v<T, Error>) {
          return 4 + uint64_t{m.message.size()};
        } else {
          static_assert(kAlwaysFalse<T>);
        }
      },
      v);
}

class Writer {
 public:
  explicit Writer(std::vector<uint8_t>& out) : out_(out) {}
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(&v, 2, store_u16); }
  void u32(uint32_t v) { put(&v, 4, store_u32); }
  void u64(uint64_t v) { put(&v, 8, store_u64); }
  void be64(uint64_t v) {
    uint8_t b[8];
    store_be64(b, v);
    bytes(b, 8);
  }
  void bytes(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    out_.insert(out_.end(), b, b + n);
  }
  void digest(const Digest28& d) { bytes(d.data(), d.size()); }

 private:
  template <class V, class F>
  void put(const V* v, size_t n, F store) {
    uint8_t b[8];
    store(b, *v);
    bytes(b, n);
  }
  std::vector<uint8_t>& out_;
};

void write_payload(Writer& w, const SyncMessageVariant& v) {
  std::visit(
      [&w](const auto& m) {
        using T = std::decay_t<decltype(m)>;
        using namespace msg;
        if constexpr (std::is_same_v<T, Hello>) {
          w.be64(m.node_id);
          w.u32(m.root_page);
          w.digest(m.root_digest);
          w.u8(m.crdt_aware);
        } else if constexpr (std::is_same_v<T, HelloAck>) {
          w.be64(m.node_id);
          w.u32(m.root_page);
          w.digest(m.root_digest);
          w.u8(m.in_sync);
          w.u8(m.crdt_aware);
        } else if constexpr (std::is_same_v<T, DigestRequest> || std::is_same_v<T, EntriesRequest>) {
          w.u32(static_cast<uint32_t>(m.pages.size()));
          for (uint32_t p : m.pages) w.u32(p);
        } else if constexpr (std::is_same_v<T, DigestResponse>) {
          w.u32(static_cast<uint32_t>(m.digests.size()));
          for (const PageDigest& d : m.digests) {
            w.u32(d.page);
            w.u16(d.page_type);
            w.digest(d.digest);
            w.u32(static_cast<uint32_t>(d.children.size()));
            for (uint32_t c : d.children) w.u32(c);
          }
        } else if constexpr (std::is_same_v<T, EntriesResponse>) {
          w.u32(static_cast<uint32_t>(m.entries.size()));
          for (const DiffEntry& e : m.entries) {
            w.u16(static_cast<uint16_t>(e.key.size()));
            w.u32(static_cast<uint32_t>(e.value.size()));
            w.u8(e.value_type);
            w.bytes(e.key.data(), e.key.size());
            w.bytes(e.value.data(), e.value.size());
          }
        } else if constexpr (std::is_same_v<T, PatchData>) {
          w.bytes(m.patch.data(), m.patch.size());
        } else if constexpr (std::is_same_v<T, PatchAck>) {
          w.u64(m.applied);
          w.u64(m.kept_local);
          w.u64(m.unchanged);
        } else if constexpr (std::is_same_v<T, Error>) {
          w.u32(static_cast<uint32_t>(m.message.size()));
          w.bytes(m.message.data(), m.message.size());
        } else if constexpr (std::is_same_v<T, PullResponse>) {
          w.u32(m.root_page);
          w.digest(m.root_digest);
        } else if constexpr (std::is_same_v<T, TableListRequest>) {
          w.u8(m.crdt_aware);
        } else if constexpr (std::is_same_v<T, TableListResponse>) {
          w.u32(static_cast<uint32_t>(m.tables.size()));
          for (const TableInfo& t : m.tables) {
            w.u16(static_cast<uint16_t>(t.name.size()));
            w.bytes(t.name.data(), t.name.size());
            w.u32(t.root_page);
            w.digest(t.root_digest);
          }
        } else if constexpr (std::is_same_v<T, TableSyncBegin>) {
          w.u16(static_cast<uint16_t>(m.name.size()));
          w.bytes(m.name.data(), m.name.size());
          w.u32(m.root_page);
          w.digest(m.root_digest);
        } else if constexpr (std::is_same_v<T, TableSyncEnd>) {
          w.u16(static_cast<uint16_t>(m.name.size()));
          w.bytes(m.name.data(), m.name.size());
        }
      },
      v);
}

template <class Vec>
bool try_reserve(Vec& v, size_t n) {
  try {
    v.reserve(n);
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  } catch (const std::length_error&) {
    return false;
  }
}

Digest28 read_digest(const uint8_t* p) {
  Digest28 d;
  std::copy_n(p, 28, d.begin());
  return d;
}

Result<bool, ProtocolError> read_bool(uint8_t b, const char* label) {
  if (b > 1) return fail(ProtocolError(PK::InvalidBool, label, b));
  return b == 1;
}

// Record decoders: each reads one record at offset `o` of payload `p`
// (length `n`) and advances `o`.
Result<PageDigest, ProtocolError> read_page_digest(const uint8_t* p, uint64_t n, uint64_t& o) {
  if (o > kU64Max - 38) return fail(ProtocolError(PK::LengthArithmeticOverflow, "PageDigest header"));
  if (n < o + 38) return fail(ProtocolError(PK::TooShort, "PageDigest header", o + 38, n));
  PageDigest d;
  d.page = load_u32(p + o);
  d.page_type = load_u16(p + o + 4);
  if (d.page_type < 1 || d.page_type > 4) return fail(ProtocolError(PK::InvalidDigestPageType, d.page_type));
  d.digest = read_digest(p + o + 6);
  const uint32_t c = load_u32(p + o + 34);
  if (c > kMaxDigestChildren)
    return fail(ProtocolError(PK::CountExceedsEntries, "PageDigest children", c, kMaxDigestChildren));
  const uint64_t room = (n - o - 38) / 4;
  if (c > room)
    return fail(ProtocolError(PK::CountExceedsEntries, "PageDigest children", c,
                              std::min<uint64_t>(room, kMaxListCount)));
  if (!try_reserve(d.children, c)) return fail(ProtocolError(PK::CapacityUnavailable, "PageDigest children", c));
  for (uint32_t i = 0; i < c; ++i) d.children.push_back(load_u32(p + o + 38 + 4 * uint64_t{i}));
  o += 38 + 4 * uint64_t{c};
  return d;
}

Result<DiffEntry, ProtocolError> read_diff_entry(const uint8_t* p, uint64_t n, uint64_t& o) {
  if (o > kU64Max - 7) return fail(ProtocolError(PK::LengthArithmeticOverflow, "DiffEntry header"));
  if (n < o + 7) return fail(ProtocolError(PK::TooShort, "DiffEntry header", o + 7, n));
  const uint16_t k = load_u16(p + o);
  const uint32_t v = load_u32(p + o + 2);
  const uint8_t type = p[o + 6];
  if (k > kMaxSyncKeySize) return fail(ProtocolError(PK::InvalidLength, "DiffEntry key", k, kMaxSyncKeySize));
  if (type > 2) return fail(ProtocolError(PK::InvalidValueType, type));
  const uint64_t end = o + 7 + k + uint64_t{v};
  if (n < end) return fail(ProtocolError(PK::TooShort, "DiffEntry data", end, n));
  DiffEntry e;
  e.value_type = type;
  e.key.assign(p + o + 7, p + o + 7 + k);
  e.value.assign(p + o + 7 + k, p + end);
  o = end;
  return e;
}

Result<TableInfo, ProtocolError> read_table_info(const uint8_t* p, uint64_t n, uint64_t& o) {
  if (o > kU64Max - 2) return fail(ProtocolError(PK::LengthArithmeticOverflow, "TableInfo name_len"));
  if (n < o + 2) return fail(ProtocolError(PK::TooShort, "TableInfo name_len", o + 2, n));
  const uint16_t len = load_u16(p + o);
  if (len == 0 || len > kMaxTableNameSize)
    return fail(ProtocolError(PK::InvalidLength, "TableInfo name", len, kMaxTableNameSize));
  if (n < o + 34 + len) return fail(ProtocolError(PK::TooShort, "TableInfo", o + 34 + len, n));
  TableInfo t;
  t.name.assign(reinterpret_cast<const char*>(p + o + 2), len);
  t.root_page = load_u32(p + o + 2 + len);
  t.root_digest = read_digest(p + o + 6 + len);
  o += 34 + uint64_t{len};
  return t;
}

// Count checks first: the count may not exceed what the payload could hold
// at the smallest record size, nor the list limit.
Result<uint32_t, ProtocolError> read_count(const char* name, const uint8_t* p, uint64_t n, uint64_t min_record) {
  if (n < 4) return fail(ProtocolError(PK::TooShort, name, 4, n));
  const uint32_t count = load_u32(p);
  const uint64_t present = std::min<uint64_t>((n - 4) / min_record, kMaxListCount);
  if (count > present) return fail(ProtocolError(PK::CountExceedsEntries, name, count, present));
  return count;
}

template <class Rec, class ReadFn>
Result<std::vector<Rec>, ProtocolError> read_records(const char* name, const uint8_t* p, uint64_t n,
                                                     uint64_t min_record, ReadFn read) {
  const uint32_t count = DZ_TRY(read_count(name, p, n, min_record));
  std::vector<Rec> out;
  if (!try_reserve(out, count)) return fail(ProtocolError(PK::CapacityUnavailable, name, count));
  uint64_t o = 4;
  for (uint32_t i = 0; i < count; ++i) out.push_back(DZ_TRY(read(p, n, o)));
  if (n != o) return fail(ProtocolError(PK::LengthMismatch, name, o, n));
  return out;
}

Result<std::vector<uint32_t>, ProtocolError> read_pages(const char* name, const uint8_t* p, uint64_t n) {
  const uint32_t count = DZ_TRY(read_count(name, p, n, 4));
  std::vector<uint32_t> pages;
  if (!try_reserve(pages, count)) return fail(ProtocolError(PK::CapacityUnavailable, name, count));
  for (uint32_t i = 0; i < count; ++i) pages.push_back(load_u32(p + 4 + 4 * uint64_t{i}));
  if (n != 4 + 4 * uint64_t{count}) return fail(ProtocolError(PK::LengthMismatch, name, 4 + 4 * uint64_t{count}, n));
  return pages;
}

Result<std::string, ProtocolError> read_scoped_name(const char* name, const char* name_label, const uint8_t* p,
                                                    uint64_t n, uint64_t trailer) {
  if (n < 2) return fail(ProtocolError(PK::TooShort, name, 2, n));
  const uint16_t len = load_u16(p);
  if (len == 0 || len > kMaxTableNameSize)
    return fail(ProtocolError(PK::InvalidLength, name_label, len, kMaxTableNameSize));
  if (n != len + trailer) return fail(ProtocolError(PK::LengthMismatch, name, len + trailer, n));
  return std::string(reinterpret_cast<const char*>(p + 2), len);
}

Result<void, ProtocolError> fixed_size(const char* name, uint64_t expected, uint64_t n) {
  if (n != expected) return fail(ProtocolError(PK::LengthMismatch, name, expected, n));
  return {};
}

// The checks of a frame's header against the frame's length `len`.
Result<void, ProtocolError> check_frame(const uint8_t* header, uint64_t len) {
  if (len < kMessageHeaderSize) return fail(ProtocolError(PK::TooShort, "message header", 5, len));
  const uint64_t n = load_u32(header + 1);
  if (n >= kMaxMessageSize - 4) return fail(ProtocolError(PK::MessageTooLarge, n + 5, kMaxMessageSize));
  if (len < n + 5) return fail(ProtocolError(PK::TooShort, "message payload", n + 5, len));
  if (len > n + 5) return fail(ProtocolError(PK::LengthMismatch, "message frame", n + 5, len));
  return {};
}

// The message of type `type` from its payload `p` of `n` bytes; a patch is
// taken from `owned` when given (it holds the same bytes).
Result<SyncMessage, ProtocolError> decode_payload(uint8_t type, const uint8_t* p, uint64_t n,
                                                  std::vector<uint8_t>* owned) {
  using namespace msg;
  switch (type) {
    case 16: {
      DZ_CHECK(fixed_size("Hello", 41, n));
      Hello h{load_be64(p), load_u32(p + 8), read_digest(p + 12), false};
      h.crdt_aware = DZ_TRY(read_bool(p[40], "Hello crdt_aware"));
      return SyncMessage(h);
    }
    case 17: {
      DZ_CHECK(fixed_size("HelloAck", 42, n));
      HelloAck h{load_be64(p), load_u32(p + 8), read_digest(p + 12), false, false};
      h.in_sync = DZ_TRY(read_bool(p[40], "HelloAck in_sync"));
      h.crdt_aware = DZ_TRY(read_bool(p[41], "HelloAck crdt_aware"));
      return SyncMessage(h);
    }
    case 2: return SyncMessage(DigestRequest{DZ_TRY(read_pages("DigestRequest", p, n))});
    case 4: return SyncMessage(EntriesRequest{DZ_TRY(read_pages("EntriesRequest", p, n))});
    case 3:
      return SyncMessage(DigestResponse{DZ_TRY(read_records<PageDigest>("DigestResponse", p, n, 38, read_page_digest))});
    case 5:
      return SyncMessage(EntriesResponse{DZ_TRY(read_records<DiffEntry>("EntriesResponse", p, n, 7, read_diff_entry))});
    case 19:
      return SyncMessage(
          TableListResponse{DZ_TRY(read_records<TableInfo>("TableListResponse", p, n, 34, read_table_info))});
    case 6: return SyncMessage(PatchData{owned ? std::move(*owned) : std::vector<uint8_t>(p, p + n)});
    case 7:
      DZ_CHECK(fixed_size("PatchAck", 24, n));
      return SyncMessage(PatchAck{load_u64(p), load_u64(p + 8), load_u64(p + 16)});
    case 8:
      DZ_CHECK(fixed_size("Done", 0, n));
      return SyncMessage(Done{});
    case 9: {
      if (n < 4) return fail(ProtocolError(PK::TooShort, "Error", 4, n));
      const uint64_t t = load_u32(p);
      if (n != 4 + t) return fail(ProtocolError(PK::LengthMismatch, "Error", 4 + t, n));
      return SyncMessage(Error{utf8_lossy(std::string_view(reinterpret_cast<const char*>(p + 4), t))});
    }
    case 10:
      DZ_CHECK(fixed_size("PullRequest", 0, n));
      return SyncMessage(PullRequest{});
    case 11:
      DZ_CHECK(fixed_size("PullResponse", 32, n));
      return SyncMessage(PullResponse{load_u32(p), read_digest(p + 4)});
    case 18: {
      DZ_CHECK(fixed_size("TableListRequest", 1, n));
      return SyncMessage(TableListRequest{DZ_TRY(read_bool(p[0], "TableListRequest crdt_aware"))});
    }
    case 20: {
      std::string name = DZ_TRY(read_scoped_name("TableSyncBegin", "TableSyncBegin name", p, n, 34));
      const uint64_t at = 2 + name.size();
      return SyncMessage(TableSyncBegin{std::move(name), load_u32(p + at), read_digest(p + at + 4)});
    }
    case 21: return SyncMessage(TableSyncEnd{DZ_TRY(read_scoped_name("TableSyncEnd", "TableSyncEnd name", p, n, 2))});
    default: return fail(ProtocolError(PK::UnknownMessageType, type));
  }
}


}  // namespace

const char* SyncMessage::name() const { return kNames[v.index()]; }

uint8_t SyncMessage::type_byte() const {
  return std::visit([](const auto& m) { return type_of<std::decay_t<decltype(m)>>(); }, v);
}

Result<EncodedFrame, ProtocolError> SyncMessage::encode_frame() const {
  const uint64_t payload = DZ_TRY(payload_size(v));
  if (payload > kU64Max - kMessageHeaderSize) return fail(ProtocolError(PK::LengthArithmeticOverflow, "message"));
  const uint64_t size = payload + kMessageHeaderSize;
  if (size > kMaxMessageSize) return fail(ProtocolError(PK::MessageTooLarge, size, kMaxMessageSize));
  EncodedFrame frame;
  if (const auto* patch = std::get_if<msg::PatchData>(&v)) {
    frame.borrowed_ = std::span<const uint8_t>(patch->patch);
  } else {
    if (!try_reserve(frame.owned_, payload))
      return fail(ProtocolError(PK::CapacityUnavailable, "serialized message", size));
    Writer w(frame.owned_);
    write_payload(w, v);
    if (frame.size() != size)
      return fail(ProtocolError(PK::LengthMismatch, "serialized message", size, frame.size()));
  }
  frame.header[0] = type_byte();
  store_u32(frame.header.data() + 1, static_cast<uint32_t>(payload));
  return frame;
}

Result<std::vector<uint8_t>, ProtocolError> SyncMessage::encode() const {
  const EncodedFrame frame = DZ_TRY(encode_frame());
  std::vector<uint8_t> out;
  if (!try_reserve(out, frame.size()))
    return fail(ProtocolError(PK::CapacityUnavailable, "serialized message", frame.size()));
  out.insert(out.end(), frame.header.begin(), frame.header.end());
  out.insert(out.end(), frame.payload().begin(), frame.payload().end());
  return out;
}


Result<SyncMessage, ProtocolError> SyncMessage::decode(const uint8_t* data, size_t len) {
  DZ_CHECK(check_frame(data, len));
  return decode_payload(data[0], data + kMessageHeaderSize, len - kMessageHeaderSize, nullptr);
}

Result<SyncMessage, ProtocolError> SyncMessage::decode(std::span<const uint8_t> header,
                                                       std::vector<uint8_t>&& payload) {
  if (header.size() < kMessageHeaderSize) return decode(header.data(), header.size());
  DZ_CHECK(check_frame(header.data(), kMessageHeaderSize + uint64_t{payload.size()}));
  return decode_payload(header[0], payload.data(), payload.size(), &payload);
}

}  // namespace dz::sync

#include "core/audit/format.hpp"

#include <algorithm>
#include <cstring>
#include <ctime>

#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::core::audit {

namespace fs = std::filesystem;

namespace {
fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}
}  // namespace

fs::path audit_log_path(const fs::path& database_path) { return with_suffix(database_path, kAuditSuffix); }
fs::path upgrade_image_path(const fs::path& audit_path) { return with_suffix(audit_path, kUpgradeSuffix); }
fs::path rotation_work_path(const fs::path& audit_path) { return with_suffix(audit_path, kWorkDirSuffix); }

fs::path generation_path(const fs::path& audit_path, uint32_t generation) {
  if (generation == 0) return audit_path;
  fs::path out = audit_path;
  out += '.';
  out += std::to_string(generation);
  return out;
}

std::array<uint8_t, kHeaderSize> AuditHeader::encode() const {
  std::array<uint8_t, kHeaderSize> b{};
  store_u32(b.data(), magic);
  store_u32(b.data() + 4, version);
  store_u64(b.data() + 8, file_id);
  store_u64(b.data() + 16, created);
  store_u64(b.data() + kHeaderCountOffset, declared_count);
  std::copy(seed.begin(), seed.end(), b.begin() + 32);
  return b;
}

AuditHeader AuditHeader::decode(std::span<const uint8_t, kHeaderSize> b) {
  AuditHeader h;
  h.magic = load_u32(b.data());
  h.version = load_u32(b.data() + 4);
  h.file_id = load_u64(b.data() + 8);
  h.created = load_u64(b.data() + 16);
  h.declared_count = load_u64(b.data() + kHeaderCountOffset);
  std::copy(b.begin() + 32, b.end(), h.seed.begin());
  return h;
}

ChainValue AuditHeader::chain_start() const { return version == 2 ? seed : ChainValue{}; }

uint64_t audit_now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000'000ull + static_cast<uint64_t>(ts.tv_nsec);
}

std::vector<uint8_t> entry_covered_bytes(uint64_t time_ns, uint64_t sequence, uint16_t event_type,
                                         std::span<const uint8_t> detail) {
  // Sized once and filled in place: the covered bytes are a fixed layout.
  std::vector<uint8_t> out(kEntryFixedPrefix - 4 + detail.size());
  uint8_t* p = out.data();
  store_u32(p, kEntryLengthBase + static_cast<uint32_t>(detail.size()));
  store_u64(p + 4, time_ns);
  store_u64(p + 12, sequence);
  store_u16(p + 20, event_type);
  store_u16(p + 22, static_cast<uint16_t>(detail.size()));
  if (!detail.empty()) std::memcpy(p + 24, detail.data(), detail.size());
  return out;
}

std::vector<uint8_t> encode_entry(std::span<const uint8_t> covered, const ChainValue& tag) {
  std::vector<uint8_t> out(4 + covered.size() + kTagSize);
  store_u32(out.data(), kEntryMagic);
  std::memcpy(out.data() + 4, covered.data(), covered.size());
  std::memcpy(out.data() + 4 + covered.size(), tag.data(), kTagSize);
  return out;
}

std::string_view audit_event_name(uint16_t event_type) {
  static constexpr std::string_view kNames[] = {
      "Database created",   "Database opened",     "Database closed",      "Passphrase changed",
      "Key backup exported", "Backup created",     "Compaction performed", "Integrity check performed",
  };
  if (event_type < kMinEventType || event_type > kMaxEventType) return {};
  return kNames[event_type - 1];
}

AuditEventDetail AuditEventDetail::decode(uint16_t type, std::span<const uint8_t> d) {
  AuditEventDetail out;
  auto raw = [&] {
    out = AuditEventDetail{};
    out.kind = Kind::Raw;
    out.raw_size = d.size();
    return out;
  };
  switch (type) {
    case 1:
      if (d.size() != 2 || d[0] >= 2 || d[1] > 1) return raw();
      out.kind = Kind::Created;
      out.legacy_cipher_request = d[0] == 1;
      out.pbkdf2 = d[1] == 1;
      return out;
    case 2:  // an open that had to serve the other commit slot says so
      if (d.empty()) return out;
      [[fallthrough]];
    case 5:
    case 6:
    case 7: {
      if (d.size() < 2 || load_u16(d.data()) != d.size() - 2) return raw();
      auto text = d.subspan(2);
      if (!utf8_valid(text)) return raw();
      out.kind = Kind::Text;
      out.text.assign(reinterpret_cast<const char*>(text.data()), text.size());
      return out;
    }
    case 8:
      if (d.size() != 4) return raw();
      out.kind = Kind::Count;
      out.count = load_u32(d.data());
      return out;
    default:
      if (!d.empty()) return raw();
      return out;
  }
}

std::string AuditEventDetail::display() const {
  switch (kind) {
    case Kind::None:
      return {};
    case Kind::Created: {
      const char* kdf = pbkdf2 ? "PBKDF2-HMAC-SHA256" : "Argon2id";
      if (legacy_cipher_request) return std::string("legacy ChaCha20 request recorded; effective AES-256-CTR, ") + kdf;
      return std::string("AES-256-CTR, ") + kdf;
    }
    case Kind::Text:
      return text;
    case Kind::Count:
      if (count == 0) return "no errors";
      if (count == 1) return "1 error";
      return std::to_string(count) + " errors";
    case Kind::Raw:
      return std::to_string(raw_size) + " undecoded bytes";
  }
  return {};
}

std::array<uint8_t, 2> created_detail(bool pbkdf2) { return {0, static_cast<uint8_t>(pbkdf2 ? 1 : 0)}; }

std::vector<uint8_t> text_detail(std::string_view text) {
  std::vector<uint8_t> b(2 + text.size());
  store_u16(b.data(), static_cast<uint16_t>(text.size()));
  std::copy(text.begin(), text.end(), b.begin() + 2);
  return b;
}

std::array<uint8_t, 4> integrity_count_detail(uint64_t issues) {
  std::array<uint8_t, 4> b{};
  store_u32(b.data(), static_cast<uint32_t>(issues));
  return b;
}

}  // namespace dz::core::audit

#include "mem/atoms/idempotency_mac.hpp"

#include <cstring>
#include <vector>

#include "base/hash.hpp"
#include "mem/atoms/scrub.hpp"

namespace dz::mem {
namespace {

// The framed message, laid out in one buffer reserved at its final size by
// the caller, so that building it moves each byte once.
class Message {
 public:
  explicit Message(size_t size) { bytes_.reserve(size); }
  ~Message() { scrub_bytes(bytes_); }
  void u8(uint8_t v) { bytes_.push_back(v); }
  void u64(uint64_t v) {
    uint8_t le[8];
    for (int i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(v >> (8 * i));
    bytes_.insert(bytes_.end(), le, le + 8);
  }
  void f32(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    uint8_t le[4];
    for (int i = 0; i < 4; ++i) le[i] = static_cast<uint8_t>(bits >> (8 * i));
    bytes_.insert(bytes_.end(), le, le + 4);
  }
  void field(std::string_view s) {
    u64(s.size());
    bytes_.insert(bytes_.end(), s.begin(), s.end());
  }
  void optional_time(const std::optional<int64_t>& t) {
    if (!t) return u8(0);
    u8(1);
    u64(static_cast<uint64_t>(*t));
  }
  std::span<const uint8_t> bytes() const { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace

std::string mac_hex(const storage::Key32* key, std::span<const uint8_t> message) {
  Blake3 hasher = key ? Blake3::keyed(key->span()) : Blake3();
  hasher.update(message);
  Blake3Digest digest = hasher.finalize();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  return out;
}

std::string idempotency_key_mac(const storage::Key32* identity_key, std::string_view kind, std::string_view key) {
  Message m(3 * 8 + kIdempotencyKeyLabel.size() + kind.size() + key.size());
  m.field(kIdempotencyKeyLabel);
  m.field(kind);
  m.field(key);
  return mac_hex(identity_key, m.bytes());
}

Result<std::string, MemoryError> idempotency_request_mac(const storage::Key32* identity_key,
                                                         std::string_view key_mac, const AtomInput& atom,
                                                         std::string_view payload_json,
                                                         std::span<const int64_t> sources,
                                                         const json::JsonValue* evidence) {
  std::string evidence_json;
  if (evidence) {
    auto text = compact_json(*evidence);
    if (!text) return fail(MemoryError::invalid_data("evidence_ref not serializable: " + text.error().display()));
    evidence_json = std::move(*text);
  }
  // Six framed fields, two f32s, two optional times, two flags, the
  // embedding and the sources with their counts.
  const size_t fields = kIdempotencyRequestLabel.size() + key_mac.size() + atom.kind.size() + atom.text.size() +
                        payload_json.size() + evidence_json.size();
  const size_t embedding = atom.embedding ? 8 + 4 * atom.embedding->size() : 0;
  Message m(6 * 8 + fields + 2 * 4 + 2 * 9 + 2 + embedding + 8 + 8 * sources.size());
  m.field(kIdempotencyRequestLabel);
  m.field(key_mac);
  m.field(atom.kind);
  m.field(atom.text);
  m.field(payload_json);
  m.f32(atom.importance);
  m.f32(atom.confidence);
  m.optional_time(atom.created_at);
  m.optional_time(atom.expires_at);
  m.u8(atom.immutable ? 1 : 0);
  if (!atom.embedding) {
    m.u8(0);
  } else {
    m.u8(1);
    m.u64(atom.embedding->size());
    for (float f : *atom.embedding) m.f32(f);
  }
  m.u64(sources.size());
  for (int64_t s : sources) m.u64(static_cast<uint64_t>(s));
  m.field(evidence_json);
  std::string mac = mac_hex(identity_key, m.bytes());
  scrub_text(evidence_json);
  return mac;
}

}  // namespace dz::mem

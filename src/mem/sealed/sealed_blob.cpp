#include "mem/sealed/sealed_blob.hpp"

#include <cstring>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "base/utf8.hpp"
#include "mem/atoms/scrub.hpp"

namespace dz::mem {
namespace {

uint32_t get_u32(std::span<const uint8_t> b, size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 | uint32_t{b[at + 3]} << 24;
}

MemoryError truncated() { return MemoryError::invalid_data("sealed atom blob is truncated"); }

}  // namespace

std::vector<uint8_t> build_sealed_blob(std::span<const float> embedding, std::string_view text,
                                       std::string_view payload_json) {
  // Little-endian fields laid out in one buffer: the floats' own bytes are
  // their little-endian bits (the host is little-endian).
  const size_t vector_bytes = 4 * embedding.size();
  std::vector<uint8_t> out(10 + vector_bytes + text.size() + payload_json.size());
  uint8_t* p = out.data();
  store_u16(p, static_cast<uint16_t>(embedding.size()));
  p += 2;
  if (vector_bytes != 0) std::memcpy(p, embedding.data(), vector_bytes);
  p += vector_bytes;
  store_u32(p, static_cast<uint32_t>(text.size()));
  p += 4;
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  p += text.size();
  store_u32(p, static_cast<uint32_t>(payload_json.size()));
  p += 4;
  if (!payload_json.empty()) std::memcpy(p, payload_json.data(), payload_json.size());
  return out;
}

Result<SealedBlobParts, MemoryError> parse_sealed_blob(std::span<const uint8_t> b) {
  const uint64_t n = b.size();
  if (n < 2) return fail(truncated());
  SealedBlobParts parts;
  parts.dim = static_cast<uint16_t>(b[0] | b[1] << 8);
  const uint64_t emb_end = 2 + 4 * uint64_t{parts.dim};
  if (n < emb_end || n < emb_end + 4) return fail(truncated());
  const uint64_t t = get_u32(b, emb_end);
  const uint64_t text_at = emb_end + 4;
  if (n < text_at + t || n < text_at + t + 4) return fail(truncated());
  const uint64_t p = get_u32(b, text_at + t);
  const uint64_t payload_at = text_at + t + 4;
  // All terms are below 2^34, so the sum cannot overflow 64 bits.
  if (payload_at + p > n) return fail(truncated());
  if (payload_at + p != n) return fail(MemoryError::invalid_data("sealed atom blob has trailing bytes"));
  parts.embedding = b.subspan(2, 4 * size_t{parts.dim});
  parts.text = b.subspan(text_at, t);
  parts.payload = b.subspan(payload_at, p);
  return parts;
}

std::vector<float> decode_sealed_embedding(const SealedBlobParts& parts) {
  std::vector<float> out(parts.dim);
  for (size_t i = 0; i < parts.dim; ++i) {
    uint32_t bits = get_u32(parts.embedding, 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return out;
}

void DecodedSealedPayload::scrub() {
  secure_zero(embedding.data(), embedding.capacity() * sizeof(float));
  std::vector<float>().swap(embedding);
  scrub_text(text);
  scrub_text(payload_json);
}

Result<DecodedSealedPayload, MemoryError> decode_sealed_payload(std::span<const uint8_t> plaintext) {
  SealedBlobParts parts = DZ_TRY(parse_sealed_blob(plaintext));
  std::string_view text(reinterpret_cast<const char*>(parts.text.data()), parts.text.size());
  std::string_view payload(reinterpret_cast<const char*>(parts.payload.data()), parts.payload.size());
  if (!utf8_valid(text)) return fail(MemoryError::invalid_data("sealed text is not valid UTF-8"));
  if (!utf8_valid(payload)) return fail(MemoryError::invalid_data("sealed payload is not valid UTF-8"));
  DecodedSealedPayload out;
  out.embedding = decode_sealed_embedding(parts);
  out.text.assign(text);
  out.payload_json.assign(payload);
  return out;
}

}  // namespace dz::mem

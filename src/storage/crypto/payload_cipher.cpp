#include "storage/crypto/payload_cipher.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "storage/crypto/iv_bytes.hpp"

namespace dz::storage {
namespace {

// Payloads from this length on have their tag computed on a thread of its
// own: below it, starting the thread costs more than the overlap saves.
constexpr size_t kSideTagBytes = size_t{4} << 20;

Tag32 payload_tag(const Key32& mac_key, uint64_t context, std::span<const uint8_t> iv,
                  std::span<const uint8_t> ciphertext) {
  HmacSha256 mac(mac_key.span());
  uint8_t ctx[8];
  store_u64(ctx, context);
  mac.update(ctx, 8).update(iv).update(ciphertext);
  return mac.finalize();
}

}  // namespace

void encrypt_payload_untagged(const DataMacKeys& keys, std::span<const uint8_t> plaintext,
                              std::vector<uint8_t>& out) {
  Iv16 iv;
  do {
    take_iv_bytes(iv);
  } while (!ctr_fits(iv, plaintext.size()));
  out.assign(plaintext.size() + kPayloadOverhead, 0);
  std::memcpy(out.data(), iv.data(), 16);
  std::span<uint8_t> cipher(out.data() + 16, plaintext.size());
  if (!plaintext.empty()) std::memcpy(cipher.data(), plaintext.data(), plaintext.size());
  (void)aes256_ctr_apply(keys.enc_key, iv, cipher);
}

std::vector<uint8_t> encrypt_payload(const DataMacKeys& keys, uint64_t context,
                                     std::span<const uint8_t> plaintext) {
  std::vector<uint8_t> out;
  encrypt_payload_untagged(keys, plaintext, out);
  const size_t n = plaintext.size();
  Tag32 tag = payload_tag(keys.mac_key, context, std::span<const uint8_t>(out.data(), 16),
                          std::span<const uint8_t>(out.data() + 16, n));
  std::memcpy(out.data() + 16 + n, tag.data(), 32);
  return out;
}

Result<std::vector<uint8_t>, StorageError> decrypt_payload(const DataMacKeys& keys,
                                                           uint64_t context,
                                                           std::span<const uint8_t> sealed) {
  if (sealed.size() < kPayloadOverhead) return fail(StorageError(StorageErrorKind::RegionSealTampered));
  const size_t n = sealed.size() - kPayloadOverhead;
  auto tag_of = [&] { return payload_tag(keys.mac_key, context, sealed.first(16), sealed.subspan(16, n)); };
  if (n < kSideTagBytes) return decrypt_payload_tagged(keys, sealed, tag_of());
  // The tag and the deciphering each read the whole ciphertext once and
  // take about as long: a large payload (a sealed index segment of tens of
  // megabytes) has its tag computed beside the deciphering. The plaintext
  // is wiped, never returned, when the tag does not match.
  Tag32 tag{};
  std::optional<std::jthread> tagger;
  try {
    tagger.emplace([&] { tag = tag_of(); });
  } catch (const std::system_error&) {
    // No thread to spare: the tag first, as for a short payload.
    return decrypt_payload_tagged(keys, sealed, tag_of());
  }
  Iv16 iv;
  std::copy_n(sealed.data(), 16, iv.begin());
  std::vector<uint8_t> plain(sealed.begin() + 16, sealed.begin() + 16 + static_cast<ptrdiff_t>(n));
  const bool deciphered = aes256_ctr_apply(keys.enc_key, iv, plain);
  tagger->join();
  if (!tags_equal_ct(tag, std::span<const uint8_t, 32>(sealed.data() + 16 + n, 32)) || !deciphered) {
    secure_zero(plain.data(), plain.size());
    return fail(StorageError(StorageErrorKind::RegionSealTampered));
  }
  return plain;
}

Result<std::vector<uint8_t>, StorageError> decrypt_payload_tagged(const DataMacKeys& keys,
                                                                  std::span<const uint8_t> sealed, const Tag32& tag) {
  const StorageError tampered(StorageErrorKind::RegionSealTampered);
  const size_t n = sealed.size() - kPayloadOverhead;
  if (!tags_equal_ct(tag, std::span<const uint8_t, 32>(sealed.data() + 16 + n, 32))) return fail(tampered);
  Iv16 iv;
  std::copy_n(sealed.data(), 16, iv.begin());
  std::vector<uint8_t> plain(sealed.begin() + 16, sealed.begin() + 16 + static_cast<ptrdiff_t>(n));
  if (!aes256_ctr_apply(keys.enc_key, iv, plain)) return fail(tampered);
  return plain;
}

}  // namespace dz::storage

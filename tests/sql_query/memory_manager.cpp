#include "memory_manager.hpp"

#include <array>
#include <span>
#include <stdexcept>

#include "storage/crypto/keys.hpp"
#include "storage/io/memory_io.hpp"

namespace dz::sql::testing {

namespace {

storage::Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return storage::Key32(std::span<const uint8_t, 32>(b));
}

}  // namespace

std::unique_ptr<txn::TxnManager> make_memory_manager(size_t cache_pages) {
  const storage::Key32 data = key_of(0x11), mac = key_of(0x22);
  auto m = txn::TxnManager::create(std::make_unique<storage::MemoryIo>(), data, mac, 7, 0x1234,
                                   storage::hmac_sha256_key_over_32(mac, data), cache_pages, txn::SyncMode::Off);
  if (!m) throw std::runtime_error(m.error().display());
  return std::move(*m);
}

}  // namespace dz::sql::testing

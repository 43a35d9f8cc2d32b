#include "storage/buffer/pool.hpp"

#include "storage/crypto/page_cipher.hpp"
#include "storage/page/checked_decode.hpp"

namespace dz::storage::BufferPool {

Result<std::shared_ptr<Page>, StorageError> load_page(PageIo& io, PageId id, uint64_t offset,
                                                      const Key32& data_key,
                                                      const PageMacState& mac_state) {
  // Neither buffer is zeroed first: the read fills the frame and the
  // decryption the whole body, and a failure discards both.
  std::array<uint8_t, kFrameSize> frame;
  DZ_CHECK(io.read_page(offset, frame));
  auto page = std::make_shared_for_overwrite<Page>();
  DZ_CHECK(PageCipher::decrypt_page(data_key, mac_state, id, frame, page->bytes()));
  if (!page::checksum_ok(page->bytes())) return fail(StorageError::checksum_mismatch(id));
  DZ_CHECK(page_checked_decode(page->bytes(), id));
  return page;
}

}  // namespace dz::storage::BufferPool

// Overflow chains: values longer than 1920 bytes live in a chain of
// overflow pages; the leaf cell holds an 8-byte reference (head, length).
#include "base/le.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/unsummed_page.hpp"
#include "txn/merkle.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {
constexpr size_t kCapacity = storage::overflow::kPayloadCapacity;
StorageError interrupted() { return StorageError(StorageErrorKind::Interrupted); }
}  // namespace

Result<std::pair<ValueKind, Bytes>, StorageError> WriteTxn::write_overflow_chain(ByteView value) {
  if (value.size() <= storage::kMaxInlineValueSize) {
    return std::make_pair(ValueKind::Inline, Bytes(value.begin(), value.end()));
  }
  const size_t before = alloc_.allocated().size();
  auto run = [&]() -> Result<std::pair<ValueKind, Bytes>, StorageError> {
    const size_t n = (value.size() + kCapacity - 1) / kCapacity;
    const uint32_t length = static_cast<uint32_t>(value.size());
    Blake3 digest = overflow_payload_digest(length);
    if (token_.is_cancelled()) return fail(interrupted());
    std::vector<PageId> ids;
    ids.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (token_.is_cancelled()) return fail(interrupted());
      ids.push_back(DZ_TRY(alloc_.allocate_nonzero()));
    }
    if (token_.is_cancelled()) return fail(interrupted());
    for (size_t i = 0; i < n; ++i) {
      if (token_.is_cancelled()) return fail(interrupted());
      Page pg = storage::create_unsummed_page(ids[i], PageType::Overflow, stamp_);
      storage::BodyMut b = pg.bytes();
      page::set_link(b, i + 1 < n ? ids[i + 1] : 0);
      size_t from = kCapacity * i;
      size_t len = std::min(kCapacity, value.size() - from);
      store_u32(&b[64], static_cast<uint32_t>(len));
      std::copy_n(value.data() + from, len, b.data() + 68);
      page::update_checksum(b);
      digest.update(value.data() + from, len);
      insert_copy(dirty_, ids[i], pg.bytes());
    }
    if (token_.is_cancelled()) return fail(interrupted());
    Digest28 d = first_28(digest);
    Page& head = writable(ids[0]);
    std::copy(d.begin(), d.end(), head.body.begin() + kDigestOffset);
    Bytes ref(8);
    store_u32(ref.data(), ids[0]);
    store_u32(ref.data() + 4, length);
    return std::make_pair(ValueKind::Overflow, std::move(ref));
  };
  auto r = run();
  if (!r && alloc_.allocated().size() > before) mark(r.error());
  return r;
}

Result<void, StorageError> WriteTxn::free_chain_pages(PageId first) {
  auto cancelled = [&] { return token_.is_cancelled(); };
  PageIdSet visited;
  std::vector<PageId> chain;
  for (PageId p = first; p != 0;) {
    if (cancelled()) return fail(interrupted());
    if (!visited.insert(p).second) {
      return fail(StorageError::corrupt_overflow_chain("cycle or duplicate reference to page " +
                                                       std::to_string(p)));
    }
    chain.push_back(p);
    DZ_CHECK(ensure_page_loaded(p));
    auto it = dirty_.find(p);
    if (it == dirty_.end()) return fail(StorageError::page_out_of_bounds(p));
    uint16_t type = page::page_type(it->second->bytes());
    if (type != static_cast<uint16_t>(PageType::Overflow)) {
      return fail(StorageError::invalid_page_type(type, p));
    }
    p = page::link(it->second->bytes());
  }
  if (cancelled()) return fail(interrupted());
  for (PageId p : chain) {
    if (cancelled()) return fail(interrupted());
    alloc_.freed().push_back(p);
  }
  if (cancelled()) return fail(interrupted());
  return {};
}

Result<void, StorageError> WriteTxn::free_overflow_chain(PageId first) {
  return marked(free_chain_pages(first));
}

Result<Bytes, StorageError> WriteTxn::read_overflow_value(PageId first, uint64_t length) {
  OverflowPageSource source = [&](PageId id) -> const Page* {
    auto it = dirty_.find(id);
    return it == dirty_.end() ? nullptr : it->second.get();
  };
  OverflowPageLoader loader = [&](PageId id) { return ensure_page_loaded(id); };
  return txn::read_overflow_value(source, loader, first, length, &token_, budget_.get(), base_->merkle_scheme);
}

}  // namespace dz::txn

// The write transaction's dirty-page map: every page it has read for
// writing, copied or created, by page id. Handles may be shared with the
// buffer pool and snapshots; a body is written only through `make_mut`,
// which copies it first while anyone else still holds it.
#pragma once

#include <bit>
#include <cstdint>
#include <memory>

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include "storage/page/page.hpp"

namespace dz::txn {

using storage::Page;
using PageHandle = std::shared_ptr<Page>;

struct PageIdHash {
  size_t operator()(uint32_t id) const {
    return static_cast<size_t>(std::rotl(uint64_t{id} * 0xf1357aea2e62a9c5ull, 26));
  }
};

using DirtyPageMap = absl::flat_hash_map<uint32_t, PageHandle, PageIdHash>;
using PageIdSet = absl::flat_hash_set<uint32_t, PageIdHash>;

// The writable body of the page in `slot`, copied first when shared.
inline Page& make_mut(PageHandle& slot) {
  if (slot.use_count() != 1) slot = std::make_shared<Page>(*slot);
  return *slot;
}

// A private copy of `body` under `id`, replacing any handle there.
inline Page& insert_copy(DirtyPageMap& dirty, uint32_t id, storage::BodyView body) {
  auto page = std::make_shared<Page>();
  std::copy(body.begin(), body.end(), page->body.begin());
  Page& ref = *page;
  dirty[id] = std::move(page);
  return ref;
}

// A shared committed page as the dirty map holds it; never written in
// place while the pool or a snapshot still holds it (see `make_mut`).
inline PageHandle adopt(storage::PageRef page) { return std::const_pointer_cast<Page>(page); }

}  // namespace dz::txn

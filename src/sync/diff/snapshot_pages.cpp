#include "sync/diff/snapshot_pages.hpp"

#include <vector>

#include "storage/crypto/sha256_batch.hpp"
#include "storage/crypto/sha256_lanes.hpp"
#include "txn/manager.hpp"
#include "txn/snapshot_page_check.hpp"

namespace dz::sync {

namespace {

using storage::StorageError;

StorageError interrupted() { return StorageError(StorageError::Kind::Interrupted); }

}  // namespace

size_t snapshot_page_group() {
  if (storage::sha256_lanes::available()) return storage::sha256_lanes::kLanes;
  // Interleaved pairs: two of them a call, as the read-ahead of scans
  // groups its frames.
  return storage::sha256_batch::width_for(2) != 0 ? 4 : 1;
}

void read_snapshot_pages(txn::ReadTxn& snapshot, std::span<const uint32_t> ids, std::span<std::optional<PageRead>> out) {
  const storage::CommitRecord& record = snapshot.record();
  const bool cancelled = snapshot.cancel_token().is_cancelled();
  std::vector<uint32_t> load;
  std::vector<size_t> at;
  for (size_t i = 0; i < ids.size(); ++i) {
    if (cancelled) {
      out[i].emplace(fail(interrupted()));
    } else if (ids[i] >= record.high_water_mark) {
      out[i].emplace(fail(StorageError::page_out_of_bounds(ids[i])));
    } else {
      load.push_back(ids[i]);
      at.push_back(i);
    }
  }
  if (load.empty()) return;
  std::vector<std::optional<Result<std::shared_ptr<storage::Page>, StorageError>>> frames(load.size());
  snapshot.manager().load_pages(load, false, frames);
  for (size_t j = 0; j < load.size(); ++j) {
    std::optional<PageRead>& slot = out[at[j]];
    auto& frame = *frames[j];
    if (!frame) {
      slot.emplace(fail(std::move(frame).error()));
      continue;
    }
    if (auto checked = txn::check_snapshot_page(record, load[j], (*frame)->bytes()); !checked) {
      slot.emplace(fail(std::move(checked).error()));
    } else if (snapshot.cancel_token().is_cancelled()) {
      slot.emplace(fail(interrupted()));
    } else {
      // The body stays in the page the read made (no other holder sees
      // it), not copied out of it.
      const PageBody* body = &(*frame)->body;
      slot.emplace(PageBodyRef(std::move(*frame), body));
    }
  }
}

}  // namespace dz::sync

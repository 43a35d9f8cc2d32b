#include "core/atom_key_erasure.hpp"

#include <future>
#include <utility>

#include "core/sibling_tombstones.hpp"
#include "core/store_io.hpp"

namespace dz::core {

struct SiblingTombstoneFlush::Flush {
  DatabaseHandle* db = nullptr;
  std::vector<SlotErasure> erased;
  std::future<StoreResult> written;
};

SiblingTombstoneFlush::SiblingTombstoneFlush() = default;
SiblingTombstoneFlush::SiblingTombstoneFlush(SiblingTombstoneFlush&&) noexcept = default;
SiblingTombstoneFlush& SiblingTombstoneFlush::operator=(SiblingTombstoneFlush&&) noexcept = default;

SiblingTombstoneFlush::~SiblingTombstoneFlush() { (void)finish(); }

Result<void, StorageError> SiblingTombstoneFlush::finish() {
  if (!flush_) return {};
  const std::unique_ptr<Flush> flush = std::move(flush_);
  StoreResult written = flush->written.get();
  if (!written) return written;
  auto lock = flush->db->key_stores().lock_atom_store();
  if (AtomStore* store = lock.current()) {
    for (const SlotErasure& e : flush->erased) store->push_free_slot(e.slot, e.new_generation);
  }
  return {};
}

Result<KeysErasedFirst, StorageError> KeysErasedFirst::erase(DatabaseHandle& db, CallerContext& ctx,
                                                             std::span<const KeyBinding> bindings) {
  SiblingTombstones later;
  KeysErasedFirst out;
  out.erased = DZ_TRY(db.tombstone_atom_keys(ctx, bindings, &later));
  if (later.writes.empty()) return out;
  auto flush = std::make_unique<SiblingTombstoneFlush::Flush>();
  flush->db = &db;
  flush->erased = std::move(later.erased);
  flush->written = std::async(std::launch::async, [path = std::move(later.path), writes = std::move(later.writes)] {
    return write_records(path, writes);
  });
  out.siblings.flush_ = std::move(flush);
  return out;
}

}  // namespace dz::core

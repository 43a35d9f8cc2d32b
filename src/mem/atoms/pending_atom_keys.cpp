#include "mem/atoms/pending_atom_keys.hpp"

#include <cstdio>
#include <cstdlib>

#include "core/database.hpp"

namespace dz::mem {

PendingAtomKeys::PendingAtomKeys(EngineLockGuard* span, size_t capacity) : span_(span) { keys_.reserve(capacity); }

PendingAtomKeys::~PendingAtomKeys() {
  if (armed_ && !keys_.empty() && span_ != nullptr) (void)tombstone();
}

void PendingAtomKeys::push(int64_t atom_id, uint32_t slot, uint64_t generation) {
  if (span_ == nullptr) {
    std::fputs("atom key allocations happen only inside a sealed lifecycle span\n", stderr);
    std::abort();
  }
  keys_.push_back(core::KeyBinding{atom_id, slot, static_cast<int64_t>(generation)});
}

Result<void, storage::StorageError> PendingAtomKeys::tombstone() {
  if (keys_.empty()) return {};
  if (span_ == nullptr) {
    std::fputs("track() asserted the capability\n", stderr);
    std::abort();
  }
  core::CallerContext ctx = span_->context();
  DZ_TRY(span_->database().tombstone_atom_keys(ctx, keys_));
  return {};
}

void OwedAtomKeys::add(std::span<const core::KeyBinding> keys) {
  std::lock_guard lock(mu_);
  keys_.insert(keys_.end(), keys.begin(), keys.end());
}

size_t OwedAtomKeys::size() const {
  std::lock_guard lock(mu_);
  return keys_.size();
}

void OwedAtomKeys::drain(EngineLockGuard& guard) {
  std::vector<core::KeyBinding> owed;
  {
    std::lock_guard lock(mu_);
    if (keys_.empty()) return;
    owed.swap(keys_);
  }
  core::CallerContext ctx = guard.context();
  // Bindings whose slot already moved on produce no erasure and no error.
  if (!guard.database().tombstone_atom_keys(ctx, owed)) add(owed);
}

OwedAtomKeys& owed_atom_keys(core::DatabaseHandle& db) {
  auto owed = db.extensions()->get_or_insert<OwedAtomKeys>("mem:owed-atom-keys",
                                                           [] { return std::make_shared<OwedAtomKeys>(); });
  if (!owed) std::abort();
  // The handle's extension map keeps the object for the database's lifetime.
  return *owed;
}

MemoryError settle_failed_write(MemoryError error, PendingAtomKeys& pending) {
  if (!pending.empty()) {
    if (auto erased = pending.tombstone(); !erased) {
      if (pending.span() != nullptr) owed_atom_keys(pending.span()->database()).add(pending.keys());
      error = MemoryError::invalid_data(error.display() + "; additionally failed to tombstone pending atom keys: " +
                                        erased.error().display());
    }
  }
  pending.disarm();
  return error;
}

}  // namespace dz::mem

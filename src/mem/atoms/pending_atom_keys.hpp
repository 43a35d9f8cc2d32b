// Per-atom keys of an encrypted region are live in the atom key store from
// the moment they are stored, before the row that names them commits. The
// guard lists them so that a write whose transaction does not commit erases
// them again. Keys are only allocated, and only erased, while the engine
// lock is held: the guard's span is that lock's guard.
//
// Keys whose erasure failed are owed: the key store is the durable record (a
// live slot that no committed row names, erased by the next open), and in
// the process the owed list in "mem:shared" is retried by the next write to
// an encrypted region, under the engine lock, before its own work.
#pragma once

#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/store_record.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/error/memory_error.hpp"
#include "storage/error.hpp"

namespace dz::mem {

class PendingAtomKeys {
 public:
  // `span` is the held engine lock, or null for a plaintext region (which
  // allocates no keys).
  PendingAtomKeys(EngineLockGuard* span, size_t capacity);
  // A guard still armed with keys erases them silently.
  ~PendingAtomKeys();
  PendingAtomKeys(const PendingAtomKeys&) = delete;
  PendingAtomKeys& operator=(const PendingAtomKeys&) = delete;

  // Aborts without a span: allocating keys outside the engine lock is a
  // programming error.
  void push(int64_t atom_id, uint32_t slot, uint64_t generation);
  bool empty() const { return keys_.empty(); }
  std::span<const core::KeyBinding> keys() const { return keys_; }
  EngineLockGuard* span() const { return span_; }
  // Erases the listed keys under the span.
  Result<void, storage::StorageError> tombstone();
  void disarm() { armed_ = false; }

 private:
  EngineLockGuard* span_;
  std::vector<core::KeyBinding> keys_;
  bool armed_ = true;
};

// Erasures owed after a failed compensating tombstone; part of "mem:shared".
class OwedAtomKeys {
 public:
  void add(std::span<const core::KeyBinding> keys);
  size_t size() const;
  // Tries to erase every owed key; on failure the list is kept and nothing
  // is reported. Requires: the engine lock held (through `guard`).
  void drain(EngineLockGuard& guard);

 private:
  mutable std::mutex mu_;
  std::vector<core::KeyBinding> keys_;  // guarded by mu_
};

OwedAtomKeys& owed_atom_keys(core::DatabaseHandle& db);

// The outcome of a write transaction, settled with its pending keys: on
// success the keys stay live; on failure they are erased, and a failed
// erasure joins its text to the write's error ("{}; additionally failed to
// tombstone pending atom keys: {}") and leaves the keys owed. The guard ends
// disarmed either way.
MemoryError settle_failed_write(MemoryError error, PendingAtomKeys& pending);

template <class T>
Result<T, MemoryError> settle_pending_atom_keys(Result<T, MemoryError> outcome, PendingAtomKeys& pending) {
  if (!outcome) {
    auto error = settle_failed_write(std::move(outcome).error(), pending);
    return fail(std::move(error));
  }
  pending.disarm();
  return outcome;
}

}  // namespace dz::mem

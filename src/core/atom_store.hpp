// The atom key store: one wrapped 32-byte key per encrypted memory atom, in a
// file beside the database. Forgetting an atom overwrites its slot with a
// tombstone in both copies, so the atom's ciphertext, wherever copies of it
// survive, can never be decrypted again. Erasure protects only copies of the
// store taken after the forget: a backup or replica of the store made before
// still holds the wrapped key.
//
// The store has no lock of its own: the database handle serialises every call
// under its atom-store mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/file_ops.hpp"
#include "core/store_record.hpp"

namespace dz::core {

struct SiblingTombstones;

class AtomStore {
 public:
  static constexpr uint32_t kGrowthSlots = 256;

  struct LiveItem {
    uint32_t slot = 0;
    uint64_t owner = 0;
    WrappedKey wrapped_key{};
  };

  // Opens the store, or creates it when it does not exist and `create` is
  // set. Trims unpublished growth, builds the free stack and repairs stale
  // siblings of tombstones.
  static Result<AtomStore, StorageError> open(const std::filesystem::path& path, uint64_t file_id,
                                              const Key32& mac_key, bool create);

  // The lowest free slot (the most recently freed first); grows the store
  // when none is free. Nothing is written for a slot taken from the stack.
  Result<uint32_t, StorageError> reserve_slot();
  // The slots `count` single reservations would hand out, in the same order,
  // leaving the file and the stack as they would; all the growths they need
  // are one append and one pair of header writes. On failure nothing is
  // reserved and the count and the stack are as before.
  Result<std::vector<uint32_t>, StorageError> reserve_slots(size_t count);
  // The growth reserve_slots(count) would make, made ahead of it (its writes
  // and flushes need nothing but the count): the new slots go under the free
  // ones, so that reserve_slots(count) then hands out the same slots in the
  // same order without writing. Nothing when the free slots suffice; on
  // failure the stack is as before.
  Result<void, StorageError> grow_for(size_t count);
  // Writes a live record into the slot's older copy and reads it back;
  // returns the new generation.
  Result<uint64_t, StorageError> write_live(uint32_t slot, uint64_t owner, const WrappedKey& key);
  // The same for many slots with one flush; the last record is read back.
  Result<std::vector<uint64_t>, StorageError> write_live_batch(std::span<const LiveItem> items);
  // write_live_batch in its two halves, for a caller with other work to do
  // while the flush runs: the records written but not yet durable, with
  // their generations; then the flush and the read-back of the last record.
  // No key may be relied on before its batch is confirmed.
  struct StagedBatch {
    std::vector<uint64_t> generations;
    uint64_t marker_offset = 0;
  };
  Result<StagedBatch, StorageError> stage_live_batch(std::span<const LiveItem> items);
  // Reads and syncs only the file: needs neither the store nor its lock.
  static Result<void, StorageError> confirm_live_batch(const std::filesystem::path& path, const Key32& mac_key,
                                                       const StagedBatch& staged);
  // Erases one live key: a tombstone of the next generation in the copy
  // holding the key (read back), then in the sibling.
  Result<void, StorageError> tombstone_slot(uint32_t slot, uint64_t expected_owner,
                                            uint64_t expected_generation);
  // Erases a batch with two flushes; bindings whose slot now belongs to
  // another atom, or was already erased, produce no record. With `later`,
  // returns after the first flush and hands the siblings' writes and the
  // slots to put back on the free stack there, for the caller to make.
  Result<std::vector<SlotErasure>, StorageError> tombstone_batch(std::span<const KeyBinding> bindings,
                                                                 SiblingTombstones* later = nullptr);
  // After a failed write: makes sure the reserved slot ends as a tombstone
  // and returns it to the free stack.
  Result<void, StorageError> release_reserved_slot(uint32_t slot, uint64_t expected_owner);
  Result<void, StorageError> scrub_sibling_copy(uint32_t slot, uint64_t generation, uint8_t chosen_copy);

  Result<ChosenSlot, StorageError> read_slot(const FileDesc& f, uint32_t slot) const;
  // One result per slot; only failing to open the file fails the call.
  Result<std::vector<SlotResult>, StorageError> read_slots(std::span<const uint32_t> slots) const;

  // Read-only access to a store that is not open: never creates or repairs.
  static Result<uint32_t, StorageError> read_header(const FileDesc& f, uint64_t file_id, const Key32& mac_key);
  static Result<std::vector<SlotResult>, StorageError> read_slots_readonly(const std::filesystem::path& path,
                                                                           uint64_t file_id, const Key32& mac_key,
                                                                           std::span<const uint32_t> slots);
  // Whether the binding's slot is in range and holds the binding's live key.
  static Result<bool, StorageError> read_slot_readonly(const FileDesc& f, uint32_t slot_count,
                                                       const Key32& mac_key, const KeyBinding& binding);

  // Puts a freed slot back on top of the stack unless it is retired or
  // already there.
  void push_free_slot(uint32_t slot, uint64_t generation);
  // Takes a slot off the stack (every occurrence), keeping the others' order.
  void drop_free_slot(uint32_t slot);

  const std::filesystem::path& path() const { return path_; }
  uint32_t slot_count() const { return slot_count_; }
  uint64_t file_id() const { return file_id_; }
  // Popped from the back.
  const std::vector<uint32_t>& free_slots() const { return free_; }

 private:
  AtomStore(std::filesystem::path path, uint64_t file_id, const Key32& mac_key, uint32_t slot_count)
      : path_(std::move(path)), file_id_(file_id), key_(mac_key), slot_count_(slot_count),
        on_stack_(slot_count, false) {}

  // Publishes `growths` × 256 new free slots and puts them on the stack.
  Result<void, StorageError> grow(uint64_t growths);
  Result<ChosenSlot, StorageError> read_slot_checked(uint32_t slot) const;
  // The slot whose two copies sit at `index` in bytes read from a run of slots.
  Result<ChosenSlot, StorageError> run_slot(std::span<const uint8_t> run, uint32_t index, uint32_t slot) const;
  uint32_t pop_free();

  std::filesystem::path path_;
  uint64_t file_id_ = 0;
  Key32 key_;
  uint32_t slot_count_ = 0;
  std::vector<uint32_t> free_;
  std::vector<bool> on_stack_;
};

}  // namespace dz::core

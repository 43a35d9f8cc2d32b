// The live slots an atom store open found, for a caller that needs them
// right after opening the store: the engine open lists every live key once
// the store is open, and the open has just read and checked every slot, so
// reading and checking them all again would find nothing new.
//
// The store is opened behind the key stores' lock, which a caller cannot
// hand an output to; a listing alive on the opening thread takes the slots
// instead.
#pragma once

#include <cstdint>
#include <vector>

namespace dz::core {

struct OpenedLiveSlot {
  uint32_t slot = 0;
  uint64_t owner = 0;
  uint64_t generation = 0;
};

// While alive, an atom store opened on this thread lists its live slots
// here, in slot order, from the image its free stack was built from. A
// store that was already open lists nothing: `filled()` stays false.
class AtomStoreOpenListing {
 public:
  AtomStoreOpenListing();
  ~AtomStoreOpenListing();
  AtomStoreOpenListing(const AtomStoreOpenListing&) = delete;
  AtomStoreOpenListing& operator=(const AtomStoreOpenListing&) = delete;

  bool filled() const { return filled_; }
  const std::vector<OpenedLiveSlot>& slots() const { return slots_; }

  // For the store's open: the listing alive on this thread, if any.
  static AtomStoreOpenListing* active();
  void fill(std::vector<OpenedLiveSlot> slots);

 private:
  AtomStoreOpenListing* outer_;
  bool filled_ = false;
  std::vector<OpenedLiveSlot> slots_;
};

}  // namespace dz::core

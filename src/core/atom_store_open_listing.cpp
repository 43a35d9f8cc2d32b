#include "core/atom_store_open_listing.hpp"

#include <utility>

namespace dz::core {

namespace {
thread_local AtomStoreOpenListing* current_listing = nullptr;
}  // namespace

AtomStoreOpenListing::AtomStoreOpenListing() : outer_(current_listing) { current_listing = this; }

AtomStoreOpenListing::~AtomStoreOpenListing() { current_listing = outer_; }

AtomStoreOpenListing* AtomStoreOpenListing::active() { return current_listing; }

void AtomStoreOpenListing::fill(std::vector<OpenedLiveSlot> slots) {
  slots_ = std::move(slots);
  filled_ = true;
}

}  // namespace dz::core

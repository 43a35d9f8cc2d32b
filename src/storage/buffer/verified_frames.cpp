#include "storage/buffer/verified_frames.hpp"

#include <cstdlib>
#include <new>

#include "base/secure.hpp"

namespace dz::storage {

void VerifiedFrames::FreeEntries::operator()(Entry* p) const { std::free(p); }

VerifiedFrames::VerifiedFrames() : key_(random_fingerprint_key()) {
  auto* raw = static_cast<Entry*>(std::calloc(kEntries, sizeof(Entry)));
  if (raw == nullptr) throw std::bad_alloc();
  entries_.reset(raw);
}

VerifiedFrames::Vouch VerifiedFrames::vouch(PageId id, const FrameFingerprint& fp) const {
  const size_t slot = slot_of(id);
  std::lock_guard lock(stripe_of(slot));
  const Entry& e = entries_[slot];
  if (e.used == 0 || e.id != id || !ct_equal(e.fp, fp)) return Vouch::None;
  return static_cast<Vouch>(e.used);
}

bool VerifiedFrames::knows(PageId id) const {
  const size_t slot = slot_of(id);
  std::lock_guard lock(stripe_of(slot));
  const Entry& e = entries_[slot];
  return e.used != 0 && e.id == id;
}

void VerifiedFrames::record(PageId id, const FrameFingerprint& fp) {
  const size_t slot = slot_of(id);
  std::lock_guard lock(stripe_of(slot));
  entries_[slot] = Entry{id, static_cast<uint32_t>(Vouch::Tag), fp};
}

void VerifiedFrames::record_layout(PageId id, const FrameFingerprint& fp) {
  const size_t slot = slot_of(id);
  std::lock_guard lock(stripe_of(slot));
  entries_[slot] = Entry{id, static_cast<uint32_t>(Vouch::Layout), fp};
}

}  // namespace dz::storage

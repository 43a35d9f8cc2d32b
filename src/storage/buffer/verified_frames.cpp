#include "storage/buffer/verified_frames.hpp"

#include <atomic>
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

namespace {
std::atomic<uint64_t> g_lookups{0};
}  // namespace

uint64_t VerifiedFrames::lookups() { return g_lookups.load(std::memory_order_relaxed); }

VerifiedFrames::Vouch VerifiedFrames::vouch(PageId id, const FrameFingerprint& fp) const {
  return vouch_by(known(id), fp);
}

VerifiedFrames::Known VerifiedFrames::known(PageId id) const {
  g_lookups.fetch_add(1, std::memory_order_relaxed);
  const size_t slot = slot_of(id);
  std::lock_guard lock(stripe_of(slot));
  const Entry& e = entries_[slot];
  if (e.used == 0 || e.id != id) return {};
  return Known{static_cast<Vouch>(e.used), e.fp};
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

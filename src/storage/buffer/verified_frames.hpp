// The frames one open database has already authenticated: page id -> the
// keyed fingerprint of the exact frame bytes (IV, ciphertext, stored tag)
// whose tag was checked for that page and matched. A frame read again with
// the same bytes for the same page would pass again, so its HMAC can be
// skipped; any other bytes (damage, another page's frame, an older or newer
// frame of the page) miss and are checked in full.
//
// A fixed table of kEntries slots, one per page id modulo kEntries (the
// newest frame of a page replaces whatever the slot held), behind striped
// locks so that the read-ahead threads rarely meet. The fingerprint key is
// drawn per table and wiped with it; the table lives exactly as long as its
// manager, whose keys never change, so it is never shared between databases
// or keys.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "storage/crypto/frame_fingerprint.hpp"
#include "storage/frame.hpp"
#include "storage/page_id.hpp"

namespace dz::storage {

class VerifiedFrames {
 public:
  static constexpr size_t kEntries = 65536;  // 24 bytes each: 1.5 MiB, touched only where used

  VerifiedFrames();
  VerifiedFrames(const VerifiedFrames&) = delete;
  VerifiedFrames& operator=(const VerifiedFrames&) = delete;

  FrameFingerprint fingerprint(FrameView frame) const { return frame_fingerprint(key_, frame); }
  // `fingerprint` of the frame at `frame` and its body decrypted from the
  // same bytes, in one pass (`fingerprint_and_decrypt`).
  std::optional<FingerprintedBody> fingerprint_and_decrypt(const Key32& data_key, const uint8_t* frame,
                                                           BodyMut body) const {
    return storage::fingerprint_and_decrypt(key_, data_key, frame, body);
  }
  // True when a frame with fingerprint `fp` passed the tag check as page `id`.
  bool vouches(PageId id, const FrameFingerprint& fp) const { return vouch(id, fp) != Vouch::None; }
  // How far a frame with fingerprint `fp` was found good as page `id`: not
  // at all, its tag, or its tag and then, decrypted, its checksum and
  // layout. Decryption is a function of the frame's bytes, so a frame
  // vouched for up to its layout decrypts to a body that passes them again.
  enum class Vouch : uint8_t { None = 0, Tag = 1, Layout = 2 };
  Vouch vouch(PageId id, const FrameFingerprint& fp) const;
  // What the table holds for page `id`, read in one lookup: the fingerprint
  // of the frame last found good as page `id` and how far (`how` None: no
  // frame of the page, whose frames will then not be vouched for). A reader
  // that fingerprints the frame only after this lookup compares with
  // `vouch_by`, taking no second lookup: what it holds stays true of those
  // bytes even when a newer frame of the page is recorded in between.
  struct Known {
    Vouch how = Vouch::None;
    FrameFingerprint fp{};
  };
  Known known(PageId id) const;
  static Vouch vouch_by(const Known& known, const FrameFingerprint& fp) {
    return known.how != Vouch::None && ct_equal(known.fp, fp) ? known.how : Vouch::None;
  }
  // Lookups of the table (each takes its slot's stripe lock once) by this
  // process so far: tests bound the lookups a read makes by the difference.
  static uint64_t lookups();
  // Requires: the frame with fingerprint `fp` passed the tag check as page `id`.
  void record(PageId id, const FrameFingerprint& fp);
  // Requires: `frame` was sealed as page `id` under the keys of this table's
  // database, so its tag matches.
  void record_sealed(PageId id, FrameView frame) { record(id, fingerprint(frame)); }
  // Requires: the frame with fingerprint `fp` passed the tag check as page
  // `id`, and its decrypted body the checksum and layout checks.
  void record_layout(PageId id, const FrameFingerprint& fp);

 private:
  struct Entry {
    uint32_t id;
    uint32_t used;  // a Vouch
    FrameFingerprint fp;
  };
  struct FreeEntries {
    void operator()(Entry* p) const;
  };
  static constexpr size_t kStripes = 64;

  static size_t slot_of(PageId id) { return id % kEntries; }
  std::mutex& stripe_of(size_t slot) const { return stripes_[slot % kStripes]; }

  FingerprintKey key_;
  // Zeroed pages from the system: only the slots of pages read cost memory.
  std::unique_ptr<Entry[], FreeEntries> entries_;
  mutable std::array<std::mutex, kStripes> stripes_;
};

}  // namespace dz::storage

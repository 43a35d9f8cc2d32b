// The leaves a large write transaction has passed for good, sealed on
// threads of their own while the transaction goes on: a fill in key order
// never comes back to a leaf once it has moved on to a new last one, so that
// leaf's digest, checksum and frame are already what the commit would make
// of it. The commit then seals only the pages still open (the right edge,
// the branches, whatever was written elsewhere).
//
// Each leaf handed over is held by its handle: a later change of the page
// goes to a copy (`make_mut`), and the commit, finding another handle under
// the id, seals that page itself.
//
// A sealed leaf whose frame lies past the end the file had when the sealer
// started is written there at once, and its write-back started, so the
// commit neither writes it nor waits for all of it at its first sync (the
// frame is the one the commit would write; no record names the page before
// the commit's, as after a commit stopped while writing its frames). Those
// writes lengthen the file: the commit grows it from the length it had
// before them (`take_length_before`), and a sealer dropped with its
// transaction sets the file back to that length, so a dropped transaction
// leaves every byte of the file as it was. A thread of its own makes those
// frames durable every few megabytes (`MmapIo::sync_ahead`), so that the
// commit's first sync has only the rest to flush; the device's flush costs
// by the bytes it finds unflushed (a million-row fill: about 35 ms for
// 25 MB in one flush, 10 ms after flushes along the way).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include "base/large_pages.hpp"
#include "storage/crypto/frame_fingerprint.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/frame.hpp"
#include "storage/io/page_io.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/merkle.hpp"

namespace dz::storage {
class VerifiedFrames;
}  // namespace dz::storage

namespace dz::txn {

class LeafSealer {
 public:
  struct Leaf {
    PageId id = 0;
    PageHandle page;
  };
  // A leaf as the commit would write it: its digest, the checksum of its
  // body with that digest in place, and its frame, made from the page
  // `page` holds, with the frame's fingerprint. A frame written ahead is
  // in the file already: its room went to later groups (`frame` is null).
  struct Sealed {
    PageId id = 0;
    PageHandle page;
    Digest28 digest{};
    uint64_t checksum = 0;
    const uint8_t* frame = nullptr;
    storage::FrameFingerprint fingerprint{};
    bool written = false;  // the frame is in the file already
  };
  // As many leaves as the tag lanes take side by side.
  static constexpr size_t kGroup = 16;
  // The most leaves taken (64 MiB of frames): the transaction's dirty pages
  // already hold as much again, and the commit seals any leaf past these.
  static constexpr size_t kMaxLeaves = 8192;
  // Threads sealing groups side by side. One falls behind a fill in key
  // order: a million rows written into an empty table as a patch arrived
  // had about half their leaves sealed ahead, the commit sealing the rest;
  // two keep up with it.
  static constexpr size_t kThreads = 2;
  // Bytes written ahead between two flushes made ahead.
  static constexpr uint64_t kSyncAheadBytes = uint64_t{4} << 20;

  // `data_key`, `io` (the database file) and `verified` (whose key
  // fingerprints the frames) outlive the sealer; the MAC key is taken into
  // the lanes' keyed state, dropped with the sealer.
  // Requires: the transaction's writer held while the sealer writes, and
  // until its end unless the commit took the length (`take_length_before`).
  LeafSealer(const storage::Key32& data_key, const storage::Key32& mac_key, uint32_t page_mac_domain,
             storage::PageIo& io, const storage::VerifiedFrames& verified);
  // Sets the file back to its length before the frames written ahead,
  // unless the commit took that length.
  ~LeafSealer();
  LeafSealer(const LeafSealer&) = delete;
  LeafSealer& operator=(const LeafSealer&) = delete;

  // Queues leaves to seal, each a leaf page of the transaction; a group
  // that would take the sealer past kMaxLeaves is left to the commit.
  void add(std::vector<Leaf> group);
  // Stops the threads once the groups they are sealing are done and
  // answers the leaves sealed, in no particular order, still holding their
  // pages; groups not begun are dropped (the commit seals them). The frames
  // live as long as the sealer.
  std::vector<Sealed>& finish();
  // Leaves sealed so far (for tests, which wait for the threads).
  size_t sealed_count();
  // After `finish`: the file's length before any frame was written ahead,
  // when one was; the caller then owns the file's length (see above).
  std::optional<uint64_t> take_length_before();
  // After `finish`: the error of a flush made ahead that failed. The frames
  // it was to make durable may be lost, and the commit's own sync may not
  // be told so again: the commit fails with it.
  const std::optional<StorageError>& sync_ahead_error() const { return sync_error_; }

 private:
  using Frames = std::array<std::array<uint8_t, storage::kFrameSize>, kGroup>;

  // The frames of one more group: a group's frames given back, else the
  // next place in the last chunk of frames, or in a new chunk once it is
  // full. Requires: mu_ not held.
  Frames* take_frames();
  // Gives back frames none of whose leaves needs them any more (each
  // written ahead, or none sealed into them). Requires: mu_ not held.
  void give_back(Frames* frames);
  void run();
  // The flushing thread: a flush each time kSyncAheadBytes more were
  // written ahead, until a flush fails or the sealer stops.
  void sync_ahead();
  void seal(const std::vector<Leaf>& group);
  // Writes the frames of `done` (each `frames` at the same index) that lie
  // past `length_before_`, marking them written; a failed write leaves
  // its frames to the commit.
  void write_ahead(std::span<Sealed> done, const Frames& frames);

  const storage::Key32& data_key_;
  storage::PageIo& io_;
  const storage::VerifiedFrames& verified_;
  // The file's length when the sealer started; none when it was not known
  // (nothing is written ahead then).
  std::optional<uint64_t> length_before_;
  std::atomic<bool> wrote_ahead_{false};
  const storage::HmacLanes mac_lanes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::condition_variable wake_flusher_;
  uint64_t bytes_written_ahead_ = 0;
  uint64_t bytes_synced_ahead_ = 0;
  std::optional<StorageError> sync_error_;
  std::deque<std::vector<Leaf>> queue_;
  bool stopping_ = false;
  size_t taken_ = 0;
  std::vector<Sealed> sealed_;
  // The groups' frames, side by side in chunks of 2 MiB, each (after the
  // first) in one large page. A group whose frames all went into the file
  // gives them back for the next group: a million-row fill written ahead
  // seals its 24 MiB of frames in a few groups' room, where new memory
  // cost its sealing threads about as much again in faults and zeroed
  // pages as the sealing.
  struct ChunkFree {
    void operator()(uint8_t* p) const;
  };
  static constexpr size_t kGroupsPerChunk = kLargePage / sizeof(Frames);
  std::vector<std::unique_ptr<uint8_t[], ChunkFree>> chunks_;
  size_t chunk_groups_taken_ = kGroupsPerChunk;  // of the last chunk
  std::vector<Frames*> given_back_;
  std::array<std::thread, kThreads> threads_;
  std::thread flusher_;
};

// Frames commits took from their sealers instead of sealing them,
// process-wide (tests bound what a commit seals with it).
uint64_t commit_frames_sealed_ahead();
// Frames commits found written ahead by their sealers and did not write,
// process-wide (tests bound the frames a commit still writes with it).
uint64_t commit_frames_written_ahead();
// Page checksums commits computed, process-wide: a leaf sealed ahead takes
// the checksum its sealer computed, so tests can bound these too.
uint64_t commit_checksums_computed();
// Chunks of frames sealers took, process-wide (tests bound the memory a
// fill written ahead seals into with it).
uint64_t sealer_frame_chunks_taken();

}  // namespace dz::txn

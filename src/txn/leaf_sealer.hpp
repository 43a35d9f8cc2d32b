// The leaves a large write transaction has passed for good, sealed on
// threads of their own while the transaction goes on: a fill in key order
// never comes back to a leaf once it has moved on to a new last one, so that
// leaf's digest, checksum and frame are already what the commit would make
// of it. The commit then seals only the pages still open (the right edge,
// the branches, whatever was written elsewhere).
//
// Each leaf handed over is held by its handle: a later change of the page
// goes to a copy (`make_mut`), and the commit, finding another handle under
// the id, seals that page itself. Nothing reaches the file before the
// commit, so a transaction dropped meanwhile leaves the file as it was.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/frame.hpp"
#include "txn/dirty_pages.hpp"
#include "txn/merkle.hpp"

namespace dz::txn {

class LeafSealer {
 public:
  struct Leaf {
    PageId id = 0;
    PageHandle page;
  };
  // A leaf as the commit would write it: its digest, the checksum of its
  // body with that digest in place, and its frame, made from the page
  // `page` holds.
  struct Sealed {
    PageId id = 0;
    PageHandle page;
    Digest28 digest{};
    uint64_t checksum = 0;
    const uint8_t* frame = nullptr;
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

  // `data_key` outlives the sealer; the MAC key is taken into the lanes'
  // keyed state, dropped with the sealer.
  LeafSealer(const storage::Key32& data_key, const storage::Key32& mac_key, uint32_t page_mac_domain);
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

 private:
  void run();
  void seal(const std::vector<Leaf>& group);

  const storage::Key32& data_key_;
  const storage::HmacLanes mac_lanes_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::vector<Leaf>> queue_;
  bool stopping_ = false;
  size_t taken_ = 0;
  std::vector<Sealed> sealed_;
  std::vector<std::unique_ptr<std::array<std::array<uint8_t, storage::kFrameSize>, kGroup>>> frames_;
  std::array<std::thread, kThreads> threads_;
};

// Frames commits took from their sealers instead of sealing them,
// process-wide (tests bound what a commit seals with it).
uint64_t commit_frames_sealed_ahead();
// Page checksums commits computed, process-wide: a leaf sealed ahead takes
// the checksum its sealer computed, so tests can bound these too.
uint64_t commit_checksums_computed();

}  // namespace dz::txn

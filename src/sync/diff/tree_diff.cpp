// The initiator's walks: every entry of a local table, and the top-down
// comparison of a local table with the peer's. The comparison keeps its
// page pairs in one first-in first-out queue and asks the peer for the
// digests of the pairs ahead of the one it works on before their turn
// comes (the peer answers requests in order), so it waits for about one
// round trip per level of the tree rather than one per page pair.
#include <fmt/format.h>

#include <deque>
#include <limits>

#include "sync/diff/table_page_map.hpp"
#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

namespace {

constexpr uint16_t kBranch = 1;
constexpr uint16_t kLeaf = 2;
// Digest requests in flight at once. Their bytes (about 35 each on the
// socket) stay far below what the two sockets buffer, so a peer that
// answers only once it has read them can always read them.
constexpr size_t kRequestWindow = 1024;
// Local pages of queued pairs asked to be read ahead at most.
constexpr size_t kReadAhead = 256;

StorageError corrupted() { return StorageError(StorageError::Kind::DatabaseCorrupted); }

// A diff within its limits is a patch that decodes: the initiator sends it
// without reading it again.
static_assert(kMaxDiffEntries <= kMaxPatchEntries);
static_assert(kPlainEntryHeaderSize <= kCrdtEntryHeaderSize && kPatchHeaderSize + kMaxDiffBytes <= kSyncPayloadLimit);

// Limits of a healthy table that is merely too large for one session: they
// name the limit rather than report damage.
StorageError walk_too_long() {
  return StorageError::sync(fmt::format("table walk exceeds {} pages", kMaxWalkPages));
}

bool digests_match(const Digest28& a, const Digest28& b) {
  bool zero = true;
  for (uint8_t x : a) zero = zero && x == 0;
  return !zero && a == b;
}

StorageError peer_io(IoErrorKind kind, std::string message) {
  return StorageError::io_message(kind, std::move(message));
}

// Appends the entries of a visited leaf: as the reader wrote them, else
// read from its cells.
Result<void, StorageError> append_leaf(TablePageMap& map, VisitedPage&& leaf, EncodedDiff& out, uint64_t& running_size) {
  if (leaf.encoded) return append_encoded_leaf(out, *leaf.encoded, running_size);
  const LeafEntries entries = DZ_TRY(leaf_entries(map, std::move(leaf)));
  return append_diff_entries(out, entries.entries, running_size);
}

// Every entry under `start` (visited and counted in `visited`), depth
// first, so entries come in key order. The children of every branch are
// read ahead as soon as the branch is visited.
Result<void, StorageError> collect_subtree(TablePageMap& map, VisitedPage start, absl::flat_hash_set<uint32_t>& visited,
                                           EncodedDiff& out, uint64_t& running_size) {
  struct Pending {
    uint32_t page;
    std::optional<VisitedPage> visit;
  };
  std::vector<Pending> stack;
  const uint32_t start_page = start.digest.page;
  stack.push_back({start_page, std::move(start)});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    VisitedPage v;
    if (!p.visit) {
      if (visited.size() > kMaxWalkPages - 1) return fail(walk_too_long());
      if (!visited.insert(p.page).second) return fail(corrupted());
      v = DZ_TRY(visit_page(map, p.page));
    } else {
      if (!visited.contains(p.page)) return fail(corrupted());
      v = std::move(*p.visit);
    }
    DZ_CHECK(validate_page_digest(p.page, v.digest));
    if (v.digest.page_type == kBranch) {
      const std::vector<uint32_t>& children = v.digest.children;
      if (visited.size() + stack.size() + children.size() > kMaxWalkPages) return fail(walk_too_long());
      map.read_ahead(children);
      for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back({*it, std::nullopt});
    } else {
      DZ_CHECK(append_leaf(map, std::move(v), out, running_size));
    }
  }
  return {};
}

// The peer's side of the comparison: digest requests sent ahead for the
// queued pairs, answers taken in the same order.
class PeerDigests {
 public:
  explicit PeerDigests(SyncTransport& peer) : peer_(peer) {}

  // Asks for `page`; answers the request's place in the longest chain of
  // requests that each waited for an answer.
  Result<uint64_t, StorageError> request(uint32_t page) {
    if (auto s = peer_.send_message(msg::DigestRequest{{page}}); !s) {
      broken_ = true;
      return fail(peer_io(IoErrorKind::Other, s.error().display()));
    }
    ++in_flight_;
    return last_answered_ + 1;
  }

  // The answer to the oldest request, which asked for `page` and was
  // `generation` requests deep.
  Result<PageDigest, StorageError> answer(uint32_t page, uint64_t generation) {
    --in_flight_;
    last_answered_ = generation;
    auto reply = peer_.recv_message();
    if (!reply) {
      broken_ = true;
      return fail(peer_io(IoErrorKind::Other, reply.error().display()));
    }
    // After an `Error` the peer goes on answering; after anything else
    // that is not a digest of the page asked for, its answers are not to
    // be waited for.
    if (reply->is<msg::Error>()) return fail(peer_io(IoErrorKind::Other, reply->as<msg::Error>().message));
    broken_ = true;
    if (!reply->is<msg::DigestResponse>())
      return fail(peer_io(IoErrorKind::InvalidData, fmt::format("expected DigestResponse, got {}", reply->name())));
    auto& digests = reply->as<msg::DigestResponse>().digests;
    if (digests.size() != 1 || digests[0].page != page)
      return fail(peer_io(IoErrorKind::InvalidData, "digest response must contain exactly the requested page"));
    broken_ = false;
    return std::move(digests[0]);
  }

  // Before the walk ends on an error: takes the answers still owed, so
  // that the peer reads whatever this side sends next in step.
  void settle() {
    for (; in_flight_ > 0 && !broken_; --in_flight_)
      if (!peer_.recv_message()) broken_ = true;
  }

 private:
  SyncTransport& peer_;
  uint64_t in_flight_ = 0;
  uint64_t last_answered_ = 0;
  bool broken_ = false;
};

Result<void, StorageError> grow_running_size(uint64_t& running_size, uint64_t batch_size) {
  if (running_size > std::numeric_limits<uint64_t>::max() - batch_size) return fail(corrupted());
  running_size += batch_size;
  if (running_size > kMaxDiffBytes)
    return fail(StorageError::sync(fmt::format("diff is {} bytes, sync payload limit is {}", running_size, kMaxDiffBytes)));
  return {};
}

struct PagePair {
  uint32_t local;
  uint32_t peer;
  uint64_t generation = 0;  // of its digest request, once sent
};

// The state of one comparison.
struct Walk {
  std::deque<PagePair> queue;
  absl::flat_hash_set<uint32_t> local_visited;
  absl::flat_hash_set<uint32_t> peer_visited;
  uint64_t running_size = 0;
  TableDiff diff;
};

Result<void, StorageError> compare_pair(TablePageMap& local, PeerDigests& peer, const PagePair& pair, Walk& walk) {
  auto& [queue, local_visited, peer_visited, running_size, diff] = walk;
  if (!local_visited.insert(pair.local).second || !peer_visited.insert(pair.peer).second) return fail(corrupted());
  VisitedPage mine = DZ_TRY(visit_page(local, pair.local));
  PageDigest theirs = DZ_TRY(peer.answer(pair.peer, pair.generation));
  diff.round_trips = std::max(diff.round_trips, pair.generation);
  DZ_CHECK(validate_page_digest(pair.local, mine.digest));
  DZ_CHECK(validate_page_digest(pair.peer, theirs));
  ++diff.pages_compared;
  if (digests_match(mine.digest.digest, theirs.digest)) {
    ++diff.subtrees_identical;
    return {};
  }
  const uint16_t type = mine.digest.page_type;
  if (type == kBranch && theirs.page_type == kBranch && mine.digest.children.size() == theirs.children.size()) {
    if (local_visited.size() + queue.size() + mine.digest.children.size() > kMaxWalkPages) return fail(walk_too_long());
    for (size_t i = 0; i < mine.digest.children.size(); ++i)
      queue.push_back({mine.digest.children[i], theirs.children[i]});
  } else if (type == kLeaf && theirs.page_type == kLeaf) {
    DZ_CHECK(append_leaf(local, std::move(mine), diff.entries, running_size));
  } else {
    EncodedDiff subtree;
    uint64_t subtree_size = 0;
    DZ_CHECK(collect_subtree(local, std::move(mine), local_visited, subtree, subtree_size));
    DZ_CHECK(append_diff_entries(diff.entries, std::move(subtree), subtree_size, running_size));
  }
  return {};
}

}  // namespace

Result<void, StorageError> append_diff_entries(EncodedDiff& diff, const std::vector<LeafEntry>& batch,
                                               uint64_t& running_size) {
  if (diff.count() + batch.size() > kMaxDiffEntries)
    return fail(StorageError::sync(
        fmt::format("diff has more than {} entries; sync limit is {}", kMaxDiffEntries, kMaxDiffEntries)));
  uint64_t batch_size = 0;
  size_t encoded = 0;  // the entries' bytes in the patch
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const LeafEntry& e : batch) {
    if (e.value_type > 1 && (e.value_type != 2 || !e.value.empty())) return fail(corrupted());
    if (e.key.size() > kMaxSyncKeySize) return fail(StorageError::key_too_large(e.key.size(), kMaxSyncKeySize));
    if (e.value_type <= 1 && e.value.size() > kSyncValueLimit)
      return fail(StorageError::sync(fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                                                 e.value.size(), kSyncValueLimit)));
    const uint64_t add = kCrdtEntryHeaderSize + e.key.size() + e.value.size();
    if (batch_size > kMax - add) return fail(corrupted());
    batch_size += add;
    encoded += kPlainEntryHeaderSize + e.key.size() + e.value.size();
  }
  DZ_CHECK(grow_running_size(running_size, batch_size));
  diff.reserve_more(encoded);
  for (const LeafEntry& e : batch) diff.add(e.key, e.value_type == 2 ? EntryKind::Tombstone : EntryKind::Put, e.value);
  return {};
}

Result<void, StorageError> append_encoded_leaf(EncodedDiff& diff, const EncodedLeaf& leaf, uint64_t& running_size) {
  if (diff.count() + leaf.count > kMaxDiffEntries)
    return fail(StorageError::sync(
        fmt::format("diff has more than {} entries; sync limit is {}", kMaxDiffEntries, kMaxDiffEntries)));
  DZ_CHECK(grow_running_size(running_size, leaf.counted_size));
  diff.add_encoded(leaf.bytes, leaf.count);
  return {};
}

Result<void, StorageError> append_diff_entries(EncodedDiff& diff, EncodedDiff&& subtree, uint64_t subtree_size,
                                               uint64_t& running_size) {
  if (diff.count() + subtree.count() > kMaxDiffEntries)
    return fail(StorageError::sync(
        fmt::format("diff has more than {} entries; sync limit is {}", kMaxDiffEntries, kMaxDiffEntries)));
  DZ_CHECK(grow_running_size(running_size, subtree_size));
  diff.add_all(std::move(subtree));
  return {};
}

Result<EncodedDiff, StorageError> collect_all_local_entries(TablePageMap& map, uint32_t root) {
  absl::flat_hash_set<uint32_t> visited;
  visited.insert(root);
  VisitedPage start = DZ_TRY(visit_page(map, root));
  EncodedDiff out;
  out.reserve_entries(kMaxDiffBytes);
  uint64_t size = 0;
  DZ_CHECK(collect_subtree(map, std::move(start), visited, out, size));
  return out;
}

Result<TableDiff, StorageError> diff_table_with_peer(TablePageMap& local, SyncTransport& transport, uint32_t peer_root,
                                                     const Digest28& peer_root_digest) {
  if (digests_match(local.root_digest(), peer_root_digest)) return TableDiff();
  PeerDigests peer(transport);
  Walk walk;
  walk.diff.entries.reserve_entries(kMaxDiffBytes);
  std::deque<PagePair>& queue = walk.queue;
  queue.push_back({local.root(), peer_root});
  size_t requested = 0;  // the pairs at the queue's front whose digests were asked for
  size_t read = 0;       // the pairs at the queue's front whose local pages were read ahead
  std::vector<uint32_t> ahead;
  while (!queue.empty()) {
    for (; requested < queue.size() && requested < kRequestWindow; ++requested) {
      auto generation = peer.request(queue[requested].peer);
      if (!generation) return fail(std::move(generation).error());
      queue[requested].generation = *generation;
    }
    // Topped up while half the pages asked for are still ahead, so the
    // reader keeps going while this thread compares.
    if (read < kReadAhead / 2 && read < queue.size()) {
      ahead.clear();
      for (; read < queue.size() && read < kReadAhead; ++read) ahead.push_back(queue[read].local);
      local.read_ahead(ahead);
    }
    const PagePair pair = queue.front();
    queue.pop_front();
    --requested;
    --read;
    if (auto c = compare_pair(local, peer, pair, walk); !c) {
      peer.settle();
      return fail(std::move(c).error());
    }
  }
  return std::move(walk.diff);
}

}  // namespace dz::sync

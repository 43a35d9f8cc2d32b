#include <fmt/format.h>

#include <deque>
#include <limits>

#include "sync/diff/table_page_map.hpp"
#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

namespace {

constexpr uint16_t kBranch = 1;
constexpr uint16_t kLeaf = 2;

StorageError corrupted() { return StorageError(StorageError::Kind::DatabaseCorrupted); }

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

// Asks the peer for the digest of one of its pages.
Result<PageDigest, StorageError> request_peer_digest(SyncTransport& peer, uint32_t page) {
  if (auto s = peer.send_message(msg::DigestRequest{{page}}); !s) return fail(peer_io(IoErrorKind::Other, s.error().display()));
  auto reply = peer.recv_message();
  if (!reply) return fail(peer_io(IoErrorKind::Other, reply.error().display()));
  if (reply->is<msg::Error>()) return fail(peer_io(IoErrorKind::Other, reply->as<msg::Error>().message));
  if (!reply->is<msg::DigestResponse>())
    return fail(peer_io(IoErrorKind::InvalidData, fmt::format("expected DigestResponse, got {}", reply->name())));
  auto& digests = reply->as<msg::DigestResponse>().digests;
  if (digests.size() != 1 || digests[0].page != page)
    return fail(peer_io(IoErrorKind::InvalidData, "digest response must contain exactly the requested page"));
  return std::move(digests[0]);
}

// Every entry under `start` (whose digest is already built and counted in
// `visited`), depth first, so entries come in key order.
Result<void, StorageError> collect_subtree(TablePageMap& map, PageDigest start, absl::flat_hash_set<uint32_t>& visited,
                                           std::vector<DiffEntry>& out, uint64_t& running_size) {
  struct Pending {
    uint32_t page;
    std::optional<PageDigest> digest;
  };
  std::vector<Pending> stack;
  const uint32_t start_page = start.page;
  stack.push_back({start_page, std::move(start)});
  while (!stack.empty()) {
    Pending p = std::move(stack.back());
    stack.pop_back();
    PageDigest d;
    if (!p.digest) {
      if (visited.size() > kMaxWalkPages - 1) return fail(walk_too_long());
      if (!visited.insert(p.page).second) return fail(corrupted());
      d = DZ_TRY(build_page_digest(map, p.page));
    } else {
      if (!visited.contains(p.page)) return fail(corrupted());
      d = std::move(*p.digest);
    }
    DZ_CHECK(validate_page_digest(p.page, d));
    if (d.page_type == kBranch) {
      if (visited.size() + stack.size() + d.children.size() > kMaxWalkPages) return fail(walk_too_long());
      for (auto it = d.children.rbegin(); it != d.children.rend(); ++it) stack.push_back({*it, std::nullopt});
    } else {
      DZ_CHECK(append_diff_entries(out, DZ_TRY(read_leaf_entries(map, p.page)), running_size));
    }
  }
  return {};
}

}  // namespace

Result<void, StorageError> append_diff_entries(std::vector<DiffEntry>& diff, std::vector<DiffEntry>&& batch,
                                               uint64_t& running_size) {
  if (diff.size() + batch.size() > kMaxDiffEntries)
    return fail(StorageError::sync(
        fmt::format("diff has more than {} entries; sync limit is {}", kMaxDiffEntries, kMaxDiffEntries)));
  uint64_t batch_size = 0;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  for (const DiffEntry& e : batch) {
    if (e.value_type > 1 && (e.value_type != 2 || !e.value.empty())) return fail(corrupted());
    if (e.key.size() > kMaxSyncKeySize) return fail(StorageError::key_too_large(e.key.size(), kMaxSyncKeySize));
    if (e.value_type <= 1 && e.value.size() > kSyncValueLimit)
      return fail(StorageError::sync(fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                                                 e.value.size(), kSyncValueLimit)));
    const uint64_t add = kCrdtEntryHeaderSize + e.key.size() + e.value.size();
    if (batch_size > kMax - add) return fail(corrupted());
    batch_size += add;
  }
  if (running_size > kMax - batch_size) return fail(corrupted());
  running_size += batch_size;
  if (running_size > kMaxDiffBytes)
    return fail(StorageError::sync(fmt::format("diff is {} bytes, sync payload limit is {}", running_size, kMaxDiffBytes)));
  diff.insert(diff.end(), std::make_move_iterator(batch.begin()), std::make_move_iterator(batch.end()));
  return {};
}

Result<std::vector<DiffEntry>, StorageError> collect_all_local_entries(TablePageMap& map, uint32_t root) {
  absl::flat_hash_set<uint32_t> visited;
  visited.insert(root);
  PageDigest d = DZ_TRY(build_page_digest(map, root));
  std::vector<DiffEntry> out;
  uint64_t size = 0;
  DZ_CHECK(collect_subtree(map, std::move(d), visited, out, size));
  return out;
}

Result<TableDiff, StorageError> diff_table_with_peer(TablePageMap& local, SyncTransport& peer, uint32_t peer_root,
                                                     const Digest28& peer_root_digest) {
  TableDiff diff;
  if (digests_match(local.root_digest(), peer_root_digest)) return diff;
  std::deque<std::pair<uint32_t, uint32_t>> queue{{local.root(), peer_root}};
  absl::flat_hash_set<uint32_t> local_visited, peer_visited;
  uint64_t running_size = 0;
  while (!queue.empty()) {
    const auto [local_page, peer_page] = queue.front();
    queue.pop_front();
    if (!local_visited.insert(local_page).second || !peer_visited.insert(peer_page).second) return fail(corrupted());
    PageDigest mine = DZ_TRY(build_page_digest(local, local_page));
    PageDigest theirs = DZ_TRY(request_peer_digest(peer, peer_page));
    DZ_CHECK(validate_page_digest(local_page, mine));
    DZ_CHECK(validate_page_digest(peer_page, theirs));
    ++diff.pages_compared;
    if (digests_match(mine.digest, theirs.digest)) {
      ++diff.subtrees_identical;
      continue;
    }
    if (mine.page_type == kBranch && theirs.page_type == kBranch && mine.children.size() == theirs.children.size()) {
      if (local_visited.size() + queue.size() + mine.children.size() > kMaxWalkPages) return fail(walk_too_long());
      for (size_t i = 0; i < mine.children.size(); ++i) queue.emplace_back(mine.children[i], theirs.children[i]);
    } else if (mine.page_type == kLeaf && theirs.page_type == kLeaf) {
      DZ_CHECK(append_diff_entries(diff.entries, DZ_TRY(read_leaf_entries(local, local_page)), running_size));
    } else {
      std::vector<DiffEntry> subtree;
      uint64_t subtree_size = 0;
      DZ_CHECK(collect_subtree(local, std::move(mine), local_visited, subtree, subtree_size));
      DZ_CHECK(append_diff_entries(diff.entries, std::move(subtree), running_size));
    }
  }
  return diff;
}

}  // namespace dz::sync

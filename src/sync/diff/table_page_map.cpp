#include "sync/diff/table_page_map.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "base/hash.hpp"
#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "sync/diff/encoded_leaf.hpp"
#include "sync/patch/sync_patch.hpp"

namespace dz::sync {

namespace {

using storage::LeafCell;
using storage::ValueKind;
namespace page = storage::page;

constexpr size_t kCatalogValueSize = 20;
constexpr uint16_t kBranch = 1;
constexpr uint16_t kLeaf = 2;
constexpr uint64_t kMaxLeafAnswer = kSyncPayloadLimit;

StorageError corrupted() { return StorageError(StorageError::Kind::DatabaseCorrupted); }

Digest28 digest_of(storage::BodyView body, bool present) {
  Digest28 d{};
  if (present) std::copy_n(body.begin() + 36, 28, d.begin());
  return d;
}

}  // namespace

TablePageMap::TablePageMap(std::string name, std::shared_ptr<txn::ReadTxn> snapshot, uint32_t root,
                           Digest28 root_digest, bool digests_present)
    : name_(std::move(name)),
      snapshot_(std::move(snapshot)),
      root_(root),
      root_digest_(root_digest),
      digests_present_(digests_present) {
  reachable_.insert(root);
}

bool TablePageMap::reachable(uint32_t p) {
  std::lock_guard lock(mu_);
  return reachable_.contains(p);
}

bool TablePageMap::served(uint32_t p) {
  std::lock_guard lock(mu_);
  return served_.contains(p);
}

void TablePageMap::add_reachable(const std::vector<uint32_t>& pages) {
  std::lock_guard lock(mu_);
  reachable_.insert(pages.begin(), pages.end());
}

void TablePageMap::add_served(uint32_t p) {
  std::lock_guard lock(mu_);
  served_.insert(p);
}

TablePageMap::~TablePageMap() {
  {
    std::lock_guard lock(ahead_mu_);
    stopping_ = true;
  }
  ahead_cv_.notify_all();
  if (reader_.joinable()) reader_.join();
}

void TablePageMap::read_ahead(std::span<const uint32_t> pages) {
  size_t added = 0;
  {
    std::lock_guard lock(ahead_mu_);
    for (uint32_t p : pages) {
      if (ahead_.contains(p) || !pending_.insert(p).second) continue;
      queued_.push_back(p);
      ++added;
    }
  }
  if (added == 0) return;
  pages_read_ += added;
  if (!reader_.joinable()) reader_ = std::thread([this] { reader_loop(); });
  ahead_cv_.notify_all();
}

void TablePageMap::reader_loop() {
  // Pages read on the pool at once: groups, each filling the lanes its tags
  // are computed in, two for each of the pool's threads; each group is
  // handed to the walk as soon as it is read, so the walk starts on the
  // first pages early. A job ends only once every worker it woke has left
  // it, and on a busy machine some wake late: with four groups a job, the
  // reader paid that wait every 16 pages and the walk of a table pushed
  // whole waited on it for most of its time.
  const size_t group = snapshot_page_group();
  const size_t batch_size = std::max<size_t>(32, 2 * ThreadPool::global().thread_count() * group);
  std::unique_lock lock(ahead_mu_);
  for (;;) {
    ahead_cv_.wait(lock, [&] { return stopping_ || queued_from_ < queued_.size(); });
    if (stopping_) return;
    const size_t n = std::min(batch_size, queued_.size() - queued_from_);
    const std::vector<uint32_t> batch(queued_.begin() + static_cast<ptrdiff_t>(queued_from_),
                                      queued_.begin() + static_cast<ptrdiff_t>(queued_from_ + n));
    queued_from_ += n;
    if (queued_from_ == queued_.size()) {
      queued_.clear();
      queued_from_ = 0;
    }
    lock.unlock();
    const std::span<const uint32_t> pages(batch);
    ThreadPool::global().run_if_free((n + group - 1) / group, [&](size_t g) {
      read_group(pages.subspan(g * group, std::min(group, n - g * group)));
    });
    lock.lock();
  }
}

void TablePageMap::read_group(std::span<const uint32_t> pages) {
  std::vector<std::optional<PageRead>> read(pages.size());
  read_snapshot_pages(*snapshot_, pages, read);
  std::vector<AheadPage> done;
  done.reserve(pages.size());
  for (auto& r : read) {
    AheadPage a{std::move(*r), std::nullopt};
    if (write_leaves_ && a.body && page::page_type(storage::BodyView(**a.body)) == kLeaf)
      a.leaf = encode_clean_leaf(storage::BodyView(**a.body));
    done.push_back(std::move(a));
  }
  {
    std::lock_guard lock(ahead_mu_);
    for (size_t i = 0; i < pages.size(); ++i) {
      ahead_.emplace(pages[i], std::move(done[i]));
      pending_.erase(pages[i]);
    }
  }
  ahead_cv_.notify_all();
}

size_t TablePageMap::held_ahead() {
  std::lock_guard lock(ahead_mu_);
  return ahead_.size() + pending_.size();
}

Result<PageBodyRef, StorageError> TablePageMap::read_page(uint32_t p, std::optional<EncodedLeaf>* encoded) {
  {
    std::unique_lock lock(ahead_mu_);
    ahead_cv_.wait(lock, [&] { return !pending_.contains(p); });
    if (auto it = ahead_.find(p); it != ahead_.end()) {
      AheadPage a = std::move(it->second);
      ahead_.erase(it);
      if (encoded != nullptr) *encoded = std::move(a.leaf);
      return std::move(a.body);
    }
  }
  ++pages_read_;
  return std::make_shared<const PageBody>(DZ_TRY(snapshot_->read_page_uncached(p)));
}

Result<CollectedTables, StorageError> collect_table_page_map(txn::TxnManager& manager, CancelFlag token) {
  auto snapshot = std::make_shared<txn::ReadTxn>(manager.begin_read());
  snapshot->set_cancel_token(token);
  if (token.is_cancelled()) return fail(StorageError(StorageError::Kind::Interrupted));
  const storage::CommitRecord& record = snapshot->record();

  struct Found {
    std::string name;
    uint32_t root;
  };
  std::vector<Found> found;
  if (record.catalog_root != storage::kNoCatalog) {
    absl::flat_hash_set<uint32_t> visited;
    absl::flat_hash_set<std::string> names;
    absl::flat_hash_map<uint32_t, std::string> hashes;
    std::vector<uint32_t> stack{record.catalog_root};
    while (!stack.empty()) {
      if (token.is_cancelled()) return fail(StorageError(StorageError::Kind::Interrupted));
      const uint32_t id = stack.back();
      stack.pop_back();
      if (!visited.insert(id).second) return fail(corrupted());
      const auto body = DZ_TRY(snapshot->read_page_uncached(id));
      const storage::BodyView b(body);
      const uint16_t type = page::page_type(b);
      if (type == kBranch) {
        const uint16_t cells = page::cell_count(b);
        for (uint16_t i = 0; i < cells; ++i) stack.push_back(storage::branch_node::read_cell(b, i).child);
        stack.push_back(page::link(b));
      } else if (type == kLeaf) {
        const uint16_t cells = page::cell_count(b);
        for (uint16_t i = 0; i < cells; ++i) {
          const LeafCell cell = storage::leaf_node::read_cell(b, i);
          if (cell.kind == ValueKind::Tombstone) continue;
          if (cell.kind == ValueKind::Overflow) return fail(corrupted());
          std::string name(reinterpret_cast<const char*>(cell.key.data()), cell.key.size());
          if (!names.insert(name).second) return fail(corrupted());
          const uint32_t hash = storage::named_table_hash(name);
          if (auto [it, fresh] = hashes.try_emplace(hash, name); !fresh)
            return fail(StorageError::named_table_hash_collision(name, it->second, hash));
          if (cell.value.size() != kCatalogValueSize) return fail(corrupted());
          uint32_t root = load_u32(cell.value.data());
          if (auto tree = storage::find_named_table_tree(record.named_tables, name)) root = tree->first;
          found.push_back({std::move(name), root});
        }
      } else {
        return fail(StorageError::invalid_page_type(type, id));
      }
    }
  }

  const bool digests = record.merkle_scheme == storage::MerkleScheme::Blake3;
  CollectedTables out;
  out.generation = snapshot->generation();
  for (Found& f : found) {
    Digest28 root_digest{};
    if (digests) {
      const auto body = DZ_TRY(snapshot->read_page_uncached(f.root));
      root_digest = digest_of(storage::BodyView(body), true);
    }
    out.maps.push_back(std::make_unique<TablePageMap>(std::move(f.name), snapshot, f.root, root_digest, digests));
  }
  return out;
}

namespace {

// The cells of a leaf body that the snapshot's read checked
// (`read_page_uncached` refuses a page whose cells fail the checks of a
// checked decode), read without checking them again.
std::vector<LeafCell> cells_of_checked_leaf(storage::BodyView b) {
  const uint16_t n = page::cell_count(b);
  std::vector<LeafCell> cells;
  cells.reserve(n);
  for (uint16_t i = 0; i < n; ++i) cells.push_back(storage::leaf_node::read_cell(b, i));
  return cells;
}

}  // namespace

Result<VisitedPage, StorageError> visit_page(TablePageMap& map, uint32_t id) {
  if (!map.reachable(id)) return fail(corrupted());
  VisitedPage v;
  v.body = DZ_TRY(map.read_page(id, &v.encoded));
  const storage::BodyView b(*v.body);
  const uint16_t type = page::page_type(b);
  if (type != kBranch && type != kLeaf) return fail(StorageError::invalid_page_type(type, id));
  PageDigest& d = v.digest;
  d.page = id;
  d.page_type = type;
  d.digest = digest_of(b, map.digests_present());
  if (type == kLeaf) {
    map.add_served(id);
    return v;
  }
  const uint16_t n = page::cell_count(b);
  d.children.reserve(n + 1u);
  for (uint16_t i = 0; i < n; ++i) d.children.push_back(storage::branch_node::read_cell(b, i).child);
  d.children.push_back(page::link(b));
  map.add_reachable(d.children);
  return v;
}

Result<PageDigest, StorageError> build_page_digest(TablePageMap& map, uint32_t id) {
  return std::move(DZ_TRY(visit_page(map, id)).digest);
}

namespace {

// The entries of leaf `id`, whose checked cells borrow from `body`: sizes
// first, so that an oversized answer is refused before any overflow chain
// is read.
Result<LeafEntries, StorageError> entries_of(TablePageMap& map, PageBodyRef body,
                                             const std::vector<LeafCell>& cells) {
  uint64_t size = 4;
  for (const LeafCell& c : cells) {
    uint64_t value_len = c.value.size();
    if (c.kind == ValueKind::Overflow) {
      if (c.value.size() != storage::kOverflowRefSize) return fail(corrupted());
      value_len = load_u32(c.value.data() + 4);
    }
    if (value_len > kSyncValueLimit)
      return fail(StorageError::sync(fmt::format("value is {} bytes, sync limit is {}; streaming sync is required",
                                                 value_len, kSyncValueLimit)));
    size += 7 + c.key.size() + value_len;
    if (size > kMaxLeafAnswer)
      return fail(StorageError::sync(
          fmt::format("leaf response is {} bytes, sync payload limit is {}", size, kMaxLeafAnswer)));
  }

  LeafEntries out;
  out.entries.reserve(cells.size());
  for (const LeafCell& c : cells) {
    LeafEntry e{c.key, c.value, static_cast<uint8_t>(c.kind)};
    if (c.kind == ValueKind::Overflow) {
      out.chain_values.push_back(
          DZ_TRY(map.snapshot().read_overflow_with_digest(load_u32(c.value.data()), load_u32(c.value.data() + 4))));
      e.value = out.chain_values.back();
    }
    out.entries.push_back(e);
  }
  out.body = std::move(body);
  return out;
}

}  // namespace

Result<LeafEntries, StorageError> leaf_entries(TablePageMap& map, VisitedPage&& leaf) {
  // Every body comes from the snapshot's read, which checked its cells.
  const std::vector<LeafCell> cells = cells_of_checked_leaf(storage::BodyView(*leaf.body));
  return entries_of(map, std::move(leaf.body), cells);
}

Result<LeafEntries, StorageError> read_leaf_entries(TablePageMap& map, uint32_t id) {
  if (id != map.root() && !map.served(id)) return fail(corrupted());
  auto body = DZ_TRY(map.read_page(id));
  const storage::BodyView b(*body);
  const uint16_t type = page::page_type(b);
  if (type != kLeaf) return fail(StorageError::invalid_page_type(type, id));
  return entries_of(map, std::move(body), cells_of_checked_leaf(b));
}

Result<void, StorageError> validate_page_digest(uint32_t id, const PageDigest& d) {
  if (id == kNoRootPage || d.page != id) return fail(corrupted());
  if (d.page_type == kBranch) {
    if (d.children.empty() || d.children.size() > kMaxDigestChildren) return fail(corrupted());
    absl::flat_hash_set<uint32_t> seen;
    for (uint32_t c : d.children)
      if (c == kNoRootPage || c == id || !seen.insert(c).second) return fail(corrupted());
    return {};
  }
  if (d.page_type == kLeaf) {
    if (!d.children.empty()) return fail(corrupted());
    return {};
  }
  return fail(StorageError::invalid_page_type(d.page_type, id));
}

}  // namespace dz::sync

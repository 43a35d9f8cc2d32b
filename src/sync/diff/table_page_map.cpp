#include "sync/diff/table_page_map.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "absl/container/flat_hash_map.h"
#include "base/hash.hpp"
#include "base/le.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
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

Result<PageDigest, StorageError> build_page_digest(TablePageMap& map, uint32_t id) {
  if (!map.reachable(id)) return fail(corrupted());
  const auto body = DZ_TRY(map.snapshot().read_page_uncached(id));
  const storage::BodyView b(body);
  const uint16_t type = page::page_type(b);
  if (type != kBranch && type != kLeaf) return fail(StorageError::invalid_page_type(type, id));
  PageDigest d;
  d.page = id;
  d.page_type = type;
  d.digest = digest_of(b, map.digests_present());
  if (type == kLeaf) {
    if (!storage::leaf_node::checked_decode(b)) return fail(corrupted());
    map.add_served(id);
    return d;
  }
  auto cells = storage::branch_node::checked_decode(b);
  if (!cells) return fail(corrupted());
  d.children.reserve(cells->size() + 1);
  for (const storage::BranchCell& c : *cells) d.children.push_back(c.child);
  d.children.push_back(page::link(b));
  map.add_reachable(d.children);
  return d;
}

Result<std::vector<DiffEntry>, StorageError> read_leaf_entries(TablePageMap& map, uint32_t id) {
  if (id != map.root() && !map.served(id)) return fail(corrupted());
  const auto body = DZ_TRY(map.snapshot().read_page_uncached(id));
  const storage::BodyView b(body);
  const uint16_t type = page::page_type(b);
  if (type != kLeaf) return fail(StorageError::invalid_page_type(type, id));
  auto cells = storage::leaf_node::checked_decode(b);
  if (!cells) return fail(corrupted());

  // Sizes first, so that an oversized answer is refused before any
  // overflow chain is read.
  uint64_t size = 4;
  for (const LeafCell& c : *cells) {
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

  std::vector<DiffEntry> entries;
  entries.reserve(cells->size());
  for (const LeafCell& c : *cells) {
    DiffEntry e;
    e.key.assign(c.key.begin(), c.key.end());
    e.value_type = static_cast<uint8_t>(c.kind);
    if (c.kind == ValueKind::Overflow) {
      e.value = DZ_TRY(map.snapshot().read_overflow_with_digest(load_u32(c.value.data()), load_u32(c.value.data() + 4)));
    } else {
      e.value.assign(c.value.begin(), c.value.end());
    }
    entries.push_back(std::move(e));
  }
  return entries;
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

#include "txn/manager.hpp"

#include <array>

#include "base/hash.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/page.hpp"
#include "txn/catalog_walk.hpp"
#include "txn/merkle.hpp"
#include "txn/table_changes.hpp"
#include "txn/pending_free/pending_frees.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace CommitSlot = storage::CommitSlot;
using storage::FileHeader;
using storage::MerkleScheme;
namespace page = storage::page;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

std::atomic<uint64_t> g_next_manager_id{1};

}  // namespace

TxnManager::TxnManager(std::unique_ptr<PageIo> io, const Key32& data_key, const Key32& mac_key,
                       uint32_t page_mac_domain, size_t cache_capacity)
    : data_key_(data_key),
      mac_key_(mac_key),
      io_(std::move(io)),
      cache_(storage::SieveCache::with_capacity(cache_capacity)),
      mac_state_(storage::hmac_sha256_begin_with_u32(mac_key, page_mac_domain)),
      page_mac_domain_(page_mac_domain),
      verified_(std::make_unique<VerifiedFrames>()) {}

TxnManager::~TxnManager() {
  forget_table_changes(*this);
  secure_zero(data_key_.data(), 32);
  secure_zero(mac_key_.data(), 32);
}

std::optional<uint64_t> TxnManager::next_manager_id() {
  uint64_t n = g_next_manager_id.load();
  do {
    if (n == UINT64_MAX) return std::nullopt;
  } while (!g_next_manager_id.compare_exchange_weak(n, n + 1));
  return n;
}

Result<std::unique_ptr<TxnManager>, StorageError> TxnManager::open(
    std::unique_ptr<PageIo> io, const Key32& data_key, const Key32& mac_key,
    uint32_t page_mac_domain, size_t cache_capacity, SyncMode sync_mode, bool require_sealed) {
  std::array<uint8_t, storage::kHeaderSize> image{};
  DZ_CHECK(io->read_at(0, image));
  FileHeader header = DZ_TRY(FileHeader::decode(image));
  const uint8_t active = header.active_slot_byte & 1;
  const uint8_t other = 1 - active;
  const bool sealed_required = header.sealed_slots_required() || require_sealed;
  if (sealed_required) {
    if (CommitSlot::downgrade_evidence(header.slots[active]) ||
        CommitSlot::downgrade_evidence(header.slots[other])) {
      return fail(StorageError(StorageErrorKind::SlotDowngradeDetected));
    }
  }
  const bool active_ok = CommitSlot::usable(header.slots[active], mac_key, sealed_required);
  const bool other_ok = CommitSlot::usable(header.slots[other], mac_key, sealed_required);
  uint8_t chosen;
  bool other_newer = false;
  std::optional<SlotFallback> fallback;
  if (active_ok) {
    chosen = active;
    other_newer = other_ok && header.slots[other].txn_id > header.slots[active].txn_id;
  } else if (other_ok) {
    chosen = other;
    if ((header.active_slot_byte & storage::kCommitInProgressBit) == 0)
      fallback = SlotFallback{active, header.slots[other].txn_id};
  } else {
    return fail(corrupted());
  }
  const CommitRecord& rec = header.slots[chosen];
  if ((rec.txn_id >> 63) != 0) return fail(corrupted());
  if (rec.high_water_mark != 0) {
    if (rec.root_page >= rec.high_water_mark) return fail(StorageError::page_out_of_bounds(rec.root_page));
    if (rec.pending_free_head != 0xFFFFFFFF && rec.pending_free_head >= rec.high_water_mark) {
      return fail(StorageError::page_out_of_bounds(rec.pending_free_head));
    }
  }
  // The older commit the open can still fall back to (see other_slot_txn_).
  std::optional<uint64_t> other_slot_txn;
  if (chosen == active && other_ok && !other_newer) other_slot_txn = header.slots[other].txn_id;
  if ((header.active_slot_byte & storage::kCommitInProgressBit) != 0) {
    // A commit stopped between marking itself and switching slots: forget it.
    if (other_newer) {
      storage::SlotImage slot = CommitSlot::encode(rec);
      DZ_CHECK(io->write_at(storage::commit_slot_offset(other), slot));
      other_slot_txn = rec.txn_id;
    }
    uint8_t byte = chosen;
    DZ_CHECK(io->write_at(storage::kActiveSlotByteOffset, std::span<const uint8_t>(&byte, 1)));
    DZ_CHECK(io->sync());
  }
  bool policy = DZ_TRY(FileHeader::mark_sealed_slots_required(*io, mac_key));
  uint64_t length = DZ_TRY(io->len());
  std::optional<uint64_t> id = next_manager_id();
  if (!id) {
    return fail(StorageError::io_message(storage::IoErrorKind::Other,
                                         "transaction-manager id space exhausted"));
  }
  std::unique_ptr<TxnManager> m(
      new TxnManager(std::move(io), data_key, mac_key, page_mac_domain, cache_capacity));
  m->manager_id_ = *id;
  m->next_txn_id_ = rec.txn_id + 1;
  m->active_slot_ = chosen;
  m->active_byte_ = chosen;
  m->file_length_ = length;
  m->record_ = std::make_shared<const CommitRecord>(rec);
  m->name_map_ = std::make_shared<NameMap>();
  m->allocator_ = PageAllocator(rec.high_water_mark);
  m->sealed_required_ = require_sealed || policy;
  m->sync_mode_ = sync_mode;
  m->slot_fallback_ = fallback;
  m->other_slot_txn_ = other_slot_txn;
  return m;
}

Result<std::unique_ptr<TxnManager>, StorageError> TxnManager::create(
    std::unique_ptr<PageIo> io, const Key32& data_key, const Key32& mac_key,
    uint32_t page_mac_domain, uint64_t file_id, const Tag32& key_check, size_t cache_capacity,
    SyncMode sync_mode) {
  CommitRecord provisional;
  provisional.txn_id = 0;
  provisional.root_page = 0;
  provisional.tree_depth = 0;
  provisional.merkle_scheme = MerkleScheme::Blake3;
  provisional.catalog_root = storage::kNoCatalog;
  provisional.pending_free_head = 0xFFFFFFFF;
  provisional.page_mac_domain = 1;
  provisional.key_check = key_check;
  CommitSlot::seal(provisional, mac_key);
  FileHeader header;
  header.slots = {provisional, provisional};
  header.file_id = file_id;
  header.active_slot_byte = 0;
  header.slot_policy_byte = storage::kSealedSlotsRequiredBit;
  storage::HeaderImage image = header.encode();
  DZ_CHECK(io->write_at(0, image));

  Page root = Page::create(0, storage::PageType::Leaf, 1);
  DirtyPageMap none;
  Digest28 digest = DZ_TRY(leaf_digest(root.bytes(), none, [](PageId) -> Result<Digest28, StorageError> {
    return Digest28{};
  }));
  std::copy(digest.begin(), digest.end(), root.body.begin() + kDigestOffset);
  page::update_checksum(root.bytes());

  DZ_CHECK(storage::ensure_file_length(*io, storage::frame_offset(0)));
  std::array<uint8_t, storage::kFrameSize> frame{};
  storage::PageCipher::encrypt_page_with_keys(data_key, mac_key, page_mac_domain, 0, root.bytes(),
                                              frame);
  DZ_CHECK(io->write_page(storage::frame_offset(0), frame));

  CommitRecord first;
  first.txn_id = 1;
  first.root_page = 0;
  first.tree_depth = 1;
  first.merkle_scheme = MerkleScheme::Blake3;
  first.entry_count = 0;
  first.catalog_root = storage::kNoCatalog;
  first.total_pages = 1;
  first.high_water_mark = 1;
  first.pending_free_head = 0xFFFFFFFF;
  first.page_mac_domain = page_mac_domain;
  first.key_check = key_check;
  first.merkle_root = digest;
  CommitSlot::seal(first, mac_key);
  storage::SlotImage slot = CommitSlot::encode(first);
  DZ_CHECK(io->write_at(storage::commit_slot_offset(0), slot));
  DZ_CHECK(io->sync());

  uint64_t length = DZ_TRY(io->len());
  std::optional<uint64_t> id = next_manager_id();
  if (!id) {
    return fail(StorageError::io_message(storage::IoErrorKind::Other,
                                         "transaction-manager id space exhausted"));
  }
  std::unique_ptr<TxnManager> m(
      new TxnManager(std::move(io), data_key, mac_key, page_mac_domain, cache_capacity));
  m->manager_id_ = *id;
  m->next_txn_id_ = 2;
  m->active_slot_ = 0;
  m->active_byte_ = 0;
  m->file_length_ = length;
  m->record_ = std::make_shared<const CommitRecord>(first);
  m->name_map_ = std::make_shared<NameMap>();
  m->allocator_ = PageAllocator(first.high_water_mark);
  m->other_slot_txn_ = provisional.txn_id;
  m->sealed_required_ = true;
  m->sync_mode_ = sync_mode;
  return m;
}

Result<uint64_t, StorageError> TxnManager::draw_txn_id() {
  uint64_t n = next_txn_id_.load();
  do {
    if ((n >> 63) != 0) return fail(StorageError(StorageErrorKind::TxnIdExhausted));
  } while (!next_txn_id_.compare_exchange_weak(n, n + 1));
  return n;
}

Result<void, StorageError> TxnManager::acquire_writer() {
  uint8_t expected = 0;
  if (!writer_.compare_exchange_strong(expected, 1)) {
    return fail(StorageError(StorageErrorKind::WriteTransactionActive));
  }
  return {};
}

Result<std::optional<WriteTxn>, StorageError> TxnManager::begin_write(
    std::optional<uint64_t> expected) {
  DZ_CHECK(acquire_writer());
  if (poisoned_.load()) {
    release_writer();
    return fail(StorageError(StorageErrorKind::ReopenRequired));
  }
  if (expected && *expected != generation_.load()) {
    release_writer();
    return std::optional<WriteTxn>();
  }
  auto id = draw_txn_id();
  if (!id) {
    release_writer();
    return fail(id.error());
  }
  load_free_pages();
  std::shared_ptr<const CommitRecord> base;
  PageAllocator alloc;
  std::optional<DirtyPageMap> spare;
  {
    std::lock_guard lock(state_mu_);
    base = record_;
    alloc = allocator_;
    spare = std::move(spare_dirty_);
    spare_dirty_.reset();
  }
  DirtyPageMap dirty;
  if (spare) {
    dirty = std::move(*spare);
    dirty.clear();
  } else {
    dirty.reserve(32);
  }
  return std::optional<WriteTxn>(
      WriteTxn(this, *id, std::move(base), std::move(alloc), std::move(dirty)));
}

// Until a commit installs the pending-free state, the allocator holds no
// reusable page, and the chain's pages would reach only the writer after
// the first commit: a process that opens, commits once and closes would
// grow the file forever. The chain is loaded here instead, and what neither
// a snapshot nor the other commit slot can reach is handed out (see
// `hand_out_loaded`). At open no snapshot of this manager is older than the
// current commit, and the file lock keeps other processes out; the pages
// the current commit freed itself wait for the next commit, as on the
// commit's own road.
void TxnManager::load_free_pages() {
  std::shared_ptr<const CommitRecord> base;
  {
    std::lock_guard lock(state_mu_);
    if (pending_) return;
    base = record_;
  }
  ChainPageLoader load = [this](PageId id) { return fetch_page(id); };
  auto state = obtain_pending_frees(nullptr, *base, load);
  // A chain that does not load stays for the commit, which reports it.
  if (!state) return;
  std::lock_guard lock(state_mu_);
  const uint64_t oldest = readers_.empty() ? UINT64_MAX : readers_.begin()->first;
  allocator_ = hand_out_loaded(**state, oldest, other_slot_txn_);
  pending_ = std::move(*state);
}

ReadTxn TxnManager::begin_read() {
  std::lock_guard lock(state_mu_);
  ++readers_[record_->txn_id];
  std::vector<std::weak_ptr<ScopeCell>> cells;
  for (auto& c : thread_scope_cells(manager_id_)) cells.push_back(c);
  return ReadTxn(this, record_, name_map_, generation_.load(), std::move(cells));
}

void TxnManager::end_snapshot(uint64_t txn_id) {
  std::lock_guard lock(state_mu_);
  auto it = readers_.find(txn_id);
  if (it == readers_.end()) return;
  if (--it->second == 0) readers_.erase(it);
}

std::optional<uint64_t> TxnManager::oldest_reader() const {
  std::lock_guard lock(state_mu_);
  if (readers_.empty()) return std::nullopt;
  return readers_.begin()->first;
}

CommitRecord TxnManager::commit_record() const {
  std::lock_guard lock(state_mu_);
  return *record_;
}

PageAllocator TxnManager::committed_allocator() const {
  std::lock_guard lock(state_mu_);
  return allocator_;
}

std::shared_ptr<const CommitRecord> TxnManager::current_record() const {
  std::lock_guard lock(state_mu_);
  return record_;
}

Result<PageRef, StorageError> TxnManager::fetch_page(PageId id) {
  {
    std::lock_guard lock(pool_mu_);
    if (PageRef hit = cache_.get(id)) return hit;
  }
  return load_and_pool(id);
}

Result<PageRef, StorageError> TxnManager::load_and_pool(PageId id) {
  PageRef ref = DZ_TRY(load_page(id));
  std::lock_guard lock(pool_mu_);
  cache_.insert(id, ref);
  return ref;
}

Result<std::shared_ptr<Page>, StorageError> TxnManager::load_page(PageId id) {
  return storage::BufferPool::load_page(*io_, id, storage::frame_offset(id), data_key_, mac_state_,
                                        verified_.get());
}

void TxnManager::load_pages(std::span<const PageId> ids, bool check_layout,
                            std::span<std::optional<Result<std::shared_ptr<Page>, StorageError>>> out) {
  const storage::HmacLanes mac_lanes = storage::PageCipher::page_mac_lanes(mac_key_, page_mac_domain_);
  storage::BufferPool::read_verified_many(*io_, ids, check_layout, data_key_, mac_lanes, out, verified_.get());
}

Result<std::shared_ptr<Page>, StorageError> TxnManager::read_frame(PageId id) {
  return storage::BufferPool::read_verified(*io_, id, storage::frame_offset(id), data_key_, mac_state_,
                                            verified_.get());
}

Result<Digest28, StorageError> TxnManager::stored_digest(PageId id, uint64_t base_txn) {
  // The pool holds the last committed version of every page a commit can
  // reach, so a clean page is read, authenticated and decrypted once and
  // its digest then costs a lookup. A pooled page carrying another id or a
  // stamp above the base commit is not the version this commit builds on:
  // its frame is read again rather than trusted.
  if (auto known = clean_digests_.find(id)) return *known;
  PageRef pooled = DZ_TRY(fetch_page(id));
  storage::BodyView b = pooled->bytes();
  Digest28 digest;
  if (page::stored_page_id(b) == id && page::owner_stamp(b) <= base_txn) {
    digest = stored_digest_of(b);
  } else {
    std::shared_ptr<Page> pg = DZ_TRY(read_frame(id));
    digest = stored_digest_of(pg->bytes());
  }
  clean_digests_.note_read(id, digest);
  return digest;
}

Result<bool, StorageError> TxnManager::upgrade_legacy_slots() {
  bool on = DZ_TRY(FileHeader::mark_sealed_slots_required(*io_, mac_key_));
  if (on) sealed_required_ = true;
  return on;
}

Result<void, StorageError> TxnManager::inspect_commit_slots() {
  for (size_t i = 0; i < 2; ++i) {
    storage::SlotImage image{};
    DZ_CHECK(io_->read_at(storage::commit_slot_offset(i), image));
    if (!CommitSlot::usable(CommitSlot::decode(image), mac_key_, /*sealed_required=*/true)) return fail(corrupted());
  }
  sealed_required_ = true;
  return {};
}

Result<std::vector<NamedTableInfo>, StorageError> TxnManager::list_named_tables() {
  std::unique_lock<std::mutex> build;
  bool building = false;
  if (!index_built_.load()) {
    build = std::unique_lock(index_build_mu_);
    building = !index_built_.load();
  }
  ReadTxn snap = begin_read();
  CatalogWalk walk(*this, snap.record(), nullptr);
  std::vector<NamedTableInfo> out;
  DZ_CHECK(walk.run([&](std::string_view name, storage::LeafCell cell) -> Result<void, StorageError> {
    if (cell.kind != storage::ValueKind::Inline || cell.value.size() != 20) {
      return fail(corrupted());
    }
    TableDescriptor d = decode_descriptor(cell.value);
    out.push_back({std::string(name), d.entry_count, d.root_page, d.depth, d.second_field});
    return {};
  }));
  if (building) {
    collisions_ = walk.take_collisions();
    index_built_.store(true);
  }
  return out;
}

Result<void, StorageError> TxnManager::named_table_index(std::string_view name,
                                                         const CancelFlag* token) {
  if (token != nullptr && token->is_cancelled()) {
    return fail(StorageError(StorageErrorKind::Interrupted));
  }
  if (!index_built_.load()) {
    std::lock_guard build(index_build_mu_);
    if (!index_built_.load()) {
      CommitRecord rec = commit_record();
      CatalogWalk walk(*this, rec, token);
      DZ_CHECK(walk.run(nullptr));
      collisions_ = walk.take_collisions();
      index_built_.store(true);
    }
  }
  // Collisions are rare; most catalogs have none, and then no name needs hashing.
  if (collisions_.empty()) return {};
  uint32_t h = storage::named_table_hash(name);
  auto it = collisions_.find(h);
  if (it == collisions_.end()) return {};
  const auto& [first, second] = it->second;
  const std::string& other = name == first ? second : first;
  return fail(StorageError::named_table_hash_collision(display_name(name), display_name(other), h));
}

}  // namespace dz::txn

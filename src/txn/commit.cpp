// The commit: settle the pending-free chain, mark a commit in progress,
// digest, checksum, encrypt and write the transaction's pages in batches,
// write the inactive commit slot, flip the active-slot byte with the syncs
// of the sync mode, then publish pages, record and allocator.
#include <algorithm>
#include <array>
#include <atomic>
#include <optional>

#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "storage/buffer/verified_frames.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/file_header.hpp"
#include "txn/catalog_format.hpp"
#include "txn/leaf_sealer.hpp"
#include "txn/manager.hpp"
#include "txn/merkle.hpp"
#include "txn/pending_free/pending_frees.hpp"
#include "txn/table_changes.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace CommitSlot = storage::CommitSlot;
using storage::PageType;

namespace {

constexpr size_t kBatch = 64;
// As many as the tag lanes (see sha256_lanes.hpp).
constexpr size_t kSealGroup = 16;

std::atomic<uint64_t> g_frames_sealed_ahead{0};
std::atomic<uint64_t> g_frames_written_ahead{0};
std::atomic<uint64_t> g_checksums_computed{0};

uint64_t growth_step(uint64_t length) {
  constexpr uint64_t MiB = 1048576;
  if (length < 4 * MiB) return MiB;
  if (length < 64 * MiB) return 4 * MiB;
  if (length < 1024 * MiB) return 16 * MiB;
  return std::max<uint64_t>(16 * MiB, length / 100);
}

// The descriptor a resolved table takes under the commit's new catalog
// root: none when its cell stays as the transaction opened it (same root
// and depth), else the new cell's, which is what a lookup would now decode.
std::optional<TableDescriptor> rewritten_descriptor(const std::string& name, const TreeMeta& meta,
                                                    const OpenedRoots& opened) {
  const auto was = opened.find(name);
  if (was != opened.end() && was->second.first == meta.root && was->second.second == meta.depth) return std::nullopt;
  return decode_descriptor(encode_descriptor(meta.root, meta.entry_count, meta.depth));
}

// The resolutions a commit leaves true under its new catalog root, in a
// new map for the snapshots of the new root while older snapshots keep
// `before`. A table the transaction did not open keeps its descriptor, and
// so does one whose catalog cell the write-back left alone; a table whose
// cell was rewritten takes the descriptor of the new cell, so the first
// read after a write need not look it up again. Only names already resolved
// are carried: a name the map never held is left to its first lookup. A
// commit that created, dropped or renamed a table starts an empty map.
std::shared_ptr<NameMap> carried_names(NameMap& before, const TxnTableMap& tables, const OpenedRoots& opened) {
  auto after = std::make_shared<NameMap>();
  std::lock_guard lock(before.mu);
  after->map.reserve(before.map.size());
  for (const auto& [name, descriptor] : before.map) {
    const auto meta = tables.find(name);
    const std::optional<TableDescriptor> moved =
        meta == tables.end() ? std::nullopt : rewritten_descriptor(name, meta->second, opened);
    after->map.emplace(name, moved ? *moved : descriptor);
  }
  return after;
}

// The same resolutions made in place, for a map no snapshot holds: only the
// tables the transaction opened are visited, instead of copying every name.
void carry_names_in_place(NameMap& names, const TxnTableMap& tables, const OpenedRoots& opened) {
  std::lock_guard lock(names.mu);
  for (const auto& [name, meta] : tables) {
    const auto held = names.map.find(name);
    if (held == names.map.end()) continue;
    if (std::optional<TableDescriptor> moved = rewritten_descriptor(name, meta, opened)) held->second = *moved;
  }
}

}  // namespace

// One run of the manager's half of a commit.
class CommitRun {
 public:
  CommitRun(TxnManager& m, WriteTxn& t, PageId catalog_root, absl::flat_hash_set<uint32_t> written)
      : m_(m), t_(t), catalog_root_(catalog_root), written_(std::move(written)) {}

  Result<uint64_t, StorageError> run();

 private:
  bool trivial() const;
  std::vector<storage::NamedTableEntry> named_entries() const;
  // Stops the transaction's sealer; answers the file's length before the
  // leaves it wrote ahead, when it wrote any: the commit then owns the
  // file's length (see LeafSealer).
  std::optional<uint64_t> stop_writing_ahead();
  // The leaves the transaction's sealer sealed that are still the pages it
  // holds, by page id; the sealer lets go of every page it held.
  void take_sealed_leaves();
  // The leaf sealed ahead under `id` whose frame is in the file already.
  const LeafSealer::Sealed* written_ahead(PageId id) const {
    const auto it = sealed_.find(id);
    return it != sealed_.end() && it->second->written ? it->second : nullptr;
  }
  // Checksums, seals and writes the pages of `list`, each the transaction's
  // own; a leaf sealed ahead takes its checksum and frame from there.
  Result<void, StorageError> write_frames(const std::vector<PageId>& list);
  // Sets the checksum of page `id`, the one its sealer computed over the
  // same bytes when it was sealed ahead; answers that leaf, if so (a page
  // it answers none for is sealed here and counted).
  const LeafSealer::Sealed* set_checksum(PageId id);
  // Puts the pending-free state back into the manager when the commit fails.
  void restore_pending() {
    if (!pending_) return;
    std::lock_guard lock(m_.state_mu_);
    m_.pending_ = std::move(pending_);
  }

  TxnManager& m_;
  WriteTxn& t_;
  PageId catalog_root_;
  absl::flat_hash_set<uint32_t> written_;
  std::unique_ptr<CommittedPendingFrees> pending_;
  absl::flat_hash_map<uint32_t, const LeafSealer::Sealed*, PageIdHash> sealed_;
};

std::optional<uint64_t> CommitRun::stop_writing_ahead() {
  if (!t_.sealer_) return std::nullopt;
  t_.sealer_->finish();
  return t_.sealer_->take_length_before();
}

void CommitRun::take_sealed_leaves() {
  if (!t_.sealer_) return;
  std::vector<LeafSealer::Sealed>& sealed = t_.sealer_->finish();
  sealed_.reserve(sealed.size());
  for (LeafSealer::Sealed& s : sealed) {
    // A page changed since it was handed over was changed in a copy, under
    // another handle (`make_mut`): its frame is stale.
    const auto it = t_.dirty_.find(s.id);
    if (it != t_.dirty_.end() && it->second == s.page) sealed_.emplace(s.id, &s);
    s.page.reset();
  }
  g_frames_sealed_ahead.fetch_add(sealed_.size(), std::memory_order_relaxed);
}

const LeafSealer::Sealed* CommitRun::set_checksum(PageId id) {
  // A leaf sealed ahead is still the page its sealer copied (the handle
  // taken is the one the transaction holds), and the digest written into
  // it since is the one the sealer wrote into its copy.
  if (auto ahead = sealed_.find(id); ahead != sealed_.end()) {
    page::set_checksum(t_.page(id).bytes(), ahead->second->checksum);
    return ahead->second;
  }
  page::update_checksum(t_.page(id).bytes());
  return nullptr;
}

bool CommitRun::trivial() const {
  if (t_.force_commit_ || !t_.alloc_.freed().empty()) return false;
  for (const auto& [id, pg] : t_.dirty_) {
    if (page::owner_stamp(pg->bytes()) >= t_.txn_id_) return false;
  }
  const storage::CommitRecord& b = *t_.base_;
  return t_.main_.root == b.root_page && t_.main_.depth == b.tree_depth &&
         t_.main_.entry_count == b.entry_count && catalog_root_ == b.catalog_root;
}

std::vector<storage::NamedTableEntry> CommitRun::named_entries() const {
  const storage::CommitRecord& base = *t_.base_;
  const bool base_sealed = base.seal_state == storage::SealState::Sealed;
  auto base_marked = [&](uint32_t h) {
    for (const storage::NamedTableEntry& e : base.named_tables) {
      if (e.name_hash == h) return !base_sealed || (e.entry_count & storage::kNamedTableFlagBit) != 0;
    }
    return false;
  };
  std::vector<storage::NamedTableEntry> marked, clear;
  absl::flat_hash_set<uint32_t> named;
  for (const auto& [name, meta] : t_.tables_) {
    uint32_t h = storage::named_table_hash(name);
    named.insert(h);
    auto it = t_.opened_.find(name);
    bool root_changed = it == t_.opened_.end() || it->second.first != meta.root ||
                        it->second.second != meta.depth;
    // The mark says the catalog descriptor does not hold this root yet.
    bool mark = !written_.contains(h) && (root_changed || base_marked(h));
    storage::NamedTableEntry e{meta.entry_count & ~storage::kNamedTableFlagBit, h, meta.root,
                               meta.depth};
    if (mark) e.entry_count |= storage::kNamedTableFlagBit;
    (mark ? marked : clear).push_back(e);
  }
  for (const auto& [name, root] : t_.opened_) named.insert(storage::named_table_hash(name));
  for (const storage::NamedTableEntry& old : base.named_tables) {
    if (named.contains(old.name_hash)) continue;
    named.insert(old.name_hash);
    storage::NamedTableEntry e = old;
    bool mark = base_marked(old.name_hash);
    e.entry_count = mark ? (e.entry_count | storage::kNamedTableFlagBit)
                         : (e.entry_count & ~storage::kNamedTableFlagBit);
    (mark ? marked : clear).push_back(e);
  }
  std::vector<storage::NamedTableEntry> out = std::move(marked);
  for (const storage::NamedTableEntry& e : clear) {
    if (out.size() >= storage::kMaxSealedNamedTables) break;
    out.push_back(e);
  }
  return out;
}

Result<void, StorageError> CommitRun::write_frames(const std::vector<PageId>& list) {
  std::lock_guard lock(m_.staging_mu_);
  auto& staging = m_.staging_;
  // Batches of up to 64 frames, sealed into one half of the staging and
  // written from it, the halves taken in turn: a batch is written while the
  // next one is sealed into the other half. The file sees the same calls
  // in the same order as batch after batch, and a failed write ends the
  // commit before any later batch reaches the file.
  const size_t want = std::min(list.size(), 2 * kBatch);
  if (staging.size() < want) staging.resize(want);
  std::array<storage::Iv16, kBatch> ivs;
  // Keyed for this commit and wiped when it ends, so that no copy of the MAC
  // key's state outlives the database that holds the key.
  const storage::HmacLanes mac_lanes = storage::PageCipher::page_mac_lanes(m_.mac_key_, m_.page_mac_domain_);
  struct Batch {
    size_t pos = 0;    // into `list`
    size_t count = 0;
    size_t first = 0;  // its first frame in the staging
  };
  // `more` says whether frames are still to be sealed after this batch: the
  // hint to start the device on it pays only then. The last batch is left
  // to the commit's sync, which submits it with the slot in one go (a
  // separate hint cost a small commit a fifth of its time, in one more
  // round of block submissions and device notifications).
  auto write_batch = [&](const Batch& b, bool more) -> Result<void, StorageError> {
    std::array<storage::FrameRefItem, kBatch> items;
    size_t n = 0;
    for (size_t i = 0; i < b.count; ++i)
      if (!written_ahead(list[b.pos + i])) items[n++] = {storage::frame_offset(list[b.pos + i]), &staging[b.first + i]};
    g_frames_written_ahead.fetch_add(b.count - n, std::memory_order_relaxed);
    DZ_CHECK(m_.io_->write_page_refs(std::span(items.data(), n)));
    // The device starts on this batch while the next ones are sealed, so
    // the commit's sync waits only for the tail.
    if (more && m_.sync_mode_ != SyncMode::Off) {
      const uint64_t from = storage::frame_offset(list[b.pos]);
      m_.io_->start_write_back(from, storage::frame_offset(list[b.pos + b.count - 1]) + storage::kFrameSize - from);
    }
    return {};
  };
  std::optional<Batch> unwritten;  // sealed, its write still to come
  for (size_t pos = 0, k = 0; pos < list.size(); ++k) {
    const size_t remaining = list.size() - pos;
    if (remaining == 1) {
      // A lone page (the only one, or the last) goes out by itself, after
      // the batch before it.
      if (unwritten) DZ_CHECK(write_batch(*unwritten, false));
      const PageId id = list[pos];
      std::array<uint8_t, storage::kFrameSize>& frame = staging[(k % 2) * kBatch];
      if (const LeafSealer::Sealed* ahead = set_checksum(id)) {
        if (ahead->written) {
          g_frames_written_ahead.fetch_add(1, std::memory_order_relaxed);
          m_.verified_->record(id, ahead->fingerprint);
          return {};
        }
        std::copy_n(ahead->frame, storage::kFrameSize, frame.data());
      } else {
        g_checksums_computed.fetch_add(1, std::memory_order_relaxed);
        storage::PageCipher::encrypt_page(m_.data_key_, m_.mac_state_, id, t_.page(id).bytes(), frame);
      }
      m_.verified_->record_sealed(id, frame);
      return m_.io_->write_page(storage::frame_offset(id), frame);
    }
    const Batch batch{pos, std::min(remaining, kBatch), (k % 2) * kBatch};
    const size_t n = batch.count;
    storage::PageCipher::draw_frame_ivs(std::span(ivs.data(), n));
    // Pages are sealed in groups whose tags are computed side by side
    // (about 3 us a frame for the tag with the wide lanes, 7 us one by one
    // even with SHA instructions). Groups are independent, but a commit
    // that fits one batch seals them all on this thread: waking the pool
    // for a few groups of ~60 us each cost more than it saved (a 35-page
    // commit took 320 us of processor time and as long on the clock on
    // this thread, 700 us and 520 us on the pool). Pairs of frames for
    // each worker, and waking only one to three workers, do not change
    // that: each sleeping worker woken costs this thread about 8 us (50 to
    // 60 us for seven) and starts some 20 us later, if a processor is free
    // at all; a check record's 20-frame commit took as long on the clock
    // and 60 to 130 us more processor time. Larger commits seal on the
    // pool, beside the write of the batch before.
    auto seal = [&](size_t g) {
      const size_t first = g * kSealGroup;
      const size_t count = std::min(kSealGroup, n - first);
      std::array<PageId, kSealGroup> ids;
      std::array<const uint8_t*, kSealGroup> bodies;
      std::array<uint8_t*, kSealGroup> frames;
      size_t fresh = 0;
      for (size_t i = 0; i < count; ++i) {
        const PageId id = list[pos + first + i];
        uint8_t* frame = staging[batch.first + first + i].data();
        if (const LeafSealer::Sealed* ahead = set_checksum(id)) {
          // A frame written ahead is not written again.
          if (!ahead->written) std::copy_n(ahead->frame, storage::kFrameSize, frame);
          continue;
        }
        ids[fresh] = id;
        bodies[fresh] = t_.page(id).bytes().data();
        frames[fresh] = frame;
        ++fresh;
      }
      if (fresh > 0) {
        g_checksums_computed.fetch_add(fresh, std::memory_order_relaxed);
        storage::PageCipher::encrypt_pages_with_ivs(m_.data_key_, mac_lanes, std::span(ids.data(), fresh),
                                                    std::span(ivs.data() + first, fresh),
                                                    std::span(bodies.data(), fresh), std::span(frames.data(), fresh));
      }
      // Read again once the pool lets the page go, the frame skips its tag.
      for (size_t i = 0; i < count; ++i) {
        const PageId id = list[pos + first + i];
        if (const LeafSealer::Sealed* ahead = written_ahead(id)) {
          m_.verified_->record(id, ahead->fingerprint);
        } else {
          m_.verified_->record_sealed(id, storage::FrameView(staging[batch.first + first + i]));
        }
      }
    };
    const size_t groups = (n + kSealGroup - 1) / kSealGroup;
    // No more sleepers are woken than the job has indices besides the
    // caller's: a batch has at most four groups, and waking the whole pool
    // for them cost a 90-page commit about half a millisecond of processor
    // time in wake-ups and in the spin of workers that found nothing left.
    if (unwritten) {
      // Index 0, the write, is the longest and handed out first: it starts
      // as soon as the job does, and the groups are sealed beside it.
      std::optional<StorageError> failed;
      ThreadPool::global().run_if_free(groups + 1, [&](size_t i) {
        if (i > 0) return seal(i - 1);
        if (auto w = write_batch(*unwritten, true); !w) failed.emplace(std::move(w).error());
      }, groups);
      if (failed) return fail(std::move(*failed));
    } else if (groups > 1 && list.size() > kBatch) {
      ThreadPool::global().run_if_free(groups, seal, groups - 1);
    } else {
      for (size_t g = 0; g < groups; ++g) seal(g);
    }
    unwritten = batch;
    pos += n;
  }
  if (unwritten) DZ_CHECK(write_batch(*unwritten, false));
  return {};
}

Result<uint64_t, StorageError> CommitRun::run() {
  // Leaves written ahead lengthened the file: it takes again the length it
  // had without them, or grows from there as it would have (9).
  const std::optional<uint64_t> before_ahead = stop_writing_ahead();
  bool length_settled = !before_ahead;
  if (trivial()) {
    if (before_ahead) DZ_CHECK(m_.io_->set_len(*before_ahead));
    m_.release_writer();
    return m_.generation_.load();
  }
  const storage::CommitRecord& base = *t_.base_;
  const SyncMode mode = m_.sync_mode_;
  uint64_t oldest;
  uint8_t active_byte;
  uint64_t file_length;
  uint8_t active_slot;
  {
    std::lock_guard lock(m_.state_mu_);
    oldest = m_.readers_.empty() ? UINT64_MAX : m_.readers_.begin()->first;
    active_byte = m_.active_byte_;
    file_length = m_.file_length_;
    active_slot = m_.active_slot_;
    pending_ = std::move(m_.pending_);
  }
  auto result = [&]() -> Result<uint64_t, StorageError> {
    // A failed flush of leaves written ahead may have lost them, and the
    // commit's syncs may not hear of it again.
    if (t_.sealer_ && t_.sealer_->sync_ahead_error()) return fail(*t_.sealer_->sync_ahead_error());
    // A mode outside the enumeration would write no slot at all and lose the
    // commit behind a success; refuse it before anything reaches the file.
    if (static_cast<uint8_t>(mode) > static_cast<uint8_t>(SyncMode::Off))
      return fail(StorageError::io_message(storage::IoErrorKind::Other, "internal error: unknown sync mode " +
                                                                   std::to_string(static_cast<unsigned>(mode))));
    // 3. Pending frees, all in memory.
    ChainPageLoader load = [&](PageId id) -> Result<storage::PageRef, StorageError> {
      auto it = t_.dirty_.find(id);
      if (it != t_.dirty_.end()) return storage::PageRef(it->second);
      return m_.fetch_page(id);
    };
    pending_ = DZ_TRY(obtain_pending_frees(std::move(pending_), base, load));
    std::vector<PageId> freed = t_.alloc_.freed();
    PrepareInput in{&t_.alloc_, &t_.dirty_, t_.stamp_, base.txn_id, base.pending_free_head,
                    base.high_water_mark, oldest};
    PrepareOutput prep = DZ_TRY(prepare_pending_frees(*pending_, in));
    const uint32_t new_hwm = t_.alloc_.next_id();

    // 4. Commit in progress.
    if (mode != SyncMode::Off) {
      uint8_t marked = active_byte | storage::kCommitInProgressBit;
      DZ_CHECK(m_.io_->write_at(storage::kActiveSlotByteOffset, std::span<const uint8_t>(&marked, 1)));
    }
    // 5. The pages this transaction wrote.
    std::vector<PageId> list;
    for (const auto& [id, pg] : t_.dirty_) {
      if (page::owner_stamp(pg->bytes()) >= t_.txn_id_) list.push_back(id);
    }
    std::sort(list.begin(), list.end());
    // 6. Merkle digests.
    Digest28 root_digest{};
    std::vector<std::pair<uint32_t, BranchChildren>> digested;
    if (mode != SyncMode::Off && base.merkle_scheme == storage::MerkleScheme::Blake3) {
      DigestLoader loader = [&](PageId id) { return m_.stored_digest(id, base.txn_id); };
      take_sealed_leaves();
      LeafDigests leaves;
      if (sealed_.empty()) {
        leaves = leaf_digests_ahead(t_.dirty_, list);
      } else {
        std::vector<PageId> open;
        for (PageId id : list)
          if (!sealed_.contains(id)) open.push_back(id);
        leaves = leaf_digests_ahead(t_.dirty_, open);
        for (const auto& [id, s] : sealed_) leaves.emplace(id, s->digest);
      }
      WrittenPages written;
      for (PageId id : list) written.add(id);
      BranchReuse reuse{m_.branch_digests_, t_.branch_origins_, written, {}};
      root_digest =
          DZ_TRY(merkle_subtree_digest(t_.dirty_, t_.main_.root, t_.txn_id_, loader, &leaves, &reuse));
      for (const auto& [name, meta] : t_.tables_) {
        if (meta.root != storage::kNoPage) {
          DZ_TRY(merkle_subtree_digest(t_.dirty_, meta.root, t_.txn_id_, loader, &leaves, &reuse));
        }
      }
      if (catalog_root_ != storage::kNoCatalog && catalog_root_ != base.catalog_root) {
        DZ_TRY(merkle_subtree_digest(t_.dirty_, catalog_root_, t_.txn_id_, loader, &leaves, &reuse));
      }
      digested = std::move(reuse.digested);
    } else {
      for (PageId id : list) {
        uint16_t type = page::page_type(t_.page(id).bytes());
        if (type == static_cast<uint16_t>(PageType::Branch) ||
            type == static_cast<uint16_t>(PageType::Leaf)) {
          Page& w = t_.writable(id);
          std::fill(w.body.begin() + kDigestOffset, w.body.begin() + kDigestOffset + 28, 0);
        }
      }
    }
    // 7, 8. Slot index and checksums.
    const uint8_t new_slot = 1 - active_slot;
    // Each page becomes the transaction's own here; its checksum is set
    // right before it is sealed (10).
    for (PageId id : list) t_.writable(id);
    // 9. Growth.
    if (!list.empty()) {
      uint64_t end = storage::frame_offset(list.back()) + storage::kFrameSize;
      if (file_length < end) {
        uint64_t len = before_ahead ? *before_ahead : DZ_TRY(m_.io_->len());
        if (len < end) {
          DZ_CHECK(m_.io_->set_len(std::max(end, len + growth_step(len))));
        } else if (before_ahead) {
          DZ_CHECK(m_.io_->set_len(len));
        }
        file_length = DZ_TRY(m_.io_->len());
      } else if (before_ahead) {
        DZ_CHECK(m_.io_->set_len(*before_ahead));
      }
    } else if (before_ahead) {
      DZ_CHECK(m_.io_->set_len(*before_ahead));
    }
    length_settled = true;
    // 10. Frames.
    if (!list.empty()) DZ_CHECK(write_frames(list));
    // 11. Secure delete of pages no snapshot can reach any more.
    uint64_t marks[2];
    {
      std::lock_guard lock(m_.state_mu_);
      marks[0] = m_.erase_marks_[0];
      marks[1] = m_.erase_marks_[1];
    }
    uint64_t new_marks[2] = {marks[0], marks[1]};
    std::vector<PageId> to_zero;
    if (m_.secure_delete_) {
      const CommittedPendingFrees& st = *pending_;
      auto pick = [&](const std::set<FreeKey>& set, uint64_t lo, uint64_t hi, uint64_t& mark) {
        if (hi <= lo) return;
        for (auto it = set.lower_bound({lo + 1, 0}); it != set.end() && it->first <= hi; ++it) {
          if (it->first >= st.txn_id || prep.reclaimed.contains(it->second)) continue;
          to_zero.push_back(it->second);
          mark = std::max(mark, it->first);
        }
      };
      pick(st.waiting, marks[0], prep.horizon, new_marks[0]);
      pick(st.chain_pages, marks[1], base.txn_id, new_marks[1]);
      if (!to_zero.empty()) {
        // The header may still durably name the commit before the base one
        // (mode normal leaves the last flip unsynced); make it durable first.
        if (mode == SyncMode::Normal) DZ_CHECK(m_.io_->sync());
        std::array<uint8_t, storage::kFrameSize> zero{};
        for (PageId id : to_zero) DZ_CHECK(m_.io_->write_page(storage::frame_offset(id), zero));
      }
    }
    // 12, 13. The new record.
    storage::CommitRecord rec;
    rec.named_tables = named_entries();
    rec.txn_id = t_.stamp_;
    rec.entry_count = t_.main_.entry_count;
    rec.root_page = t_.main_.root;
    rec.tree_depth = t_.main_.depth;
    rec.catalog_root = catalog_root_;
    rec.total_pages = new_hwm;
    rec.high_water_mark = new_hwm;
    rec.pending_free_head = prep.new_head;
    rec.page_mac_domain = m_.page_mac_domain_;
    rec.merkle_root = root_digest;
    rec.merkle_scheme = base.merkle_scheme;
    rec.key_check = base.key_check;
    // 14. Seal.
    CommitSlot::seal(rec, m_.mac_key_);
    if (rec.seal_state != storage::SealState::Sealed && m_.sealed_required_) {
      return fail(StorageError(StorageErrorKind::LegacySlotWriteOnV1File));
    }
    // 15. Slot and flip.
    storage::SlotImage image = CommitSlot::encode(rec);
    const uint64_t slot_offset = storage::commit_slot_offset(new_slot);
    const uint8_t new_byte = new_slot;
    std::span<const uint8_t> byte_span(&new_byte, 1);
    switch (mode) {
      case SyncMode::Full: {
        DZ_CHECK(m_.io_->write_at(slot_offset, image));
        DZ_CHECK(m_.io_->sync());
        DZ_CHECK(m_.io_->write_at(storage::kActiveSlotByteOffset, byte_span));
        auto synced = m_.io_->sync();
        if (!synced) {
          m_.poisoned_.store(true);
          uint8_t in_progress = active_byte | storage::kCommitInProgressBit;
          (void)m_.io_->write_at(storage::kActiveSlotByteOffset,
                                 std::span<const uint8_t>(&in_progress, 1));
          (void)m_.io_->sync();
          return fail(synced.error());
        }
        break;
      }
      case SyncMode::Normal:
        DZ_CHECK(m_.io_->write_at(slot_offset, image));
        DZ_CHECK(m_.io_->sync());
        DZ_CHECK(m_.io_->write_at(storage::kActiveSlotByteOffset, byte_span));
        break;
      case SyncMode::Off:
        DZ_CHECK(m_.io_->write_at_and_set_byte(storage::kActiveSlotByteOffset, new_byte,
                                               slot_offset, image));
        break;
    }
    // 16. Pages into the pool.
    {
      std::lock_guard lock(m_.pool_mu_);
      if (!freed.empty() && oldest == UINT64_MAX) {
        for (PageId id : freed) m_.cache_.remove(id);
      }
      for (PageId id : list) {
        m_.cache_.remove(id);
        auto it = t_.dirty_.find(id);
        m_.clean_digests_.note_written(id, stored_digest_of(it->second->bytes()));
        m_.cache_.insert(id, storage::PageRef(std::move(it->second)));
        t_.dirty_.erase(it);
      }
    }
    m_.branch_digests_.publish(list, freed, std::move(digested));
    t_.dirty_.clear();
    // 17, 18. Publication.
    apply_pending_frees(*pending_, std::move(prep), new_hwm);
    auto record = std::make_shared<const storage::CommitRecord>(std::move(rec));
    // A name map that only the manager holds (no snapshot of the old root
    // is open) is carried in place when the record is published; a shared
    // one is copied here, outside the state lock.
    std::shared_ptr<NameMap> names;
    bool carry_in_place = false;
    if (!t_.catalog_changed_) {
      std::shared_ptr<NameMap> before;
      {
        std::lock_guard lock(m_.state_mu_);
        if (record->catalog_root != m_.record_->catalog_root) {
          if (m_.name_map_.use_count() == 1) {
            carry_in_place = true;
          } else {
            before = m_.name_map_;
          }
        }
      }
      if (before) names = carried_names(*before, t_.tables_, t_.opened_);
    }
    // The tables whose tree this commit changed: their root or depth moved
    // from what the transaction opened (an unchanged tree keeps its pages).
    std::vector<std::string_view> changed;
    if (!t_.catalog_changed_) {
      for (const auto& [name, meta] : t_.tables_) {
        const auto was = t_.opened_.find(name);
        if (was == t_.opened_.end() || was->second.first != meta.root || was->second.second != meta.depth) {
          changed.push_back(name);
        }
      }
    }
    // Noted before the generation is published (this writer alone moves it).
    note_table_changes(m_, m_.generation_.load() + 1, changed, t_.catalog_changed_);
    uint64_t generation = 0;
    {
      std::lock_guard lock(m_.state_mu_);
      m_.active_slot_ = new_slot;
      if (record->catalog_root != m_.record_->catalog_root) {
        // Snapshots take the map only under this lock, so a count of one
        // here means none can see the map change before the new record.
        if (carry_in_place && m_.name_map_.use_count() == 1) {
          carry_names_in_place(*m_.name_map_, t_.tables_, t_.opened_);
        } else if (carry_in_place) {
          m_.name_map_ = carried_names(*m_.name_map_, t_.tables_, t_.opened_);
        } else {
          m_.name_map_ = names ? std::move(names) : std::make_shared<NameMap>();
        }
      }
      m_.record_ = record;
      m_.active_byte_ = new_byte;
      m_.file_length_ = file_length;
      m_.allocator_ = std::move(prep.next_allocator);
      m_.pending_ = std::move(pending_);
      if (m_.secure_delete_) {
        m_.erase_marks_[0] = new_marks[0];
        m_.erase_marks_[1] = new_marks[1];
      }
      m_.spare_dirty_ = std::move(t_.dirty_);
      t_.dirty_ = DirtyPageMap();
      // Bumped under the same lock as the record: a snapshot taken between
      // the two would pair the new pages with the old generation, and
      // caches keyed by generation would then answer it with old results.
      generation = m_.generation_.fetch_add(1) + 1;
    }
    m_.writer_.exchange(0);
    return generation;
  }();
  if (!result) {
    restore_pending();
    // Stopped before its growth: the file as the transaction found it.
    if (!length_settled) (void)m_.io_->set_len(*before_ahead);
  }
  return result;
}

uint64_t commit_frames_sealed_ahead() { return g_frames_sealed_ahead.load(std::memory_order_relaxed); }
uint64_t commit_frames_written_ahead() { return g_frames_written_ahead.load(std::memory_order_relaxed); }
uint64_t commit_checksums_computed() { return g_checksums_computed.load(std::memory_order_relaxed); }

Result<uint64_t, StorageError> WriteTxn::commit() && {
  auto finish = [&](Result<uint64_t, StorageError> r) {
    if (r) committed_ = true;
    release_state();
    return r;
  };
  if (auto g = gate(); !g) return finish(fail(g.error()));
  bool catalog_work = catalog_changed_ || !tables_.empty();
  if (catalog_work && !catalog_changed_ && manager_->sync_mode() == SyncMode::Off) {
    bool same_depths = true;
    for (const auto& [name, meta] : tables_) {
      if (token_.is_cancelled()) return finish(fail(StorageError(StorageErrorKind::Interrupted)));
      auto it = opened_.find(name);
      same_depths = same_depths && it != opened_.end() && it->second.second == meta.depth;
    }
    if (same_depths) {
      auto fits = slot_entries_fit();
      if (!fits) return finish(fail(fits.error()));
      if (*fits) catalog_work = false;
    }
  }
  PageId catalog_root = base_->catalog_root;
  absl::flat_hash_set<uint32_t> written;
  if (catalog_work) {
    auto wb = catalog_write_back();
    if (!wb) return finish(fail(wb.error()));
    catalog_root = wb->first;
    written.insert(wb->second.begin(), wb->second.end());
  }
  if (token_.is_cancelled()) return finish(fail(StorageError(StorageErrorKind::Interrupted)));
  CommitRun run(*manager_, *this, catalog_root, std::move(written));
  return finish(run.run());
}

}  // namespace dz::txn

// The compaction writer: the pages the current commit reaches are verified,
// renumbered densely from 0 (depth-first, right child first, each leaf's
// overflow pages right after it), their references rewritten, their digests
// recomputed, and each is re-encrypted under its new id. Freed pages and
// the pending-free chain stay behind. Tables the catalog names get their
// current roots in their descriptors.
#include <array>
#include <future>
#include <optional>

#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/page.hpp"
#include "txn/copies/verified_reads.hpp"
#include "txn/digest_feed.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

StorageError bad_reference(PageId page_id, uint32_t length) {
  return StorageError::corrupt_overflow_chain("overflow reference on page " + std::to_string(page_id) +
                                              " has " + std::to_string(length) + " bytes instead of 8");
}

// The digest of a leaf's cells; `chain_digest` checks the overflow
// reference of a kind-1 cell and gives its chain's payload digest.
template <class ChainDigest>
Result<Digest28, StorageError> digest_leaf_cells(storage::BodyView body, const std::vector<copies::LeafCellAt>& cells,
                                                 ChainDigest&& chain_digest) {
  Blake3 hasher;
  DigestFeed::Buffer buffer;
  DigestFeed h(hasher, buffer);
  for (const copies::LeafCellAt& c : cells) {
    uint8_t word[4];
    store_u16(word, c.key_length);
    h.update(word, 2);
    h.update(&body[c.key_offset], c.key_length);
    h.update(&c.kind, 1);
    if (c.kind == 1) {
      Digest28 payload = DZ_TRY(chain_digest(c));
      h.update(&body[c.value_offset + 4], 4);
      h.update(payload.data(), payload.size());
    } else {
      store_u32(word, c.value_length);
      h.update(word, 4);
      h.update(&body[c.value_offset], c.value_length);
    }
  }
  return first_28(h.flush());
}

// A leaf's strict cells and, when no cell refers to an overflow chain, its
// digest, worked out on the pool with the leaf's read. A leaf with a chain
// gets no digest: the digest pass checks its chains itself.
struct LeafPrep : copies::StrictLeafWork {
  std::optional<Digest28> chainless_digest;
};

std::unique_ptr<PageWork> prepare_leaf(const std::shared_ptr<Page>& pg) {
  storage::BodyView b = pg->bytes();
  if (page::page_type(b) != static_cast<uint16_t>(PageType::Leaf)) return nullptr;
  auto work = std::make_unique<LeafPrep>();
  work->cells = copies::parse_leaf_cells_strict(b);
  if (!work->cells) return work;
  for (const copies::LeafCellAt& c : *work->cells) {
    if (c.kind == 1) return work;
  }
  auto digest = digest_leaf_cells(b, *work->cells, [](const copies::LeafCellAt&) -> Result<Digest28, StorageError> {
    return fail(corrupted());  // never called: no cell refers to a chain
  });
  if (digest) work->chainless_digest = *digest;
  return work;
}

class Compaction {
 public:
  explicit Compaction(TxnManager& m)
      : m_(m),
        rec_(m.commit_record()),
        number_ahead_(m, prepare_leaf),
        digest_ahead_(m, prepare_leaf) {}

  Result<void, StorageError> run(PageIo& target);

 private:
  Result<void, StorageError> number_tree(PageId root);
  Result<void, StorageError> collect_catalog_leaves(PageId root);
  Result<Digest28, StorageError> subtree_digest(PageId root);
  Result<Digest28, StorageError> leaf_digest(storage::BodyView body);
  Result<PageId, StorageError> new_id(PageId old) const;
  Result<void, StorageError> remap(PageId old, storage::BodyMut body) const;
  Result<std::vector<storage::NamedTableEntry>, StorageError> remap_entries() const;
  Result<void, StorageError> assign(PageId old);
  // The new frame of `old`: remapped, digest and checksum set, sealed.
  Result<void, StorageError> seal(PageId old, storage::FrameMut frame) const;
  // Reads ahead the pages that `taken` does not hold, `ids` in the order
  // the walk will visit them.
  template <class Taken>
  void read_ahead(FrameReadAhead& ahead, std::span<const PageId> ids, const Taken& taken);

  TxnManager& m_;
  const CommitRecord rec_;
  // Named-table entries with a tree, by name hash, count word unmarked.
  absl::flat_hash_map<uint32_t, storage::NamedTableEntry> named_;
  std::vector<PageId> named_roots_;
  absl::flat_hash_set<uint32_t> catalog_hashes_;
  PageIdSet catalog_leaves_;
  absl::flat_hash_map<PageId, PageId, PageIdHash> renumber_;
  std::vector<PageId> order_;  // old ids in numbering order
  uint32_t next_ = 0;
  absl::flat_hash_map<PageId, Digest28, PageIdHash> digests_;
  absl::flat_hash_map<PageId, Digest28, PageIdHash> head_digests_;
  // Digests of chainless leaves worked out while numbering: the digest
  // pass need not read those leaves again.
  absl::flat_hash_map<PageId, Digest28, PageIdHash> leaf_digests_;
  FrameReadAhead number_ahead_;
  FrameReadAhead digest_ahead_;
};

template <class Taken>
void Compaction::read_ahead(FrameReadAhead& ahead, std::span<const PageId> ids, const Taken& taken) {
  std::vector<PageId> next;
  next.reserve(ids.size());
  for (PageId c : ids) {
    if (c < rec_.high_water_mark && !taken.contains(c)) next.push_back(c);
  }
  ahead.prefetch(next);
}

Result<void, StorageError> Compaction::assign(PageId old) {
  if (next_ == 0xFFFFFFFF) return fail(corrupted());
  renumber_.emplace(old, next_++);
  order_.push_back(old);
  return {};
}

Result<PageId, StorageError> Compaction::new_id(PageId old) const {
  auto it = renumber_.find(old);
  if (it == renumber_.end()) return fail(StorageError::page_out_of_bounds(old));
  return it->second;
}

Result<void, StorageError> Compaction::number_tree(PageId root) {
  if (renumber_.contains(root)) return {};
  const uint32_t hwm = m_.commit_record().high_water_mark;
  PageIdSet walk;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId t = stack.back();
    stack.pop_back();
    if (!walk.insert(t).second) return fail(corrupted());
    if (renumber_.contains(t)) continue;
    std::unique_ptr<PageWork> work;
    std::shared_ptr<Page> pg = DZ_TRY(m_.read_verified_page(t, hwm, &number_ahead_, &work));
    DZ_CHECK(assign(t));
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      const size_t pushed = stack.size();
      DZ_CHECK(copies::push_children(b, stack));
      // Popped from the end: the last pushed is visited first.
      std::vector<PageId> visit_order(stack.rbegin(), stack.rend() - static_cast<ptrdiff_t>(pushed));
      read_ahead(number_ahead_, visit_order, renumber_);
    } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
      if (work) {
        if (auto d = static_cast<const LeafPrep&>(*work).chainless_digest) leaf_digests_.emplace(t, *d);
      }
      std::vector<copies::LeafCellAt> cells = DZ_TRY(copies::strict_leaf_cells(b, std::move(work)));
      copies::read_chain_heads_ahead(number_ahead_, b, cells, hwm, walk);
      for (const copies::LeafCellAt& c : cells) {
        if (c.kind != 1) continue;
        if (c.value_length != 8) return fail(bad_reference(t, c.value_length));
        DZ_TRY(copies::verify_overflow_chain(
            m_, load_u32(&b[c.value_offset]), load_u32(&b[c.value_offset + 4]), rec_.merkle_scheme, &walk, hwm,
            [&](PageId p) -> Result<void, StorageError> {
              if (!renumber_.contains(p)) DZ_CHECK(assign(p));
              return {};
            },
            &number_ahead_));
      }
    } else {
      return fail(StorageError::invalid_page_type(type, t));
    }
  }
  return {};
}

Result<void, StorageError> Compaction::collect_catalog_leaves(PageId root) {
  const uint32_t hwm = m_.commit_record().high_water_mark;
  PageIdSet walk;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId g = stack.back();
    stack.pop_back();
    if (!walk.insert(g).second) return fail(corrupted());
    std::shared_ptr<Page> pg = DZ_TRY(m_.read_verified_page(g, hwm));
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      DZ_CHECK(copies::push_children(b, stack));
    } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
      DZ_TRY(copies::parse_leaf_cells_strict(b));
      catalog_leaves_.insert(g);
    } else {
      return fail(StorageError::invalid_page_type(type, g));
    }
  }
  return {};
}

Result<Digest28, StorageError> Compaction::leaf_digest(storage::BodyView body) {
  const uint32_t hwm = rec_.high_water_mark;
  std::vector<copies::LeafCellAt> cells = DZ_TRY(copies::parse_leaf_cells_strict(body));
  copies::read_chain_heads_ahead(digest_ahead_, body, cells, hwm, PageIdSet());
  return digest_leaf_cells(body, cells, [&](const copies::LeafCellAt& c) -> Result<Digest28, StorageError> {
    if (c.value_length != 8) {
      return fail(StorageError::corrupt_overflow_chain("overflow reference has " + std::to_string(c.value_length) +
                                                       " bytes instead of 8"));
    }
    const PageId head = load_u32(&body[c.value_offset]);
    Digest28 payload = DZ_TRY(copies::verify_overflow_chain(m_, head, load_u32(&body[c.value_offset + 4]),
                                                            rec_.merkle_scheme, nullptr, hwm, nullptr,
                                                            &digest_ahead_));
    head_digests_[head] = payload;
    return payload;
  });
}

// Post-order without recursion: a page's digest once all its children's are known.
Result<Digest28, StorageError> Compaction::subtree_digest(PageId root) {
  if (auto it = digests_.find(root); it != digests_.end()) return it->second;
  struct Frame {
    PageId id;
    std::shared_ptr<Page> page;
    std::vector<PageId> children;
    size_t next = 0;
    std::unique_ptr<PageWork> work;
  };
  PageIdSet in_progress;
  std::vector<Frame> stack;
  auto open = [&](PageId id) -> Result<void, StorageError> {
    if (!in_progress.insert(id).second) return fail(corrupted());
    std::unique_ptr<PageWork> work;
    std::shared_ptr<Page> pg = DZ_TRY(m_.read_verified_page(id, rec_.high_water_mark, &digest_ahead_, &work));
    Frame f{id, pg, {}, 0, std::move(work)};
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      std::vector<copies::BranchCellAt> cells = DZ_TRY(copies::parse_branch_cells_strict(b));
      if (page::link(b) == storage::kNoPage) return fail(corrupted());
      for (const copies::BranchCellAt& c : cells) f.children.push_back(c.child);
      f.children.push_back(page::link(b));
      read_ahead(digest_ahead_, f.children, digests_);
    } else if (type != static_cast<uint16_t>(PageType::Leaf)) {
      return fail(StorageError::invalid_page_type(type, id));
    }
    stack.push_back(std::move(f));
    return {};
  };
  DZ_CHECK(open(root));
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.children.size()) {
      const PageId child = f.children[f.next++];
      if (!digests_.contains(child)) DZ_CHECK(open(child));
      continue;
    }
    Digest28 d;
    storage::BodyView b = f.page->bytes();
    if (page::page_type(b) == static_cast<uint16_t>(PageType::Leaf)) {
      if (catalog_leaves_.contains(f.id)) {
        Page rewritten = *f.page;
        DZ_CHECK(remap(f.id, rewritten.bytes()));
        d = DZ_TRY(leaf_digest(rewritten.bytes()));
      } else if (f.work && static_cast<const LeafPrep&>(*f.work).chainless_digest) {
        d = *static_cast<const LeafPrep&>(*f.work).chainless_digest;
      } else {
        d = DZ_TRY(leaf_digest(b));
      }
    } else {
      Blake3 h;
      for (PageId c : f.children) h.update(digests_.at(c).data(), 28);
      d = first_28(h);
    }
    digests_[f.id] = d;
    in_progress.erase(f.id);
    stack.pop_back();
  }
  return digests_.at(root);
}

Result<void, StorageError> Compaction::remap(PageId old, storage::BodyMut b) const {
  page::set_page_id(b, DZ_TRY(new_id(old)));
  const uint16_t type = page::page_type(b);
  if (type == static_cast<uint16_t>(PageType::Branch)) {
    std::vector<copies::BranchCellAt> cells = DZ_TRY(copies::parse_branch_cells_strict(b));
    for (const copies::BranchCellAt& c : cells) store_u32(&b[c.offset], DZ_TRY(new_id(c.child)));
    if (page::link(b) == storage::kNoPage) return fail(corrupted());
    page::set_link(b, DZ_TRY(new_id(page::link(b))));
  } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
    std::vector<copies::LeafCellAt> cells = DZ_TRY(copies::parse_leaf_cells_strict(b));
    for (const copies::LeafCellAt& c : cells) {
      if (c.kind != 1) continue;
      if (c.value_length != 8) return fail(bad_reference(old, c.value_length));
      store_u32(&b[c.value_offset], DZ_TRY(new_id(load_u32(&b[c.value_offset]))));
    }
    if (catalog_leaves_.contains(old)) {
      for (const copies::LeafCellAt& c : cells) {
        if (c.kind == 2) continue;
        if (c.kind != 0 || c.value_length != 20) return fail(corrupted());
        uint8_t* d = &b[c.value_offset];
        std::string_view name(reinterpret_cast<const char*>(&b[c.key_offset]), c.key_length);
        PageId root = load_u32(d);
        auto it = named_.find(storage::named_table_hash(name));
        if (it != named_.end()) {
          root = it->second.root_page;
          store_u64(d + 4, it->second.entry_count);
          store_u16(d + 12, it->second.tree_depth);
        }
        if (root == storage::kNoPage) return fail(corrupted());
        store_u32(d, DZ_TRY(new_id(root)));
      }
    }
  } else if (type == static_cast<uint16_t>(PageType::Overflow)) {
    if (page::link(b) != 0) page::set_link(b, DZ_TRY(new_id(page::link(b))));
  } else {
    return fail(StorageError::invalid_page_type(type, old));
  }
  return {};
}

Result<std::vector<storage::NamedTableEntry>, StorageError> Compaction::remap_entries() const {
  std::vector<storage::NamedTableEntry> out;
  for (const storage::NamedTableEntry& e : rec_.named_tables) {
    const uint64_t count = e.entry_count & ~storage::kNamedTableFlagBit;
    if (catalog_hashes_.contains(e.name_hash) || (e.root_page == 0 && e.tree_depth == 0)) {
      out.push_back({count, e.name_hash, 0, 0});
      continue;
    }
    auto it = renumber_.find(e.root_page);
    if (it == renumber_.end()) return fail(StorageError::page_out_of_bounds(e.root_page));
    out.push_back({count | storage::kNamedTableFlagBit, e.name_hash, it->second, e.tree_depth});
  }
  return out;
}

Result<void, StorageError> Compaction::seal(PageId old, storage::FrameMut frame) const {
  std::shared_ptr<Page> pg = DZ_TRY(m_.read_verified_page(old, rec_.high_water_mark));
  Page body = *pg;
  DZ_CHECK(remap(old, body.bytes()));
  const Digest28* d = nullptr;
  if (auto it = digests_.find(old); it != digests_.end()) {
    d = &it->second;
  } else if (auto h = head_digests_.find(old); h != head_digests_.end()) {
    d = &h->second;
  }
  if (d != nullptr) std::copy(d->begin(), d->end(), body.body.begin() + kDigestOffset);
  page::update_checksum(body.bytes());
  m_.encrypt_frame(renumber_.at(old), body.bytes(), frame);
  return {};
}

Result<void, StorageError> Compaction::run(PageIo& target) {
  for (const storage::NamedTableEntry& e : rec_.named_tables) {
    if (e.root_page == 0 && e.tree_depth == 0) continue;
    storage::NamedTableEntry unmarked = e;
    unmarked.entry_count &= ~storage::kNamedTableFlagBit;
    if (!named_.emplace(e.name_hash, unmarked).second) return fail(corrupted());
    named_roots_.push_back(e.root_page);
  }
  DZ_CHECK(number_tree(rec_.root_page));
  std::vector<PageId> kept;
  const bool has_catalog = rec_.catalog_root != storage::kNoCatalog;
  if (has_catalog) {
    PageIdSet fresh;
    auto pairs = DZ_TRY(copies::collect_catalog_roots(m_, rec_.catalog_root, fresh));
    for (const auto& [hash, root] : pairs) {
      catalog_hashes_.insert(hash);
      if (!named_.contains(hash)) kept.push_back(root);
    }
    DZ_CHECK(number_tree(rec_.catalog_root));
    DZ_CHECK(collect_catalog_leaves(rec_.catalog_root));
    for (PageId root : kept) DZ_CHECK(number_tree(root));
  }
  for (PageId root : named_roots_) DZ_CHECK(number_tree(root));
  std::vector<PageId> roots{rec_.root_page};
  if (has_catalog) roots.push_back(rec_.catalog_root);
  roots.insert(roots.end(), kept.begin(), kept.end());
  roots.insert(roots.end(), named_roots_.begin(), named_roots_.end());
  // A catalog leaf's digest covers its rewritten descriptors.
  for (const auto& [id, d] : leaf_digests_) {
    if (!catalog_leaves_.contains(id)) digests_.emplace(id, d);
  }
  for (PageId root : roots) DZ_TRY(subtree_digest(root));

  DZ_CHECK(target.set_len(storage::kFileHeaderSize + uint64_t{next_} * storage::kFrameSize));
  // Pages are sealed on the thread pool a chunk at a time and written in
  // numbering order; new ids follow that order, so a chunk is one write.
  // A chunk is written on its own thread while the pool seals the next
  // one. Up to a failing page everything before it is written, and a
  // failed write ends the copy before anything after it, as one by one.
  // Each written chunk starts on its way to the disk at once, so the final
  // flush waits only for the last ones.
  constexpr size_t kChunk = 256;
  std::array<std::vector<uint8_t>, 2> buffers;
  for (auto& b : buffers) b.resize(kChunk * storage::kFrameSize);
  auto write_sealed = [&](const std::vector<uint8_t>& frames, size_t at, size_t count) -> Result<void, StorageError> {
    for (size_t i = 0; i < count;) {
      const PageId first = renumber_.at(order_[at + i]);
      size_t run = 1;
      while (i + run < count && renumber_.at(order_[at + i + run]) == first + run) ++run;
      DZ_CHECK(target.write_at(storage::frame_offset(first),
                               std::span<const uint8_t>(frames.data() + i * storage::kFrameSize,
                                                        run * storage::kFrameSize)));
      i += run;
    }
    if (count > 0) {
      const uint64_t from = storage::frame_offset(renumber_.at(order_[at]));
      target.start_write_back(from, storage::frame_offset(renumber_.at(order_[at + count - 1])) +
                                        storage::kFrameSize - from);
    }
    return {};
  };
  std::future<Result<void, StorageError>> writing;
  for (size_t at = 0, k = 0; at < order_.size(); ++k) {
    const size_t n = std::min(kChunk, order_.size() - at);
    std::vector<uint8_t>& frames = buffers[k % 2];
    std::vector<std::optional<StorageError>> errors(n);
    ThreadPool::global().run(
        n,
        [&](size_t i) {
          auto sealed = seal(order_[at + i],
                             storage::FrameMut(frames.data() + i * storage::kFrameSize, storage::kFrameSize));
          if (!sealed) errors[i].emplace(std::move(sealed).error());
        },
        [](size_t) { return false; });
    if (writing.valid()) DZ_CHECK(writing.get());
    size_t good = 0;
    while (good < n && !errors[good]) ++good;
    if (good < n) {
      DZ_CHECK(write_sealed(frames, at, good));
      return fail(std::move(*errors[good]));
    }
    writing = std::async(std::launch::async, write_sealed, std::cref(frames), at, n);
    at += n;
  }
  if (writing.valid()) DZ_CHECK(writing.get());

  std::array<uint8_t, storage::kHeaderSize> image{};
  DZ_CHECK(m_.io().read_at(0, image));
  storage::FileHeader header = DZ_TRY(storage::FileHeader::decode(image));
  CommitRecord out = rec_;
  out.root_page = renumber_.at(rec_.root_page);
  out.catalog_root = has_catalog ? renumber_.at(rec_.catalog_root) : storage::kNoCatalog;
  out.total_pages = next_;
  out.high_water_mark = next_;
  out.pending_free_head = 0xFFFFFFFF;
  out.merkle_root = digests_.at(rec_.root_page);
  out.merkle_scheme = storage::MerkleScheme::Blake3;
  out.named_tables = DZ_TRY(remap_entries());
  out.checksum = 0;
  out.slot_mac = {};
  storage::CommitSlot::seal(out, m_.mac_key());
  header.slots = {out, out};
  header.active_slot_byte = 0;
  DZ_CHECK(target.write_at(0, header.encode()));
  return target.sync();
}

}  // namespace

Result<void, StorageError> TxnManager::write_compacted_copy(PageIo& target) {
  DZ_CHECK(acquire_writer());
  copies::WriterRole role{*this};
  Compaction run(*this);
  return run.run(target);
}

}  // namespace dz::txn

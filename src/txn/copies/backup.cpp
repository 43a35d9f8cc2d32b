// The backup writer: every page the current commit reaches is verified
// first, then its encrypted frame is copied byte for byte to the same
// offset of the target, under a new header whose two slots both hold the
// current commit. Pages waiting on the pending-free chain are not copied.
#include <algorithm>
#include <array>
#include <future>
#include <memory>
#include <optional>

#include "base/le.hpp"
#include "storage/io/file_header.hpp"
#include "storage/page/page.hpp"
#include "txn/copies/verified_reads.hpp"
#include "txn/frame_read_ahead.hpp"
#include "txn/manager.hpp"

namespace dz::txn {

namespace page = storage::page;
using storage::PageType;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

// Verifies one tree and adds its pages and chains to the copy set; pages an
// earlier walk took are passed over with their subtrees.
Result<void, StorageError> collect_verified_tree(TxnManager& m, PageId root, PageIdSet& copy) {
  const storage::CommitRecord rec = m.commit_record();
  const uint32_t hwm = rec.high_water_mark;
  FrameReadAhead ahead(m, copies::prepare_strict_leaf);
  PageIdSet walk;
  std::vector<PageId> stack{root};
  while (!stack.empty()) {
    const PageId t = stack.back();
    stack.pop_back();
    if (!walk.insert(t).second) return fail(corrupted());
    if (copy.contains(t)) continue;
    std::unique_ptr<PageWork> work;
    std::shared_ptr<Page> pg = DZ_TRY(m.read_verified_page(t, hwm, &ahead, &work));
    copy.insert(t);
    storage::BodyView b = pg->bytes();
    const uint16_t type = page::page_type(b);
    if (type == static_cast<uint16_t>(PageType::Branch)) {
      const size_t pushed = stack.size();
      DZ_CHECK(copies::push_children(b, stack));
      copies::read_children_ahead(ahead, std::span(stack).subspan(pushed), hwm, copy);
    } else if (type == static_cast<uint16_t>(PageType::Leaf)) {
      std::vector<copies::LeafCellAt> cells = DZ_TRY(copies::strict_leaf_cells(b, std::move(work)));
      copies::read_chain_heads_ahead(ahead, b, cells, hwm, walk);
      for (const copies::LeafCellAt& c : cells) {
        if (c.kind != 1) continue;
        if (c.value_length != 8) {
          return fail(StorageError::corrupt_overflow_chain(
              "overflow reference on page " + std::to_string(t) + " has " + std::to_string(c.value_length) +
              " bytes instead of 8"));
        }
        DZ_TRY(copies::verify_overflow_chain(
            m, load_u32(&b[c.value_offset]), load_u32(&b[c.value_offset + 4]), rec.merkle_scheme, &walk, hwm,
            [&](PageId p) -> Result<void, StorageError> {
              copy.insert(p);
              return {};
            },
            &ahead));
      }
    } else {
      return fail(StorageError::invalid_page_type(type, t));
    }
  }
  return {};
}

}  // namespace

Result<void, StorageError> TxnManager::write_backup_copy(PageIo& target) {
  DZ_CHECK(acquire_writer());
  copies::WriterRole role{*this};
  const CommitRecord rec = commit_record();
  PageIdSet copy;
  DZ_CHECK(collect_verified_tree(*this, rec.root_page, copy));
  // A table whose slot entry carries a tree is walked from that entry: a
  // marked entry means the catalog descriptor still names an older root,
  // whose pages may already be free and reused.
  absl::flat_hash_set<uint32_t> slot_trees;
  for (const storage::NamedTableEntry& e : rec.named_tables) {
    if (e.root_page != 0 || e.tree_depth != 0) slot_trees.insert(e.name_hash);
  }
  if (rec.catalog_root != storage::kNoCatalog) {
    auto pairs = DZ_TRY(copies::collect_catalog_roots(*this, rec.catalog_root, copy));
    for (const auto& [hash, root] : pairs) {
      if (!slot_trees.contains(hash)) DZ_CHECK(collect_verified_tree(*this, root, copy));
    }
  }
  for (const storage::NamedTableEntry& e : rec.named_tables) {
    if (e.root_page != 0 || e.tree_depth != 0) DZ_CHECK(collect_verified_tree(*this, e.root_page, copy));
  }
  if (rec.pending_free_head != 0xFFFFFFFF) {
    const uint32_t hwm = commit_record().high_water_mark;
    PageIdSet chain;
    for (PageId g = rec.pending_free_head; g != 0xFFFFFFFF;) {
      if (!chain.insert(g).second || !copy.insert(g).second) return fail(corrupted());
      std::shared_ptr<Page> pg = DZ_TRY(read_verified_page(g, hwm));
      storage::BodyView b = pg->bytes();
      const uint16_t type = page::page_type(b);
      if (type != static_cast<uint16_t>(PageType::PendingFree)) return fail(StorageError::invalid_page_type(type, g));
      if (load_u32(&b[64]) > 674) return fail(corrupted());
      g = page::link(b);
    }
  }

  std::array<uint8_t, storage::kHeaderSize> image{};
  DZ_CHECK(io_->read_at(0, image));
  storage::FileHeader header = DZ_TRY(storage::FileHeader::decode(image));
  CommitRecord sealed = rec;
  storage::CommitSlot::seal(sealed, mac_key_);
  header.slots = {sealed, sealed};
  header.active_slot_byte = 0;

  std::vector<PageId> ids(copy.begin(), copy.end());
  std::sort(ids.begin(), ids.end());
  const uint64_t frames = ids.empty() ? 1 : uint64_t{ids.back()} + 1;
  DZ_CHECK(target.set_len(storage::kFileHeaderSize + frames * storage::kFrameSize));
  DZ_CHECK(target.write_at(0, header.encode()));
  // Runs of consecutive frames move in large reads and writes; the runs of
  // the next chunk are read on their own thread while this chunk's are
  // written, and each written chunk starts on its way to the disk at once,
  // so the final flush waits only for the last ones. A failed read or write
  // ends the copy after everything before it was written and nothing
  // after, as one run after another.
  struct Run {
    PageId first;
    size_t frames;
  };
  std::vector<std::vector<Run>> chunks(1);
  constexpr size_t kRunFrames = 128;
  constexpr size_t kChunkFrames = 512;
  size_t in_chunk = 0;
  for (size_t at = 0; at < ids.size();) {
    size_t n = 1;
    while (at + n < ids.size() && n < kRunFrames && ids[at + n] == ids[at] + n) ++n;
    if (in_chunk + n > kChunkFrames) {
      chunks.emplace_back();
      in_chunk = 0;
    }
    chunks.back().push_back({ids[at], n});
    in_chunk += n;
    at += n;
  }
  struct Read {
    std::unique_ptr<uint8_t[]> bytes;
    size_t runs_read = 0;
    std::optional<StorageError> error;
  };
  auto read_chunk = [this](const std::vector<Run>& runs) {
    Read r;
    size_t frames = 0;
    for (const Run& run : runs) frames += run.frames;
    r.bytes = std::make_unique_for_overwrite<uint8_t[]>(frames * storage::kFrameSize);
    size_t offset = 0;
    for (const Run& run : runs) {
      auto got = io_->read_at(storage::frame_offset(run.first),
                              std::span<uint8_t>(r.bytes.get() + offset, run.frames * storage::kFrameSize));
      if (!got) {
        r.error.emplace(std::move(got).error());
        break;
      }
      offset += run.frames * storage::kFrameSize;
      ++r.runs_read;
    }
    return r;
  };
  std::future<Read> next = std::async(std::launch::async, read_chunk, std::cref(chunks[0]));
  for (size_t c = 0; c < chunks.size(); ++c) {
    Read cur = next.get();
    if (c + 1 < chunks.size()) next = std::async(std::launch::async, read_chunk, std::cref(chunks[c + 1]));
    size_t offset = 0;
    for (size_t i = 0; i < cur.runs_read; ++i) {
      const Run& run = chunks[c][i];
      DZ_CHECK(target.write_at(storage::frame_offset(run.first),
                               std::span<const uint8_t>(cur.bytes.get() + offset, run.frames * storage::kFrameSize)));
      offset += run.frames * storage::kFrameSize;
    }
    if (cur.runs_read > 0) {
      const Run& last = chunks[c][cur.runs_read - 1];
      const uint64_t from = storage::frame_offset(chunks[c][0].first);
      target.start_write_back(from, storage::frame_offset(last.first) + last.frames * storage::kFrameSize - from);
    }
    if (cur.error) return fail(std::move(*cur.error));
  }
  return target.sync();
}

}  // namespace dz::txn

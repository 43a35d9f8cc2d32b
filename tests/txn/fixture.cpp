#include "fixture.hpp"

#include <algorithm>
#include <cstring>
#include <set>

#include "base/chacha.hpp"
#include "base/hash.hpp"
#include "base/le.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/catalog_format.hpp"
#include "txn/merkle.hpp"

namespace dz::txn::test {

namespace page = storage::page;
using storage::PageType;

bool KeyLess::operator()(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) const {
  return page::compare_keys(a, b) < 0;
}

Key32 key_of(uint8_t fill) {
  std::array<uint8_t, 32> b;
  for (size_t i = 0; i < 32; ++i) b[i] = static_cast<uint8_t>(fill + i);
  return Key32(std::span<const uint8_t, 32>(b));
}

storage::Tag32 key_check() { return storage::hmac_sha256_key_over_32(mac_key(), data_key()); }

Result<void, StorageError> ImageIo::enter(Call call) {
  std::lock_guard l(mu_);
  if (crash_at_ && calls_.size() >= *crash_at_) {
    return fail(StorageError::io_message(storage::IoErrorKind::Other, "simulated crash"));
  }
  if (fail_once_at_ && calls_.size() == *fail_once_at_) {
    fail_once_at_.reset();
    return fail(StorageError::io_message(storage::IoErrorKind::Other, "simulated failure"));
  }
  calls_.push_back(call);
  return {};
}

void ImageIo::put(uint64_t offset, std::span<const uint8_t> data) {
  if (image_.size() < offset + data.size()) image_.resize(offset + data.size());
  std::memcpy(image_.data() + offset, data.data(), data.size());
  pending_.push_back({offset, std::vector<uint8_t>(data.begin(), data.end()), offset < 512});
  if (data.size() == storage::kFrameSize &&
      std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
    ++zero_frames_;
  }
}

Result<void, StorageError> ImageIo::read_at(uint64_t offset, std::span<uint8_t> dst) {
  std::lock_guard l(mu_);
  if (offset + dst.size() > image_.size()) {
    return fail(StorageError::io_message(storage::IoErrorKind::UnexpectedEof, "read past end"));
  }
  std::memcpy(dst.data(), image_.data() + offset, dst.size());
  return {};
}

Result<void, StorageError> ImageIo::read_frame_in_place(uint64_t offset, storage::MappedFrameReader& reader) {
  std::lock_guard l(mu_);
  if (offset + storage::kFrameSize > image_.size()) {
    return fail(StorageError::io_message(storage::IoErrorKind::UnexpectedEof, "read past end"));
  }
  reader.read(image_.data() + offset);
  return {};
}

Result<void, StorageError> ImageIo::write_at(uint64_t offset, std::span<const uint8_t> data) {
  DZ_CHECK(enter({Op::WriteAt, offset, data.size()}));
  std::lock_guard l(mu_);
  put(offset, data);
  return {};
}

Result<void, StorageError> ImageIo::sync() {
  DZ_CHECK(enter({Op::Sync}));
  std::lock_guard l(mu_);
  if (fail_sync_in_ >= 0 && fail_sync_in_-- == 0) {
    return fail(StorageError::io_message(storage::IoErrorKind::Other, "sync failed"));
  }
  durable_ = image_;
  pending_.clear();
  return {};
}

Result<uint64_t, StorageError> ImageIo::len() {
  std::lock_guard l(mu_);
  calls_.push_back({Op::Len});
  return image_.size();
}

Result<void, StorageError> ImageIo::set_len(uint64_t length) {
  DZ_CHECK(enter({Op::SetLen, length}));
  std::lock_guard l(mu_);
  image_.resize(length);
  durable_.resize(std::max<size_t>(durable_.size(), length));
  return {};
}

Result<void, StorageError> ImageIo::write_pages(std::span<const storage::FrameItem> items) {
  DZ_CHECK(enter({Op::WritePages, items.empty() ? 0 : items[0].offset, items.size()}));
  std::lock_guard l(mu_);
  for (const auto& it : items) put(it.offset, it.frame);
  return {};
}

Result<void, StorageError> ImageIo::write_page_refs(std::span<const storage::FrameRefItem> items) {
  DZ_CHECK(enter({Op::WritePageRefs, items.empty() ? 0 : items[0].offset, items.size()}));
  std::lock_guard l(mu_);
  for (const auto& it : items) put(it.offset, *it.frame);
  return {};
}

Result<void, StorageError> ImageIo::write_pages_and_sync(std::span<const storage::FrameItem> items) {
  DZ_CHECK(write_pages(items));
  return sync();
}

Result<void, StorageError> ImageIo::write_at_and_set_byte(uint64_t byte_offset, uint8_t byte,
                                                          uint64_t offset,
                                                          std::span<const uint8_t> data) {
  DZ_CHECK(enter({Op::WriteAtAndSetByte, offset, data.size()}));
  std::lock_guard l(mu_);
  put(offset, data);
  put(byte_offset, std::span<const uint8_t>(&byte, 1));
  return {};
}

Db Db::create(SyncMode mode, size_t cache) {
  auto io = std::make_unique<ImageIo>();
  Db db;
  db.io = io.get();
  auto m = TxnManager::create(std::move(io), data_key(), mac_key(), kMacDomain, 0x1234, key_check(),
                              cache, mode);
  EXPECT_TRUE(m.has_value()) << (m ? "" : m.error().display());
  db.mgr = std::move(*m);
  return db;
}

Result<Db, StorageError> Db::open(std::vector<uint8_t> image, SyncMode mode, size_t cache) {
  auto io = std::make_unique<ImageIo>(std::move(image));
  Db db;
  db.io = io.get();
  db.mgr = DZ_TRY(TxnManager::open(std::move(io), data_key(), mac_key(), kMacDomain, cache, mode, false));
  return db;
}

void Db::reopen(SyncMode mode) {
  std::vector<uint8_t> image = io->image();
  mgr.reset();
  auto db = open(std::move(image), mode);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  *this = std::move(*db);
}

WriteTxn Db::write() {
  auto w = mgr->begin_write();
  EXPECT_TRUE(w.has_value()) << (w ? "" : w.error().display());
  return std::move(**w);
}

std::vector<uint8_t> be64(uint64_t v) {
  std::vector<uint8_t> b(8);
  store_be64(b.data(), v);
  return b;
}

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

std::vector<uint8_t> pattern(size_t n, uint64_t seed) {
  std::vector<uint8_t> b(n);
  uint64_t x = seed * 0x9E3779B97F4A7C15ull + 1;
  for (auto& c : b) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    c = static_cast<uint8_t>(x);
  }
  return b;
}

namespace {

struct Checker {
  TxnManager& mgr;
  storage::CommitRecord rec;
  FileCheck out;
  std::map<PageId, std::string> owner;  // page id → what holds it

  void problem(std::string s) { out.problems.push_back(std::move(s)); }

  bool claim(PageId id, const std::string& what) {
    if (id >= rec.high_water_mark) {
      problem(what + ": page " + std::to_string(id) + " beyond high-water mark");
      return false;
    }
    auto [it, fresh] = owner.emplace(id, what);
    if (!fresh) {
      problem("page " + std::to_string(id) + " reached twice: " + it->second + " and " + what);
      return false;
    }
    return true;
  }

  std::shared_ptr<Page> read(PageId id) {
    auto pg = mgr.read_frame(id);
    if (!pg) {
      problem("page " + std::to_string(id) + ": " + pg.error().display());
      return nullptr;
    }
    if (page::stored_page_id((*pg)->bytes()) != id) problem("page id mismatch at " + std::to_string(id));
    if (page::owner_stamp((*pg)->bytes()) > rec.txn_id) problem("page from the future " + std::to_string(id));
    return *pg;
  }

  std::optional<Digest28> head_digest(PageId id) {
    auto pg = mgr.read_frame(id);
    if (!pg) return std::nullopt;
    return stored_digest_of((*pg)->bytes());
  }

  // Walks a chain, claiming its pages; returns its payload.
  std::vector<uint8_t> chain(PageId head, uint32_t length, const std::string& what) {
    std::vector<uint8_t> out;
    Blake3 h = overflow_payload_digest(length);
    Digest28 stored{};
    for (PageId p = head; p != 0;) {
      if (!claim(p, what + " overflow")) break;
      auto pg = read(p);
      if (!pg) break;
      storage::BodyView b = pg->bytes();
      if (page::page_type(b) != 3) { problem("overflow page type at " + std::to_string(p)); break; }
      uint32_t n = load_u32(&b[64]);
      if (p == head) stored = stored_digest_of(b);
      out.insert(out.end(), b.begin() + 68, b.begin() + 68 + n);
      h.update(b.data() + 68, n);
      p = page::link(b);
    }
    if (out.size() != length) problem(what + ": chain length mismatch");
    if (first_28(h) != stored) problem(what + ": payload digest mismatch at " + std::to_string(head));
    return out;
  }

  // Walks a tree; returns its digest as recomputed (zero when unknown).
  Digest28 tree(PageId id, const std::string& what, Rows& rows,
                std::vector<std::pair<std::vector<uint8_t>, storage::LeafCell>>* raw = nullptr) {
    if (!claim(id, what)) return {};
    auto pg = read(id);
    if (!pg) return {};
    storage::BodyView b = pg->bytes();
    Digest28 stored = stored_digest_of(b);
    Digest28 computed{};
    if (page::page_type(b) == 1) {
      std::vector<PageId> kids;
      for (size_t i = 0; i < page::cell_count(b); ++i) kids.push_back(storage::branch_node::read_cell(b, i).child);
      if (page::link(b) != storage::kNoPage) kids.push_back(page::link(b));
      Blake3 h;
      bool unknown = false;
      for (PageId k : kids) {
        Digest28 d = tree(k, what, rows, raw);
        if (digest_is_zero(d)) unknown = true;
        h.update(d.data(), 28);
      }
      if (!unknown) computed = first_28(h);
    } else if (page::page_type(b) == 2) {
      for (size_t i = 0; i < page::cell_count(b); ++i) {
        storage::LeafCell c = storage::leaf_node::read_cell(b, i);
        std::vector<uint8_t> key(c.key.begin(), c.key.end());
        if (!rows.empty() && page::compare_keys(rows.rbegin()->first, key) >= 0) problem(what + ": keys out of order");
        std::vector<uint8_t> value;
        if (c.kind == storage::ValueKind::Overflow) {
          value = chain(load_u32(c.value.data()), load_u32(c.value.data() + 4), what);
        } else {
          value.assign(c.value.begin(), c.value.end());
        }
        rows[key] = value;
      }
      DirtyPageMap none;
      auto d = leaf_digest(b, none, [&](PageId p) -> Result<Digest28, StorageError> {
        auto hd = head_digest(p);
        if (!hd) return fail(StorageError(storage::StorageErrorKind::DatabaseCorrupted));
        return *hd;
      });
      if (d) computed = *d;
    } else {
      problem(what + ": page type " + std::to_string(page::page_type(b)) + " in a tree");
    }
    if (!digest_is_zero(stored) && stored != computed) problem(what + ": stored digest differs at " + std::to_string(id));
    (void)raw;
    return digest_is_zero(stored) ? Digest28{} : computed;
  }

  void run() {
    Rows main_rows;
    Digest28 root = tree(rec.root_page, "main", main_rows);
    if (!digest_is_zero(rec.merkle_root) && rec.merkle_root != root) problem("merkle root differs");
    if (main_rows.size() != rec.entry_count) problem("main entry count differs");
    if (rec.catalog_root != storage::kNoCatalog) {
      Rows cat;
      tree(rec.catalog_root, "catalog", cat);
      for (const auto& [name, desc] : cat) {
        std::string n(name.begin(), name.end());
        if (desc.size() != 20) { problem("descriptor size of " + n); continue; }
        TableDescriptor d = decode_descriptor(desc);
        if (auto t = storage::find_named_table_tree(rec.named_tables, n)) {
          d.root_page = t->first;
          d.depth = t->second;
        }
        if (auto c = storage::find_named_table_entry(rec.named_tables, n)) d.entry_count = *c;
        auto& rows = out.tables[n];
        tree(d.root_page, "table " + n, rows);
        if (rows.size() != d.entry_count) problem("entry count of " + n);
      }
    }
    std::set<PageId> entries;
    for (PageId p = rec.pending_free_head; p != 0xFFFFFFFF;) {
      if (!claim(p, "chain")) break;
      auto pg = read(p);
      if (!pg) break;
      storage::BodyView b = pg->bytes();
      uint32_t n = load_u32(&b[64]);
      for (uint32_t i = 0; i < n; ++i) {
        PageId e = load_u32(&b[68 + 12 * i]);
        claim(e, "chain entry");
        out.chain_entries.insert(e);
      }
      p = page::link(b);
    }
    for (PageId id = 0; id < rec.high_water_mark; ++id) {
      if (!owner.contains(id)) problem("page " + std::to_string(id) + " lost");
    }
  }
};

}  // namespace

FileCheck check_file(TxnManager& mgr) {
  Checker c{mgr, mgr.commit_record(), {}, {}};
  c.run();
  return std::move(c.out);
}

std::vector<std::string> check_allocator(TxnManager& mgr, const FileCheck& check) {
  std::vector<std::string> problems;
  storage::PageAllocator alloc = mgr.committed_allocator();
  std::set<PageId> seen;
  while (auto id = alloc.pop_free()) {
    if (!seen.insert(*id).second) problems.push_back("page " + std::to_string(*id) + " handed out twice");
    if (!check.chain_entries.contains(*id)) {
      problems.push_back("reusable page " + std::to_string(*id) + " is not a free page");
    }
  }
  if (alloc.next_id() != mgr.commit_record().high_water_mark) problems.push_back("next id differs");
  return problems;
}

}  // namespace dz::txn::test

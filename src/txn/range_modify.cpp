// Range modification: from a start key, each live entry of a table is
// handed to a visitor that may rewrite the value bytes in place (same
// length), keep the entry, or stop. A leaf is made private before its first
// visit, so inline values are written straight into the transaction's copy;
// overflow values are visited in a buffer and, when changed, written to a
// fresh chain. No entry is added or removed.
#include <exception>

#include "base/le.hpp"
#include "storage/btree/cursor.hpp"
#include "storage/page/leaf_node.hpp"
#include "storage/page/overflow.hpp"
#include "storage/page/unsummed_page.hpp"
#include "txn/merkle.hpp"
#include "txn/scan_charge.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;
using storage::PageType;

namespace {

StorageError interrupted() { return StorageError(StorageErrorKind::Interrupted); }
constexpr size_t kCapacity = storage::overflow::kPayloadCapacity;

}  // namespace

Result<Bytes, StorageError> WriteTxn::rewrite_chain(ByteView value) {
  const size_t n = std::max<size_t>(1, (value.size() + kCapacity - 1) / kCapacity);
  const uint32_t length = static_cast<uint32_t>(value.size());
  Blake3 digest = overflow_payload_digest(length);
  if (token_.is_cancelled()) return fail(interrupted());
  std::vector<PageId> ids;
  ids.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (token_.is_cancelled()) return fail(interrupted());
    ids.push_back(DZ_TRY(alloc_.allocate_nonzero()));
  }
  if (token_.is_cancelled()) return fail(interrupted());
  for (size_t i = 0; i < n; ++i) {
    if (token_.is_cancelled()) return fail(interrupted());
    Page pg = storage::create_unsummed_page(ids[i], PageType::Overflow, stamp_);
    storage::BodyMut b = pg.bytes();
    page::set_link(b, i + 1 < n ? ids[i + 1] : 0);
    const size_t from = std::min(kCapacity * i, value.size());
    const size_t len = std::min(kCapacity, value.size() - from);
    store_u32(&b[64], static_cast<uint32_t>(len));
    if (len > 0) std::copy_n(value.data() + from, len, b.data() + 68);
    page::update_checksum(b);
    digest.update(value.data() + from, len);
    insert_copy(dirty_, ids[i], pg.bytes());
  }
  if (token_.is_cancelled()) return fail(interrupted());
  Digest28 d = first_28(digest);
  Page& head = writable(ids[0]);
  std::copy(d.begin(), d.end(), head.body.begin() + kDigestOffset);
  Bytes ref(8);
  store_u32(ref.data(), ids[0]);
  store_u32(ref.data() + 4, length);
  return ref;
}

Result<uint64_t, StorageError> WriteTxn::modify_range_erased(std::string_view table,
                                                             ByteView start,
                                                             ModifyVisitorRef visitor) {
  DZ_CHECK(gate());
  const std::string name(table);
  if (!side_map_.empty()) side_map_.erase(name);
  DZ_CHECK(open_table(table));
  ReadBudgetCharge charge(*manager_);
  storage::CursorPageSource source = [&](PageId id) -> Result<const Page*, StorageError> {
    DZ_CHECK(ensure_page_loaded(id));
    return dirty_.at(id).get();
  };
  storage::Cursor cursor =
      DZ_TRY(storage::Cursor::seek(source, tables_.at(name).root, start));

  // Failures of the walk mark the transaction; cancellation at an entry
  // marks it Interrupted, anything else TransactionFailed.
  auto failed = [&](StorageError e) -> Result<uint64_t, StorageError> {
    if (state_ == State::Healthy) state_ = State::Failed;
    return fail(std::move(e));
  };
  auto cancelled = [&]() -> Result<uint64_t, StorageError> {
    if (state_ == State::Healthy) state_ = State::Interrupted;
    return fail(interrupted());
  };
  // Marks the transaction when the visitor unwinds instead of returning.
  struct UnwindMark {
    WriteTxn& txn;
    int exceptions = std::uncaught_exceptions();
    ~UnwindMark() {
      if (std::uncaught_exceptions() > exceptions && txn.state_ == State::Healthy) {
        txn.state_ = State::Failed;
      }
    }
  };
  auto call_visitor = [&](ByteView key, std::span<uint8_t> value) {
    UnwindMark guard{*this};
    return visitor.call(visitor.context, key, value);
  };

  uint64_t changed = 0;
  std::optional<PageId> last_writable;
  bool stopped = false;
  while (cursor.valid && !stopped) {
    if (token_.is_cancelled()) return cancelled();
    if (auto r = ensure_page_loaded(cursor.leaf); !r) return failed(r.error());
    const size_t i = cursor.index;
    {
      storage::LeafCell cell = leaf_node::read_cell(page(cursor.leaf).bytes(), i);
      if (cell.kind == ValueKind::Tombstone) {
        ++charge.amount;
        if (auto r = cursor.advance(source); !r) return failed(r.error());
        continue;
      }
    }
    // Make the leaf private before its first visit; a new id is linked in
    // by a fresh descent (the cursor keeps the old branch ids, which stay
    // in the dirty-page map).
    PageId w = cursor.leaf;
    if (last_writable != cursor.leaf) {
      auto made = make_page_writable(cursor.leaf);
      if (!made) return failed(made.error());
      w = *made;
      last_writable = w;
      if (w != cursor.leaf) {
        storage::LeafCell cell = leaf_node::read_cell(page(w).bytes(), i);
        Bytes key(cell.key.begin(), cell.key.end());
        TreeMeta& meta = tables_.at(name);
        auto found = find_leaf_with_path_loaded(meta.root, meta.depth, key);
        if (!found) return failed(found.error());
        auto root = rewrite_path(found->first, found->first.size(), w);
        if (!root) return failed(root.error());
        meta.root = *root;
        meta.append_path.reset();
        meta.delete_path.reset();
        cursor.leaf = w;
      }
    }
    storage::LeafCell first = leaf_node::read_cell(page(w).bytes(), i);
    if (first.kind == ValueKind::Inline) {
      Page& body = writable(w);
      const size_t n = page::cell_count(body.bytes());
      bool overflow_met = false;
      for (size_t j = i; j < n; ++j) {
        storage::LeafCell cell = leaf_node::read_cell(body.bytes(), j);
        if (cell.kind == ValueKind::Overflow) {
          cursor.index = static_cast<uint16_t>(j);
          overflow_met = true;
          break;
        }
        if (token_.is_cancelled()) return cancelled();
        ++charge.amount;
        if (cell.kind == ValueKind::Tombstone) continue;
        if (auto r = charge_budget(budget_.get(), cell.value.size()); !r) return failed(r.error());
        std::span<uint8_t> value(body.body.data() + (cell.value.data() - body.body.data()),
                                 cell.value.size());
        std::optional<ModifyDecision> d = call_visitor(cell.key, value);
        if (!d) return failed(interrupted());  // the caller returns the visitor's error
        if (*d == ModifyDecision::Stop) {
          stopped = true;
          break;
        }
        if (*d == ModifyDecision::Changed) ++changed;
      }
      if (stopped || overflow_met) continue;
      if (auto r = cursor.next_leaf(source); !r) return failed(r.error());
      continue;
    }
    // An overflow value, visited in a buffer.
    ++charge.amount;
    if (first.value.size() < 8) return failed(StorageError(StorageErrorKind::DatabaseCorrupted));
    Bytes key(first.key.begin(), first.key.end());
    const PageId old_head = load_u32(first.value.data());
    const uint32_t length = load_u32(first.value.data() + 4);
    auto value = read_overflow_value(old_head, length);
    if (!value) return failed(value.error());
    std::optional<ModifyDecision> d = call_visitor(key, *value);
    if (!d) return failed(interrupted());
    if (*d == ModifyDecision::Stop) break;
    if (*d == ModifyDecision::Changed) {
      auto ref = rewrite_chain(*value);
      if (!ref) {
        mark(ref.error());
        return fail(ref.error());
      }
      leaf_node::overwrite_value(writable(w).bytes(), i, ValueKind::Overflow, *ref);
      DZ_CHECK(free_overflow_chain(old_head));
      ++changed;
    }
    if (auto r = cursor.advance(source); !r) return failed(r.error());
  }
  if (changed > 0) ++op_counter_;
  if (token_.is_cancelled()) return cancelled();
  return changed;
}

}  // namespace dz::txn

// Batch put: new values for the keys of a batch that exist in a table. The
// batch is put in key order first; then every leaf it touches is loaded
// with one descent per leaf, the values are prepared (long ones written as
// overflow chains), and the leaves are rewritten with a forward scan.
#include <algorithm>
#include <numeric>

#include "base/le.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/write_txn.hpp"

namespace dz::txn {

namespace page = storage::page;
namespace leaf_node = storage::leaf_node;

namespace {

StorageError corrupted() { return StorageError(StorageErrorKind::DatabaseCorrupted); }

// Indexes of the batch in ascending key order; of a repeated key only the
// last pair remains (the later write wins).
std::vector<size_t> key_order(std::span<const KvPair> batch) {
  std::vector<size_t> order(batch.size());
  std::iota(order.begin(), order.end(), 0);
  auto less = [&](size_t a, size_t b) {
    return page::compare_keys(batch[a].first, batch[b].first) < 0;
  };
  if (!std::is_sorted(order.begin(), order.end(), less)) {
    std::stable_sort(order.begin(), order.end(), less);
  }
  std::vector<size_t> kept;
  kept.reserve(order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    if (i + 1 < order.size() && !less(order[i], order[i + 1])) continue;
    kept.push_back(order[i]);
  }
  return kept;
}

}  // namespace

Result<uint64_t, StorageError> WriteTxn::update_existing_batch(
    TreeMeta& meta, std::span<const ByteView> keys, const std::vector<StoredValue>& values,
    std::vector<PageId>& old_chains, std::vector<size_t>& skipped) {
  if (keys.empty()) return uint64_t{0};
  meta.append_path.reset();
  meta.delete_path.reset();
  meta.hint = LookupHint{};
  TreePath path;
  PageId w = 0;
  bool private_leaf = false;  // w made writable and its path repaired
  auto descend = [&](ByteView key) -> Result<void, StorageError> {
    auto [p, leaf] = DZ_TRY(find_leaf_with_path_loaded(meta.root, meta.depth, key));
    path = std::move(p);
    w = leaf;
    private_leaf = false;
    return {};
  };
  DZ_CHECK(descend(keys[0]));
  size_t cursor = 0;
  bool redescend = false;
  uint64_t applied = 0;
  for (size_t e = 0; e < keys.size(); ++e) {
    if (token_.is_cancelled()) return fail(StorageError(StorageErrorKind::Interrupted));
    const ByteView key = keys[e];
    {
      storage::BodyView b = page(w).bytes();
      const size_t n = page::cell_count(b);
      if (redescend || n == 0 || page::compare_keys(key, leaf_node::read_cell(b, n - 1).key) > 0) {
        if (e > 0) DZ_CHECK(descend(key));
        cursor = 0;
      }
    }
    storage::BodyView b = page(w).bytes();
    const size_t n = page::cell_count(b);
    std::optional<size_t> found;
    if (cursor == 0) {
      // The first key in this leaf: a binary search. The keys after it
      // mostly lie a few cells on, where walking on is cheaper.
      const storage::LeafSearch s = leaf_node::search(b, key);
      if (s.found) found = s.index;
    } else {
      for (size_t i = cursor; i < n; ++i) {
        int c = page::compare_keys(leaf_node::read_cell(b, i).key, key);
        if (c < 0) continue;
        if (c == 0) found = i;
        break;
      }
    }
    if (!found) {
      skipped.push_back(e);
      redescend = false;
      continue;
    }
    const size_t i = *found;
    storage::LeafCell cell = leaf_node::read_cell(b, i);
    if (cell.kind == ValueKind::Overflow) {
      if (cell.value.size() < 8) return fail(corrupted());
      old_chains.push_back(load_u32(cell.value.data()));
    }
    cursor = i + 1;
    if (!private_leaf) {
      const PageId leaf = w;
      w = DZ_TRY(make_page_writable(leaf));
      if (w != leaf) meta.root = DZ_TRY(rewrite_path(path, path.size(), w));
      private_leaf = true;
    }
    const StoredValue& v = values[e];
    ++applied;
    if (leaf_node::update_at(writable(w).bytes(), i, key, v.kind, v.bytes)) {
      redescend = false;
      continue;
    }
    auto [sep, right] = DZ_TRY(split_leaf_and_insert(w, key, v.kind, v.bytes, false));
    meta.root = DZ_TRY(propagate_split(path, w, std::move(sep), right, meta, false));
    redescend = true;
  }
  return applied;
}

Result<uint64_t, StorageError> WriteTxn::table_put_batch(std::string_view table,
                                                         std::span<const KvPair> batch) {
  if (batch.empty()) return uint64_t{0};
  DZ_CHECK(gate());
  const std::string name(table);
  if (!side_map_.empty()) side_map_.erase(name);
  DZ_CHECK(open_table(table));
  const std::vector<size_t> order = key_order(batch);
  std::vector<ByteView> keys;
  keys.reserve(order.size());
  for (size_t idx : order) keys.emplace_back(batch[idx].first);

  // Load phase: one descent per leaf the batch touches; nothing changes.
  const PageId root = tables_.at(name).root;
  for (size_t j = 0; j < keys.size();) {
    DZ_CHECK(gate());
    PageId leaf = DZ_TRY(find_leaf(root, keys[j]));
    storage::BodyView b = page(leaf).bytes();
    const size_t n = page::cell_count(b);
    size_t k = j + 1;
    if (n > 0) {
      ByteView last = leaf_node::read_cell(b, n - 1).key;
      while (k < keys.size() && page::compare_keys(keys[k], last) <= 0) ++k;
    }
    j = k;
  }
  DZ_CHECK(gate());

  // Prepare phase: a refusal before any chain was written leaves the
  // transaction usable.
  const size_t allocated_before = alloc_.allocated().size();
  std::vector<StoredValue> values;
  values.reserve(keys.size());
  for (size_t idx : order) {
    const KvPair& pair = batch[idx];
    std::optional<StorageError> refused;
    if (token_.is_cancelled()) {
      refused = StorageError(StorageErrorKind::Interrupted);
    } else if (pair.first.size() > storage::kMaxKeySize) {
      refused = StorageError::key_too_large(pair.first.size(), storage::kMaxKeySize);
    } else if (pair.second.size() > storage::kMaxValueSize) {
      refused = StorageError::value_too_large(pair.second.size(), storage::kMaxValueSize);
    }
    if (refused) {
      if (alloc_.allocated().size() > allocated_before) mark(*refused);
      return fail(std::move(*refused));
    }
    auto [kind, bytes] = DZ_TRY(write_overflow_chain(pair.second));
    values.push_back(StoredValue{kind, std::move(bytes)});
  }

  // Apply phase.
  std::vector<PageId> old_chains;
  std::vector<size_t> skipped;
  TreeMeta& meta = tables_.at(name);
  uint64_t applied =
      DZ_TRY(marked(update_existing_batch(meta, keys, values, old_chains, skipped)));
  for (PageId head : old_chains) DZ_CHECK(free_overflow_chain(head));
  for (size_t e : skipped) {
    const StoredValue& v = values[e];
    if (v.kind == ValueKind::Overflow && v.bytes.size() >= 8) {
      DZ_CHECK(free_overflow_chain(load_u32(v.bytes.data())));
    }
  }
  auto cancelled = [&]() -> Result<void, StorageError> {
    if (!token_.is_cancelled()) return {};
    if (state_ == State::Healthy) state_ = State::Interrupted;
    return fail(StorageError(StorageErrorKind::Interrupted));
  };
  DZ_CHECK(cancelled());
  if (applied > 0) ++op_counter_;
  DZ_CHECK(cancelled());
  return static_cast<uint64_t>(batch.size());
}

}  // namespace dz::txn

#include "sql/schema/key_order_fill.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>

#include "base/thread_pool.hpp"
#include "sql/schema/index_keys.hpp"

namespace dz::sql {

namespace {

int compare_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  if (n > 0) {
    if (int c = std::memcmp(a.data(), b.data(), n); c != 0) return c;
  }
  return a.size() < b.size() ? -1 : (a.size() > b.size() ? 1 : 0);
}

bool cancelled(const CancelFlag* flag) { return flag != nullptr && flag->is_cancelled(); }

}  // namespace

Result<bool, SqlError> row_is_indexed(const IndexBuildContext& ctx, ByteSpan key, ByteSpan row,
                                      std::vector<Value>& scratch) {
  if (!ctx.predicate_plan) return true;
  DZ_CHECK(index_key_values_from_row(*ctx.predicate_plan, key, row, scratch, &ctx.session));
  return eval_index_key_exprs(*ctx.index, scratch, *ctx.column_map, &ctx.session);
}

Result<void, SqlError> EntryGatherer::add(ByteSpan key, ByteSpan row) {
  if (cancelled(ctx_.cancel)) return fail(SqlError::interrupted());
  if (!DZ_TRY(row_is_indexed(ctx_, key, row, scratch_))) return {};
  DZ_CHECK(index_key_values_from_row(ctx_.key_plan, key, row, scratch_, &ctx_.session));
  DZ_CHECK(collect_entry_row_key(ctx_, key, scratch_, row_key_));
  DZ_TRY(build_index_key(entry_key_, *ctx_.index, scratch_, row_key_, *ctx_.table, &ctx_.session));
  const std::vector<uint8_t> value = build_index_key_from_values(*ctx_.index, scratch_, row_key_);
  if (!arena_.add(entry_key_, value)) full = true;
  return {};
}

Result<void, SqlError> write_in_key_order(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                          const CompactEntryArena& arena) {
  return write_sorted_entries(ctx, txn, tree, arena, arena.key_order());
}

Result<void, SqlError> write_sorted_entries(const IndexBuildContext& ctx, CatalogWriteTxn& txn, std::string_view tree,
                                            const CompactEntryArena& arena, std::span<const uint32_t> order) {
  if (ctx.index->unique) {
    for (size_t k = 1; k < order.size(); ++k) {
      if (compare_bytes(arena.key(order[k - 1]), arena.key(order[k])) == 0) {
        return fail(SqlError::unique_violation(ctx.index->name));
      }
    }
  }
  for (size_t k = 0; k < order.size(); ++k) {
    if ((k & 255) == 0 && cancelled(ctx.cancel)) return fail(SqlError::interrupted());
    DZ_TRY(txn.table_insert(tree, arena.key(order[k]), arena.value(order[k]), false));
  }
  return {};
}

CompactEntryArena::CompactEntryArena(size_t entries) : expected_entries_(entries) {
  offsets_.reserve(2 * entries + 1);
  offsets_.push_back(0);
}

bool CompactEntryArena::add(std::span<const uint8_t> key, std::span<const uint8_t> value) {
  const uint64_t end = uint64_t{bytes_.size()} + key.size() + value.size();
  if (end > std::numeric_limits<uint32_t>::max()) return false;
  // After a few entries their mean size sizes the arena for all of them,
  // so it grows once instead of doubling.
  if (size() == 16 && expected_entries_ > 16) {
    const uint64_t estimate = end / 17 * expected_entries_ + end;
    bytes_.reserve(static_cast<size_t>(std::min<uint64_t>(estimate + estimate / 16, std::numeric_limits<uint32_t>::max())));
  }
  bytes_.insert(bytes_.end(), key.begin(), key.end());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  bytes_.insert(bytes_.end(), value.begin(), value.end());
  offsets_.push_back(static_cast<uint32_t>(bytes_.size()));
  return true;
}

namespace {

// The first eight key bytes as a big-endian number (zero-padded): most
// comparisons end there, without a call or a second load.
inline uint64_t key_prefix(std::span<const uint8_t> key) {
  uint64_t v = 0;
  if (key.size() >= 8) {
    std::memcpy(&v, key.data(), 8);
    return __builtin_bswap64(v);
  }
  for (size_t i = 0; i < key.size(); ++i) v |= uint64_t{key[i]} << (56 - 8 * i);
  return v;
}

}  // namespace

std::vector<uint32_t> CompactEntryArena::key_order() const {
  const size_t n = size();
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  auto less = [this](uint32_t a, uint32_t b) {
    const std::span<const uint8_t> ka = key(a), kb = key(b);
    const uint64_t pa = key_prefix(ka), pb = key_prefix(kb);
    if (pa != pb) return pa < pb;
    return compare_bytes(ka, kb) < 0;
  };
  // Runs sorted side by side, then merged pairwise; equal keys (only a
  // unique index's duplicates) may come in any order, which is all the
  // duplicate check needs.
  ThreadPool& pool = ThreadPool::global();
  const size_t runs = n < (1u << 16) ? 1 : std::min<size_t>(pool.thread_count(), 16);
  std::vector<size_t> bounds(runs + 1);
  for (size_t r = 0; r <= runs; ++r) bounds[r] = n * r / runs;
  pool.run(runs, [&](size_t r) { std::sort(order.begin() + bounds[r], order.begin() + bounds[r + 1], less); },
           [](size_t) { return false; });
  std::vector<uint32_t> merged(runs > 1 ? n : 0);
  for (size_t width = 1; width < runs; width *= 2) {
    const size_t pairs = (runs + 2 * width - 1) / (2 * width);
    pool.run(
        pairs,
        [&](size_t p) {
          const size_t lo = bounds[2 * width * p];
          const size_t mid = bounds[std::min(runs, 2 * width * p + width)];
          const size_t hi = bounds[std::min(runs, 2 * width * (p + 1))];
          std::merge(order.begin() + lo, order.begin() + mid, order.begin() + mid, order.begin() + hi,
                     merged.begin() + lo, less);
        },
        [](size_t) { return false; });
    order.swap(merged);
  }
  return order;
}

Result<void, SqlError> fill_btree_index_in_key_order(const IndexBuildContext& ctx, CatalogWriteTxn& txn,
                                                     std::string_view tree, uint64_t expected_rows) {
  EntryGatherer gather(ctx, expected_rows);
  std::optional<SqlError> parked;
  auto scanned = txn.table_scan_from(ctx.table->name, {}, [&](ByteSpan key, ByteSpan row) -> Result<bool, SqlError> {
    auto added = gather.add(key, row);
    if (!added) {
      parked = std::move(added).error();
      return false;
    }
    return !gather.full;
  });
  if (parked) return fail(std::move(*parked));
  if (!scanned) return fail(std::move(scanned).error());
  if (gather.full) return build_fts_index_for_table(ctx, txn, tree);
  return write_in_key_order(ctx, txn, tree, gather.arena());
}

}  // namespace dz::sql

#include "sql/access/key_read_ahead.hpp"

#include <algorithm>

namespace dz::sql {

size_t KeyReadAhead::next_window(size_t at, std::optional<uint64_t> wanted) {
  if (at >= count_) return 0;
  if (at >= window_end_) {
    size_t n = std::min(count_ - at, kWindow);
    if (wanted) n = static_cast<size_t>(std::min<uint64_t>(n, *wanted));
    window_end_ = at + std::max<size_t>(n, 1);
    waiting_ = !cold_;
    file_reads_at_due_ = source_.pages_read_from_file();
    if (waiting_) return 0;
  } else if (!waiting_ || source_.pages_read_from_file() == file_reads_at_due_) {
    return 0;
  }
  waiting_ = false;
  cold_ = true;
  size_t n = window_end_ - at;
  if (wanted) n = static_cast<size_t>(std::min<uint64_t>(n, *wanted));
  return n < kMinWindow ? 0 : n;
}

void KeyReadAhead::before(size_t at, std::optional<uint64_t> wanted,
                          const std::function<void(size_t, std::vector<uint8_t>&)>& key_at) {
  const size_t n = next_window(at, wanted);
  if (n == 0) return;
  keys_.resize(n);
  std::vector<txn::ByteView> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    keys_[i].clear();
    key_at(at + i, keys_[i]);
    views.emplace_back(keys_[i]);
  }
  source_.read_ahead(tree_, views);
}

void KeyReadAhead::before(size_t at, std::optional<uint64_t> wanted, std::span<const std::vector<uint8_t>> keys) {
  const size_t n = next_window(at, wanted);
  if (n == 0) return;
  std::vector<txn::ByteView> views;
  views.reserve(n);
  for (size_t i = 0; i < n; ++i) views.emplace_back(keys[at + i]);
  source_.read_ahead(tree_, views);
}

void KeyReadAhead::before(size_t at, std::optional<uint64_t> wanted, std::span<const txn::ByteView> keys) {
  const size_t n = next_window(at, wanted);
  if (n == 0) return;
  source_.read_ahead(tree_, keys.subspan(at, n));
}

}  // namespace dz::sql

// Roads that read rows at keys known up front (a key list, the row keys of
// index entries, nearest-neighbour hits) hand those keys to the source's
// read-ahead in windows, so that the pages of many point reads are read
// together on the thread pool. A window holds only keys the road is sure to
// read: without a limit every key left, else no more than the rows it still
// wants, as each key yields one row at most. A window of fewer than
// kMinWindow keys is left to the point reads themselves: two or three reads
// gain at most a page read or two by going together, less than what sorting
// their keys and finding their pages a second time costs when the pages are
// cached, as they are for a statement that stops after a row or two.
//
// For the same reason a window is handed only once a point read of the
// statement has gone to the file: while every page its reads need is pooled
// (a warm table), handing their keys first would find each path twice and
// save nothing. So a window waits until a read of its keys finds a page
// cold; the keys after that read are then handed at once, and every later
// window as soon as it is due. A cold table pays for one point read on its
// own before the rest of its window is read together.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "sql/access/scan_source.hpp"

namespace dz::sql {

class KeyReadAhead {
 public:
  // Keys handed at once at most.
  static constexpr size_t kWindow = 4096;
  // Keys handed at once at least.
  static constexpr size_t kMinWindow = 4;

  // `count`: the keys the road reads, in its order.
  KeyReadAhead(ScanSource& source, std::string_view tree, size_t count)
      : source_(source), tree_(tree), count_(count) {}

  // Called before the road reads its `at`-th key: once `at` reaches the end
  // of the keys handed so far, hands the next window. `wanted`: the rows
  // the road still wants, none when it reads every key. `key_at(i, out)`
  // writes the road's i-th key.
  void before(size_t at, std::optional<uint64_t> wanted,
              const std::function<void(size_t, std::vector<uint8_t>&)>& key_at);
  // The same for a road that holds its keys, in its order: the window is
  // handed as views of them, with no copy.
  void before(size_t at, std::optional<uint64_t> wanted, std::span<const std::vector<uint8_t>> keys);
  void before(size_t at, std::optional<uint64_t> wanted, std::span<const txn::ByteView> keys);

 private:
  // The keys to hand before the `at`-th read, none when no window is due,
  // its reads have found no cold page yet, or it is too small; notes them
  // as handed.
  size_t next_window(size_t at, std::optional<uint64_t> wanted);

  ScanSource& source_;
  std::string_view tree_;
  size_t count_;
  // The window due covers the keys before `window_end_`.
  size_t window_end_ = 0;
  // Whether the due window is still to be handed, and the source's
  // file reads when it became due.
  bool waiting_ = false;
  uint64_t file_reads_at_due_ = 0;
  // Set once a read found a cold page: later windows go at once.
  bool cold_ = false;
  std::vector<std::vector<uint8_t>> keys_;
};

}  // namespace dz::sql

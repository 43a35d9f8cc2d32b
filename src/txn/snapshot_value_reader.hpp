// Reading a snapshot's stored values straight into the caller's buffer. A
// large object stored in pieces under several keys (a persisted ANN
// segment's megabyte chunks) is assembled in place: each overflow page's
// payload is copied once, into its final place, and the chains of
// consecutive pieces share one read-ahead whose window keeps its size from
// one chain to the next instead of starting small at every piece.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "txn/types.hpp"

namespace dz::txn {

class FrameReadAhead;
class ReadTxn;

// No overflow value is longer.
inline constexpr uint64_t kMaxOverflowValueLength = 1073741824;
// Chains of at least this many pages are read ahead.
inline constexpr uint64_t kChainReadAheadMinPages = 8;

// The run of pages a chain walk has asked to be read ahead, and the size of
// the next window it asks for.
struct ChainWindow {
  PageId guess_from = 0;
  PageId guessed_to = 0;
  uint64_t window = 0;
};

// Walks the overflow chain (first, length) of `txn`'s commit into `out`
// (exactly `length` bytes), checking every page and the chain's payload
// digest; the pages ahead are read on the pool through `ahead` when given.
// A chain that starts where `window`'s guess ends keeps the window's size.
// First refuses a cancelled read, a length past the largest value and an
// unusable reference, and charges the read budget `length` bytes.
Result<void, StorageError> read_chain_into(ReadTxn& txn, FrameReadAhead* ahead, ChainWindow& window,
                                           PageId first, uint32_t length, std::span<uint8_t> out);

// Where a key's value lies in its leaf: the bytes of an inline value, or
// the overflow chain of a long one.
struct LeafValue {
  Bytes inline_bytes;
  PageId first = 0;
  uint32_t length = 0;
  bool overflow = false;
  uint64_t size() const { return overflow ? length : inline_bytes.size(); }
};

class SnapshotValueReader {
 public:
  explicit SnapshotValueReader(ReadTxn& txn);
  ~SnapshotValueReader();
  SnapshotValueReader(const SnapshotValueReader&) = delete;
  SnapshotValueReader& operator=(const SnapshotValueReader&) = delete;

  // The value of `key` in table `name`, none when the key is absent (the
  // table missing is `TableNotFound`, as for `ReadTxn::table_get`).
  Result<std::optional<LeafValue>, StorageError> locate(std::string_view name, ByteView key);
  // Copies `value` into `out`, which holds exactly `value.size()` bytes,
  // charging the snapshot's read budget as `ReadTxn::table_get` does.
  Result<void, StorageError> read_into(const LeafValue& value, std::span<uint8_t> out);

 private:
  ReadTxn& txn_;
  std::unique_ptr<FrameReadAhead> ahead_;
  ChainWindow window_;
};

}  // namespace dz::txn

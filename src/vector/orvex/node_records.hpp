// The graph walk's working copy of the index: every point's SQ8 code and its
// graph row side by side in one record of fixed size. A walk finds a point's
// row from its id alone, with no offset to look up first, and the row of a
// point it has just scored starts right after the code it read. Made in
// memory from the graph and the codes, by construction or when a loaded
// index is first walked; never persisted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace dz::orvex {

struct CsrGraph;
struct Sq8Codes;

class NodeRecords {
 public:
  // Record i: the code of point i (when the codes cover every point), padded
  // to four bytes, the row length (u32), then the row; each record starts on
  // a 64-byte boundary. A row longer than the records' capacity (only a
  // malformed or unusual graph has one: the capacity follows the mean row)
  // keeps its length there and its ids in a side array, at the position
  // the record's first slot gives.
  NodeRecords(const CsrGraph& graph, const Sq8Codes& sq8);
  ~NodeRecords();
  NodeRecords(const NodeRecords&) = delete;
  NodeRecords& operator=(const NodeRecords&) = delete;

  bool has_codes() const { return code_bytes_ != 0; }
  const uint8_t* code(uint32_t p) const { return record(p); }
  std::span<const uint32_t> row(uint32_t p) const {
    const uint32_t* r = reinterpret_cast<const uint32_t*>(record(p) + code_bytes_);
    return r[0] <= capacity_ ? std::span<const uint32_t>(r + 1, r[0]) : std::span<const uint32_t>(spill_ + r[1], r[0]);
  }
  // Starts loading the lines of p's record that hold its row.
  void prefetch_row(uint32_t p) const {
    const uint8_t* r = record(p);
    for (size_t off = code_bytes_ & ~size_t{63}; off < stride_; off += 64) __builtin_prefetch(r + off);
  }
  // The rows turned around: what a reach that has few points left to see
  // asks of those points rather than reading every row of the points it has
  // reached. Made from the rows by the first call (walks may ask on several
  // threads at once), since only a walk over nearly a whole cell asks.
  struct TurnedRows {
    std::vector<uint32_t> offsets, ids;
    // The points whose rows name p, ascending.
    std::span<const uint32_t> of(uint32_t p) const { return {ids.data() + offsets[p], offsets[p + 1] - offsets[p]}; }
  };
  const TurnedRows& named_by() const;
  // Starts loading p's code.
  void prefetch_code(uint32_t p) const {
    const uint8_t* r = record(p);
    for (size_t off = 0; off < code_bytes_; off += 64) __builtin_prefetch(r + off);
  }

 private:
  const uint8_t* record(uint32_t p) const { return base_ + size_t{p} * stride_; }
  static void read(const void* owner, std::string& out);

  uint8_t* memory_ = nullptr;
  size_t memory_size_ = 0;
  uint8_t* base_ = nullptr;
  size_t stride_ = 0;
  size_t code_bytes_ = 0;  // 0 when the codes do not cover the points
  size_t capacity_ = 0;
  size_t count_ = 0;
  uint32_t* spill_ = nullptr;  // inside memory_, after the records
  size_t spill_count_ = 0;
  mutable std::once_flag turned_once_;
  mutable TurnedRows turned_;  // made by the first named_by()
};

// The records of one index, made by construction or else by the first walk
// that asks for them (walks may start on several threads at once), and kept
// while the index lives. Moving the index moves them; the index must not change while
// anything walks it.
class LazyNodeRecords {
 public:
  LazyNodeRecords() = default;
  LazyNodeRecords(LazyNodeRecords&& o) noexcept : records_(o.records_.exchange(nullptr)) {}
  LazyNodeRecords& operator=(LazyNodeRecords&& o) noexcept;
  ~LazyNodeRecords();

  const NodeRecords& get(const CsrGraph& graph, const Sq8Codes& sq8) const;

 private:
  mutable std::atomic<NodeRecords*> records_{nullptr};
  mutable std::mutex building_;
};

}  // namespace dz::orvex

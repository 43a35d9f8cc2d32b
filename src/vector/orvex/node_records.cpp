#include "vector/orvex/node_records.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "base/large_pages.hpp"
#include "base/live_buffers.hpp"
#include "base/secure.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/graph.hpp"
#include "vector/orvex/quantize.hpp"

namespace dz::orvex {

namespace {

constexpr size_t kLine = 64;

// Records one pool index clears and fills: about a megabyte at the usual
// record sizes, so that a large index spreads over every thread and a small
// one stays on the calling thread.
constexpr size_t kRecordsPerStretch = 2048;

size_t round_up(size_t v, size_t to) { return (v + to - 1) / to * to; }

}  // namespace

NodeRecords::NodeRecords(const CsrGraph& graph, const Sq8Codes& sq8) : count_(graph.node_count) {
  size_t longest = 0;
  for (size_t p = 0; p < count_; ++p) longest = std::max(longest, graph.row(p).size());
  // Room for every row of a graph the build makes; a few rows far above the
  // mean must not multiply the size of every record.
  const size_t mean = count_ == 0 ? 0 : graph.edge_count() / count_;
  capacity_ = std::max<size_t>(1, std::min(longest, std::max<size_t>(64, 4 * (mean + 1))));
  code_bytes_ = sq8.dim != 0 && sq8.point_count() == count_ && count_ != 0 ? round_up(sq8.dim, 4) : 0;
  stride_ = round_up(code_bytes_ + sizeof(uint32_t) * (1 + capacity_), kLine);
  for (size_t p = 0; p < count_; ++p) {
    const size_t len = graph.row(p).size();
    if (len > capacity_) spill_count_ += len;
  }
  const size_t records = count_ * stride_;
  memory_size_ = round_up(records + spill_count_ * sizeof(uint32_t), kLine);
  if (memory_size_ == 0) memory_size_ = kLine;
  // A walk touches records all over the array: on large pages its address
  // translations stay cached.
  const bool large = memory_size_ >= kLargePage;
  if (large) memory_size_ = round_up(memory_size_, kLargePage);
  memory_ = static_cast<uint8_t*>(std::aligned_alloc(large ? kLargePage : kLine, memory_size_));
  if (memory_ == nullptr) throw std::bad_alloc();
  if (large) advise_large_pages(memory_, memory_size_);
  base_ = memory_;
  spill_ = reinterpret_cast<uint32_t*>(memory_ + records);
  // Where each spilled row starts in the side array, fixed in point order
  // before the records are filled in any order.
  std::vector<uint32_t> spill_at;
  if (spill_count_ != 0) {
    spill_at.assign(count_, 0);
    size_t spilled = 0;
    for (size_t p = 0; p < count_; ++p) {
      const size_t len = graph.row(p).size();
      if (len <= capacity_) continue;
      spill_at[p] = static_cast<uint32_t>(spilled);
      spilled += len;
    }
  }
  std::memset(memory_ + records, 0, memory_size_ - records);
  // A record depends on its point's code and row alone: the records of a
  // large index (tens of megabytes, written once a loaded index is first
  // searched) are cleared and filled a stretch per pool index, giving the
  // bytes a walk in point order gives.
  const size_t stretches = (count_ + kRecordsPerStretch - 1) / kRecordsPerStretch;
  auto fill = [&](size_t s) {
    const size_t first = s * kRecordsPerStretch;
    const size_t end = std::min(count_, first + kRecordsPerStretch);
    std::memset(memory_ + first * stride_, 0, (end - first) * stride_);
    for (size_t p = first; p < end; ++p) {
      uint8_t* r = memory_ + p * stride_;
      if (code_bytes_ != 0) std::memcpy(r, sq8.codes.data() + p * sq8.dim, sq8.dim);
      auto row = graph.row(p);
      uint32_t* slots = reinterpret_cast<uint32_t*>(r + code_bytes_);
      slots[0] = static_cast<uint32_t>(row.size());
      if (row.size() <= capacity_) {
        std::copy(row.begin(), row.end(), slots + 1);
      } else {
        slots[1] = spill_at[p];
        std::copy(row.begin(), row.end(), spill_ + spill_at[p]);
      }
    }
  };
  if (stretches == 1) {
    fill(0);
  } else if (stretches > 1) {
    ThreadPool::global().run_if_free(stretches, fill);
  }
  live_buffers::on_create(this, &read);
}

NodeRecords::~NodeRecords() {
  secure_zero(memory_, memory_size_);
  std::free(memory_);
  if (!turned_.ids.empty()) secure_zero(turned_.ids.data(), turned_.ids.size() * sizeof(uint32_t));
  live_buffers::on_destroy(this);
}

const NodeRecords::TurnedRows& NodeRecords::named_by() const {
  std::call_once(turned_once_, [this] {
    std::vector<uint32_t>& offsets = turned_.offsets;
    offsets.assign(count_ + 1, 0);
    for (size_t p = 0; p < count_; ++p) {
      for (uint32_t t : row(static_cast<uint32_t>(p))) ++offsets[t + 1];
    }
    for (size_t p = 0; p < count_; ++p) offsets[p + 1] += offsets[p];
    turned_.ids.resize(offsets[count_]);
    std::vector<uint32_t> at(offsets.begin(), offsets.end() - 1);
    for (size_t p = 0; p < count_; ++p) {
      for (uint32_t t : row(static_cast<uint32_t>(p))) turned_.ids[at[t]++] = static_cast<uint32_t>(p);
    }
  });
  return turned_;
}

void NodeRecords::read(const void* owner, std::string& out) {
  const auto* self = static_cast<const NodeRecords*>(owner);
  out.append(reinterpret_cast<const char*>(self->memory_), self->memory_size_);
}

LazyNodeRecords& LazyNodeRecords::operator=(LazyNodeRecords&& o) noexcept {
  if (this != &o) delete records_.exchange(o.records_.exchange(nullptr));
  return *this;
}

LazyNodeRecords::~LazyNodeRecords() { delete records_.load(); }

const NodeRecords& LazyNodeRecords::get(const CsrGraph& graph, const Sq8Codes& sq8) const {
  if (const NodeRecords* r = records_.load(std::memory_order_acquire)) return *r;
  std::lock_guard lock(building_);
  NodeRecords* r = records_.load(std::memory_order_relaxed);
  if (r == nullptr) {
    r = new NodeRecords(graph, sq8);
    records_.store(r, std::memory_order_release);
  }
  return *r;
}

}  // namespace dz::orvex

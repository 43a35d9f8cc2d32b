#include "sql/exec/memory_budget.hpp"

#include <unistd.h>

#include <atomic>

namespace dz::sql {

namespace {

// An eighth of physical memory. Each accumulation is charged on its own, and
// a statement keeps a few at once (a join's output beside its projection,
// then the result its caller converts), so together they stay well within
// half the machine.
uint64_t default_budget() {
  const long pages = sysconf(_SC_PHYS_PAGES);
  const long page_size = sysconf(_SC_PAGE_SIZE);
  if (pages <= 0 || page_size <= 0) return uint64_t{1} << 30;
  return static_cast<uint64_t>(pages) * static_cast<uint64_t>(page_size) / 8;
}

std::atomic<uint64_t>& budget() {
  static std::atomic<uint64_t> bytes{default_budget()};
  return bytes;
}

std::atomic<uint64_t> g_peak{0};

void note_peak(uint64_t bytes) {
  uint64_t seen = g_peak.load(std::memory_order_relaxed);
  while (bytes > seen && !g_peak.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
}

}  // namespace

uint64_t memory_budget_bytes() { return budget().load(std::memory_order_relaxed); }

void set_memory_budget_bytes(uint64_t bytes) {
  budget().store(bytes == 0 ? default_budget() : bytes, std::memory_order_relaxed);
}

uint64_t memory_budget_peak_bytes() { return g_peak.load(std::memory_order_relaxed); }

void reset_memory_budget_peak() { g_peak.store(0, std::memory_order_relaxed); }

Result<void, SqlError> HeldRows::charge_bytes(uint64_t bytes) {
  bytes_ += bytes;
  note_peak(bytes_);
  const uint64_t limit = memory_budget_bytes();
  if (bytes_ > limit) return fail(SqlError::memory_budget_exceeded(limit));
  return {};
}

Result<void, SqlError> HeldRows::charge_batch(std::span<const Row> rows) {
  // Rows may also have left the list (a filter compacting it): charge only
  // what lies past the last charge.
  if (rows.size() <= charged_rows_) return {};
  const size_t added = rows.size() - charged_rows_;
  charged_rows_ = rows.size();
  return charge_bytes(static_cast<uint64_t>(added) * held_row_bytes(rows.back()));
}

}  // namespace dz::sql

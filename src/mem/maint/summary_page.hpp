// Per-kind digests of a region, one page of kinds at a time: for the live
// atoms created after a given time, how many of each kind, their earliest
// and latest creation and their mean importance and confidence. Every page
// rescans the whole range, so `total` is the same on every page of a walk
// and each listed kind is exact; memory stays at one page of rows and at
// most `limit` + 1 accumulators.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

inline constexpr uint64_t kMaxSummaryLimit = 4096;

struct SummaryRequest {
  std::optional<std::string> after_kind;  // only kinds strictly after it
  int64_t since_micros = 0;               // only atoms created strictly later
  uint64_t limit = 256;                   // 1 ..= 4096 kinds per page
};

struct SummaryEntry {
  std::string kind;
  uint64_t count = 0;
  int64_t earliest = 0;
  int64_t latest = 0;
  float avg_importance = 0;
  float avg_confidence = 0;
};

struct SummaryPage {
  std::vector<SummaryEntry> kinds;         // ascending by kind bytes
  std::optional<std::string> next_after_kind;  // present when more kinds follow
  uint64_t total = 0;                      // live atoms in range, all kinds
};

// Requires: engine lock not held.
Result<SummaryPage, MemoryError> summarize(MemoryEngine& engine, std::string_view region,
                                           const SummaryRequest& request);

// The scan of one resolved region on `conn` as of `now`.
Result<SummaryPage, MemoryError> summarize_page(core::DatabaseHandle& db, const SummaryRequest& request,
                                                const RegionHandle& region, sql::Connection& conn, int64_t now,
                                                const CancelFlag& cancel);

}  // namespace dz::mem

#include "sql/connection/explain_analyze.hpp"

#include <fmt/format.h>

namespace dz::sql {

AnalyzeStats AnalyzeProbe::finish(const ExecutionResult& inner) && {
  const auto elapsed = std::max(std::chrono::steady_clock::now() - start_, std::chrono::steady_clock::duration::zero());
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count();
  AnalyzeStats stats;
  stats.seconds = static_cast<uint64_t>(nanos / 1'000'000'000);
  stats.nanos = static_cast<uint32_t>(nanos % 1'000'000'000);
  if (const uint64_t scanned = cell_.count(); scanned != 0) stats.scanned = scanned;
  if (inner.is_rows_affected()) stats.emitted = inner.affected();
  if (inner.is_query()) stats.emitted = inner.query().rows.size();
  { txn::ScopeCellGuard done = std::move(cell_); }
  return stats;
}

void append_analyze_suffix(ExecutionResult& plan, const AnalyzeStats& stats) {
  if (!plan.is_query() || plan.query().rows.empty() || plan.query().rows[0].empty()) return;
  Value& top = plan.query().rows[0][0];
  if (top.kind() != ValueKind::Text) return;
  const double millis = (static_cast<double>(stats.nanos) / 1e9 + static_cast<double>(stats.seconds)) * 1000.0;
  const std::string suffix =
      stats.scanned ? fmt::format(" (actual time={:.3f}ms scanned={} emitted={})", millis, *stats.scanned, stats.emitted)
                    : fmt::format(" (actual time={:.3f}ms emitted={})", millis, stats.emitted);
  top = Value::text(std::string(top.as_text()) + suffix);
}

}  // namespace dz::sql

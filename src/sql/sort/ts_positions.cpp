#include "sql/sort/ts_positions.hpp"

#include "sql/sort/families.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

bool poll_step(const CancelFlag* flag, uint64_t& steps) {
  if (steps % kSortPollPeriod == 0 && flag != nullptr && flag->is_cancelled()) return true;
  ++steps;
  return false;
}

}  // namespace

Result<void, SqlError> collect_lexeme_positions(std::span<const uint16_t> positions, uint8_t weight_mask,
                                                const CancelFlag* flag, uint64_t& steps, std::vector<uint16_t>& out) {
  for (uint16_t p : positions) {
    if (poll_step(flag, steps)) return fail(SqlError::interrupted());
    if (weight_mask == 0 || ((weight_mask >> (p >> 14)) & 1) != 0) out.push_back(p);
  }
  return {};
}

Result<std::vector<uint16_t>, SqlError> tsvector_lexeme_positions(std::span<const TsLexemeView> entries,
                                                                  std::string_view lexeme, uint8_t weight_mask,
                                                                  bool prefix, const CancelFlag* flag,
                                                                  uint64_t& steps) {
  std::vector<uint16_t> out;
  if (!prefix) {
    if (entries.empty()) return out;
    size_t base = 0, size = entries.size();
    while (size > 1) {
      size_t half = size / 2, mid = base + half;
      if (compare_bytes(entries[mid].lexeme, lexeme) != Ordering::Greater) base = mid;
      size -= half;
    }
    if (compare_bytes(entries[base].lexeme, lexeme) != Ordering::Equal) return out;
    DZ_CHECK(collect_lexeme_positions(entries[base].positions, weight_mask, flag, steps, out));
    return out;
  }
  // First entry not less than the operand.
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(entries[mid].lexeme, lexeme) == Ordering::Less) lo = mid + 1;
    else hi = mid;
  }
  auto tripped = [flag] { return flag != nullptr && flag->is_cancelled(); };
  if (lo == entries.size()) {
    if (tripped()) return fail(SqlError::interrupted());
    return out;
  }
  for (size_t i = lo; i < entries.size(); ++i) {
    if (poll_step(flag, steps)) return fail(SqlError::interrupted());
    std::string_view lx = entries[i].lexeme;
    if (lx.size() < lexeme.size() || lx.substr(0, lexeme.size()) != lexeme) break;
    DZ_CHECK(collect_lexeme_positions(entries[i].positions, weight_mask, flag, steps, out));
  }
  if (tripped()) return fail(SqlError::interrupted());
  auto sorted = DZ_TRY(sort_by_key_then_permute(std::move(out), compare_position_words, flag));
  size_t w = 0;
  for (size_t r = 0; r < sorted.size(); ++r) {
    if (w == 0 || sorted[w - 1] != sorted[r]) sorted[w++] = sorted[r];
  }
  sorted.resize(w);
  return sorted;
}

}  // namespace dz::sql

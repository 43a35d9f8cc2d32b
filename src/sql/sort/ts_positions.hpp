// The positions of one tsquery lexeme operand in a tsvector, for phrase
// matching and ranking.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/sort/families.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

// One lexeme entry of a tsvector: the lexeme's bytes and its 16-bit position
// words in stored order (position in the low 14 bits, weight code in the top
// two: 3 = A ... 0 = D). Entries are ordered by lexeme bytes, a prefix first.
struct TsLexemeView {
  std::string_view lexeme;
  std::span<const uint16_t> positions;
};

namespace ts_detail {

// A counted step: the flag is tested when `steps` is a multiple of 256, then
// `steps` grows by one. True when the step finds the flag set.
inline bool interrupted_at_step(const CancelFlag* flag, uint64_t& steps) {
  if (steps % kSortPollPeriod == 0 && flag != nullptr && flag->is_cancelled()) return true;
  ++steps;
  return false;
}

}  // namespace ts_detail

// Appends the words that the weight mask admits (bit w admits weight code w;
// 0 admits all); each word examined is a counted step. `words` is anything
// with size() and operator[] giving 16-bit words.
template <class Words>
Result<void, SqlError> collect_lexeme_positions(const Words& words, uint8_t weight_mask, const CancelFlag* flag,
                                                uint64_t& steps, std::vector<uint16_t>& out) {
  for (size_t i = 0; i < words.size(); ++i) {
    if (ts_detail::interrupted_at_step(flag, steps)) return fail(SqlError::interrupted());
    const uint16_t p = words[i];
    if (weight_mask == 0 || ((weight_mask >> (p >> 14)) & 1) != 0) out.push_back(p);
  }
  return {};
}

// Exact operand: the admitted words of the equal lexeme in stored order (an
// empty list when absent, without testing the flag). Prefix operand: the
// admitted words of every lexeme that begins with the operand, sorted by
// position then weight, adjacent duplicates removed. `lexeme_of(entry)` gives
// a string_view, `words_of(entry)` the entry's words. Fails only with the
// interrupted error.
template <class Entry, class LexemeOf, class WordsOf>
Result<std::vector<uint16_t>, SqlError> lexeme_positions_in(std::span<const Entry> entries, LexemeOf lexeme_of,
                                                            WordsOf words_of, std::string_view lexeme,
                                                            uint8_t weight_mask, bool prefix, const CancelFlag* flag,
                                                            uint64_t& steps) {
  std::vector<uint16_t> out;
  if (!prefix) {
    if (entries.empty()) return out;
    size_t base = 0, size = entries.size();
    while (size > 1) {
      size_t half = size / 2, mid = base + half;
      if (compare_bytes(lexeme_of(entries[mid]), lexeme) != Ordering::Greater) base = mid;
      size -= half;
    }
    if (compare_bytes(lexeme_of(entries[base]), lexeme) != Ordering::Equal) return out;
    DZ_CHECK(collect_lexeme_positions(words_of(entries[base]), weight_mask, flag, steps, out));
    return out;
  }
  // First entry not less than the operand.
  size_t lo = 0, hi = entries.size();
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    if (compare_bytes(lexeme_of(entries[mid]), lexeme) == Ordering::Less) lo = mid + 1;
    else hi = mid;
  }
  auto tripped = [flag] { return flag != nullptr && flag->is_cancelled(); };
  if (lo == entries.size()) {
    if (tripped()) return fail(SqlError::interrupted());
    return out;
  }
  for (size_t i = lo; i < entries.size(); ++i) {
    if (ts_detail::interrupted_at_step(flag, steps)) return fail(SqlError::interrupted());
    std::string_view lx = lexeme_of(entries[i]);
    if (lx.size() < lexeme.size() || lx.substr(0, lexeme.size()) != lexeme) break;
    DZ_CHECK(collect_lexeme_positions(words_of(entries[i]), weight_mask, flag, steps, out));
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

// The routine over plain lexeme views.
Result<std::vector<uint16_t>, SqlError> tsvector_lexeme_positions(std::span<const TsLexemeView> entries,
                                                                  std::string_view lexeme, uint8_t weight_mask,
                                                                  bool prefix, const CancelFlag* flag,
                                                                  uint64_t& steps);

// The same routine under the name the sorting services give it.
inline Result<std::vector<uint16_t>, SqlError> sort_by_key_then_permute_fts(std::span<const TsLexemeView> entries,
                                                                            std::string_view term,
                                                                            uint8_t weight_mask, bool prefix,
                                                                            const CancelFlag* flag, uint64_t& steps) {
  return tsvector_lexeme_positions(entries, term, weight_mask, prefix, flag, steps);
}

}  // namespace dz::sql

// The fixed orders that the executor's other sorts instantiate the
// interruptible sort with: catalog listings, ANN and vector candidates,
// posting lists, text-search occurrences, INTEGER group and join keys. They
// compare raw fields (texts as bytes, no collation), all ascending, stably.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/sort/sort_core.hpp"
#include "sql/types/ordering.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

// ---- catalog objects (comparators over name accessors) ----

// By table name, then trigger name, bytewise.
inline Ordering compare_trigger_order(std::string_view table_a, std::string_view name_a, std::string_view table_b,
                                      std::string_view name_b) {
  Ordering o = compare_bytes(table_a, table_b);
  return o != Ordering::Equal ? o : compare_bytes(name_a, name_b);
}

// Trigger references ordered by (table name, trigger name); `table_of` and
// `name_of` read a reference's two names.
template <class Ref, class TableOf, class NameOf>
Result<std::vector<Ref>, SqlError> sort_by_trigger_order(std::vector<Ref> refs, TableOf table_of, NameOf name_of,
                                                         const CancelFlag* flag) {
  return sort_by_key_then_permute(
      std::move(refs),
      [&](const Ref& a, const Ref& b) {
        return compare_trigger_order(table_of(a), name_of(a), table_of(b), name_of(b));
      },
      flag);
}

// Table references (and materialized views, and any catalog object listed by
// name) ordered by name, bytewise.
template <class Ref, class NameOf>
Result<std::vector<Ref>, SqlError> sort_by_name(std::vector<Ref> refs, NameOf name_of, const CancelFlag* flag) {
  return sort_by_key_then_permute(
      std::move(refs), [&](const Ref& a, const Ref& b) { return compare_bytes(name_of(a), name_of(b)); }, flag);
}

// Rows of information_schema.tables: by the third column when both values
// are TEXT, bytewise; any other pair is equal.
inline Ordering compare_tables_listing_rows(const Row& a, const Row& b) {
  const Value& x = a[2];
  const Value& y = b[2];
  if (!x.is(ValueKind::Text) || !y.is(ValueKind::Text)) return Ordering::Equal;
  return compare_bytes(x.as_text(), y.as_text());
}

// ---- filter-column dictionaries of a persisted ANN index ----

struct DictionaryEntry {
  std::string value;
  uint32_t code = 0;
};

inline Ordering compare_dictionary_entries(const DictionaryEntry& a, const DictionaryEntry& b) {
  return compare_scalar(a.code, b.code);
}

// ---- ANN and exact vector candidates ----

struct AnnCandidate {
  double distance = 0;  // the hit's float distance, widened
  int64_t row_id = 0;
  Row row;
};

// Distances order as SQL values do: -0.0 equals +0.0, and every NaN equals
// NaN and sorts above every number, so both vector roads agree with the
// general ORDER BY whatever sign a NaN carries.
inline Ordering compare_distances(double a, double b) {
  const bool a_nan = a != a, b_nan = b != b;
  if (a_nan || b_nan) return a_nan == b_nan ? Ordering::Equal : (a_nan ? Ordering::Greater : Ordering::Less);
  return a < b ? Ordering::Less : (b < a ? Ordering::Greater : Ordering::Equal);
}

// Distance, then row id.
inline Ordering compare_ann_candidates(const AnnCandidate& a, const AnnCandidate& b) {
  Ordering o = compare_distances(a.distance, b.distance);
  return o != Ordering::Equal ? o : compare_scalar(a.row_id, b.row_id);
}

struct VectorTopkCandidate {
  Row row;
  double distance = 0;
  uint64_t ordinal = 0;  // arrival order, unique per scan
};

// Distance, then arrival order.
inline Ordering compare_vector_topk_candidates(const VectorTopkCandidate& a, const VectorTopkCandidate& b) {
  Ordering o = compare_distances(a.distance, b.distance);
  return o != Ordering::Equal ? o : compare_scalar(a.ordinal, b.ordinal);
}

// ---- ranked full-text top-k candidates of the select core ----

struct RankedCandidate {
  uint64_t order_key = 0;  // score bits (DESC) or their complement (ASC)
  int64_t row_id = 0;
};

// The larger order key first; equal keys by ascending row id.
inline Ordering compare_ranked_candidates(const RankedCandidate& a, const RankedCandidate& b) {
  if (a.order_key != b.order_key) return a.order_key > b.order_key ? Ordering::Less : Ordering::Greater;
  return compare_scalar(a.row_id, b.row_id);
}

// ---- posting lists before their intersection: shortest first ----

template <class List>
Result<std::vector<List>, SqlError> sort_posting_lists_by_length(std::vector<List> lists, const CancelFlag* flag) {
  return sort_by_key_then_permute(
      std::move(lists), [](const List& a, const List& b) { return compare_scalar(a.size(), b.size()); }, flag);
}

// ---- text-search occurrences and position words ----

inline constexpr uint16_t kTsPositionMask = 0x3FFF;

struct TermOccurrence {
  uint64_t term = 0;      // place of the term's list among the caller's lists
  uint16_t position = 0;  // low 14 bits of the word
  uint16_t word = 0;      // as stored, weight in the top two bits
};

inline Ordering compare_term_occurrences(const TermOccurrence& a, const TermOccurrence& b) {
  return compare_scalar(a.position, b.position);
}

// Position words by position, then weight code, so that after removing
// adjacent equal words each position keeps one word per weight, in position
// order (what phrase matching needs).
inline Ordering compare_position_words(uint16_t a, uint16_t b) {
  Ordering o = compare_scalar(a & kTsPositionMask, b & kTsPositionMask);
  return o != Ordering::Equal ? o : compare_scalar(a >> 14, b >> 14);
}

// ---- INTEGER group keys and join keys ----

struct JoinKeyPair {
  int64_t key = 0;
  uint64_t row_position = 0;
};

inline Ordering compare_join_key_pairs(const JoinKeyPair& a, const JoinKeyPair& b) {
  return compare_scalar(a.key, b.key);
}

// Items with a signed 64-bit key (group entries, join-key pairs) ordered by it.
template <class T, class KeyOf>
Result<std::vector<T>, SqlError> sort_by_integer_key(std::vector<T> items, KeyOf key_of, const CancelFlag* flag) {
  return sort_by_key_then_permute(
      std::move(items),
      [&](const T& a, const T& b) { return compare_scalar(static_cast<int64_t>(key_of(a)), static_cast<int64_t>(key_of(b))); },
      flag);
}

}  // namespace dz::sql

// The byte-level reads of the scans against their value-level meaning:
// one slot of a stored row found in one pass (against the checked cell walk,
// on random rows and every truncation of them), several slots found in one
// walk and filter terms sharing it (against each slot and term read alone,
// on random, cut and damaged rows, and from the cell starts a row keeps), a
// stored number compared with a constant in place (against the value
// comparison, NaNs, zeros of both signs and integers past 2^53 included),
// and aggregates folding stored cells in place (against folding their
// values).
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "sql/access/aggregate_state.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_filter.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/eval/value_text.hpp"

namespace dz::sql {
namespace {

// The checked walk: every cell before the slot read with its checks.
std::string checked_slot(std::span<const uint8_t> row, size_t slot) {
  auto h = read_row_header(row);
  if (!h) return "error: " + h.error().display();
  if (slot >= h->slot_count) return "missing";
  size_t pos = h->first_cell;
  for (size_t s = 0; s < slot; ++s) {
    if (row_slot_is_null(row, s)) continue;
    auto c = read_row_cell(row, pos, h->fixed_width);
    if (!c) return "error: " + c.error().display();
    pos = c->next;
  }
  if (row_slot_is_null(row, slot)) return "null";
  auto c = read_row_cell(row, pos, h->fixed_width);
  if (!c) return "error: " + c.error().display();
  auto v = cell_to_value(c->tag, c->payload);
  if (!v) return "error: " + v.error().display();
  return std::to_string(c->tag) + ":" + value_display(*cell_ref_to_value(*v)) + "@" + std::to_string(c->next);
}

std::string found_slot(std::span<const uint8_t> row, size_t slot) {
  auto c = decode_row_column(row, slot);
  if (!c) return "error: " + c.error().display();
  if (c->state == RowColumn::State::Missing) return "missing";
  if (c->state == RowColumn::State::Null) return "null";
  return std::to_string(c->cell.tag) + ":" + value_display(*cell_ref_to_value(c->cell)) + "@" + std::to_string(c->next);
}

Value random_value(std::mt19937_64& rng) {
  switch (rng() % 7) {
    case 0: return Value();
    case 1: return Value::integer(static_cast<int64_t>(rng()));
    case 2: return Value::real(static_cast<double>(rng() % 1000) / 7.0);
    case 3: return Value::text(std::string(rng() % 12, static_cast<char>('a' + rng() % 26)));
    case 4: return Value::boolean(rng() % 2 == 0);
    case 5: return Value::date(static_cast<int32_t>(rng() % 30000));
    default: return Value::blob(std::vector<uint8_t>(rng() % 5, 7));
  }
}

TEST(CellReads, OneSlotAsTheCheckedWalkFindsIt) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 300; ++round) {
    std::vector<Value> slots(1 + rng() % 12);
    for (Value& v : slots) v = random_value(rng);
    const std::vector<uint8_t> row = *encode_row(slots);
    for (size_t cut = 0; cut <= row.size(); ++cut) {
      const std::span<const uint8_t> part(row.data(), cut);
      for (size_t slot = 0; slot <= slots.size(); ++slot) {
        ASSERT_EQ(found_slot(part, slot), checked_slot(part, slot)) << "cut " << cut << " slot " << slot;
      }
    }
  }
  // A lengthed cell whose length runs past the row, and a row whose header
  // drops the fixed-width flag: the checked walk's answer either way.
  std::vector<uint8_t> row = *encode_row(std::vector<Value>{Value::text("abc"), Value::integer(4)});
  std::vector<uint8_t> long_text = row;
  long_text[4] = 0x7F;
  std::vector<uint8_t> unflagged = row;
  unflagged[1] &= 0x7F;
  for (const auto& bytes : {long_text, unflagged}) {
    for (size_t slot = 0; slot < 3; ++slot) EXPECT_EQ(found_slot(bytes, slot), checked_slot(bytes, slot));
  }
}

std::string spot_text(bool found, const SlotSpot& s, std::span<const uint8_t> row) {
  if (!found) return "broken";
  switch (s.state) {
    case RowColumn::State::Missing: return "missing";
    case RowColumn::State::Null: return "null";
    case RowColumn::State::Cell: break;
  }
  return std::to_string(s.tag) + "@" + std::to_string(s.payload.data() - row.data()) + "+" +
         std::to_string(s.payload.size()) + ">" + std::to_string(s.next);
}

// A random row of up to `max_slots` slots, whole or cut short, with a byte
// overwritten or its fixed-width flag dropped now and then.
std::vector<uint8_t> random_stored_row(std::mt19937_64& rng, size_t& width, size_t max_slots = 12) {
  std::vector<Value> slots(1 + rng() % max_slots);
  for (Value& v : slots) v = random_value(rng);
  width = slots.size();
  std::vector<uint8_t> row = *encode_row(slots);
  switch (rng() % 5) {
    case 0: row.resize(rng() % (row.size() + 1)); break;
    case 1: row[rng() % row.size()] = static_cast<uint8_t>(rng()); break;
    case 2: row[1] &= 0x7F; break;
    default: break;
  }
  return row;
}

// Slots asked of one walk in any order, repeats included, answer as each
// asked alone.
TEST(CellReads, OneWalkFindsEachSlotAsAloneFound) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (int round = 0; round < 3000; ++round) {
    size_t width = 0;
    const std::vector<uint8_t> row = random_stored_row(rng, width);
    RowSlotWalk walk(row);
    for (int ask = 0; ask < 12; ++ask) {
      // Mostly ascending, as filter terms and projections ask.
      const size_t slot = rng() % (width + 2);
      SlotSpot alone, walked;
      const bool a = find_row_slot(row, slot, alone);
      const bool w = walk.find(slot, walked);
      ASSERT_EQ(spot_text(w, walked, row), spot_text(a, alone, row)) << "round " << round << " slot " << slot;
    }
  }
}

// A row's kept cell starts exist exactly when every slot of it is found,
// and a walk given them answers each slot, in any order and past the
// leading slots a walk keeps, as the slot asked alone; a walk given the
// starts of another row's width walks as if given none.
TEST(CellReads, KeptCellStartsFindEachSlotAsAloneFound) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261217u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  size_t kept = 0;
  for (int round = 0; round < 3000; ++round) {
    size_t width = 0;
    const std::vector<uint8_t> row = random_stored_row(rng, width, 45);
    std::vector<uint32_t> starts{7};
    const bool whole = row_cell_starts(row, starts);
    bool every_slot_found = row.size() >= 2;
    const size_t count = row.size() >= 2 ? (load_u16(row.data()) & 0x7FFF) : 0;
    SlotSpot spot;
    for (size_t s = 0; s < count && every_slot_found; ++s) every_slot_found = find_row_slot(row, s, spot);
    ASSERT_EQ(whole, every_slot_found) << "round " << round;
    ASSERT_EQ(starts.size(), whole ? count : 0) << "round " << round;
    kept += whole;
    std::vector<uint32_t> other_width(starts);
    other_width.push_back(0);
    RowSlotWalk walk(row, starts), mismatched(row, other_width);
    for (int ask = 0; ask < 16; ++ask) {
      const size_t slot = rng() % (width + 2);
      SlotSpot alone, walked, walked_mismatched;
      const bool a = find_row_slot(row, slot, alone);
      const bool w = walk.find(slot, walked);
      const bool m = mismatched.find(slot, walked_mismatched);
      ASSERT_EQ(spot_text(w, walked, row), spot_text(a, alone, row)) << "round " << round << " slot " << slot;
      ASSERT_EQ(spot_text(m, walked_mismatched, row), spot_text(a, alone, row)) << "round " << round;
    }
  }
  EXPECT_GT(kept, 1000u);
}

// An AND of terms reading one walk of the row passes, fails and errs as
// the terms tested one by one, each on its own read of the row.
TEST(CellReads, FilterTermsSharingAWalkAnswerAsAlone) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261216u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const BinaryOperator ops[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt, BinaryOperator::GtEq};
  auto random_term = [&](size_t width) -> SimpleScanFilterTerm {
    const size_t slot = rng() % (width + 1);
    std::optional<Value> missing;
    if (rng() % 2 == 0) missing = Value::integer(static_cast<int64_t>(rng() % 5));
    switch (rng() % 3) {
      case 0: {
        CompareScanFilter c;
        c.kind = kFilterRowColumn;
        c.row_slot = slot;
        c.missing_value = missing;
        c.op = ops[rng() % std::size(ops)];
        c.bound = rng() % 3 == 0 ? Value::text("m") : Value::integer(static_cast<int64_t>(rng() % 7) - 3);
        return c;
      }
      case 1: {
        RangeScanFilter r;
        r.kind = kFilterRowColumn;
        r.row_slot = slot;
        r.missing_value = missing;
        r.low = Value::real(-2.5);
        r.high = rng() % 2 == 0 ? Value::integer(3) : Value::text("z");
        r.negated = rng() % 2 == 0;
        return r;
      }
      default: {
        NullScanFilter n;
        n.kind = kFilterRowColumn;
        n.row_slot = slot;
        n.missing_value = missing;
        n.negated = rng() % 2 == 0;
        return n;
      }
    }
  };
  auto answer = [](const Result<bool, SqlError>& r) -> std::string {
    return r ? (*r ? "pass" : "fail") : r.error().display();
  };
  for (int round = 0; round < 3000; ++round) {
    size_t width = 0;
    const std::vector<uint8_t> row = random_stored_row(rng, width);
    ConjunctionScanFilter all;
    for (size_t i = 1 + rng() % 4; i > 0; --i) {
      if (rng() % 3 == 0) {
        DisjunctionScanFilter any;
        for (size_t j = 1 + rng() % 3; j > 0; --j) any.terms.push_back(random_term(width));
        all.terms.emplace_back(std::move(any));
      } else {
        all.terms.push_back(std::visit([](auto&& t) { return ScanFilterTerm(t); }, random_term(width)));
      }
    }
    // Each simple term on a read of its own: ORs stop at the first TRUE,
    // the AND at the first term not TRUE, either at the first error.
    auto alone = [&](const SimpleScanFilterTerm& t) {
      const ScanFilterTerm term = std::visit([](const auto& x) { return ScanFilterTerm(x); }, t);
      return scan_filter_passes(ScanFilter(ConjunctionScanFilter{{term}}), {}, row);
    };
    std::string expected = "pass";
    for (const ScanFilterTerm& t : all.terms) {
      Result<bool, SqlError> r = false;
      if (const auto* any = std::get_if<DisjunctionScanFilter>(&t)) {
        for (const SimpleScanFilterTerm& s : any->terms) {
          r = alone(s);
          if (!r || *r) break;
        }
      } else {
        r = std::visit(
            [&](const auto& x) -> Result<bool, SqlError> {
              if constexpr (std::is_same_v<std::decay_t<decltype(x)>, DisjunctionScanFilter>) {
                return false;
              } else {
                return alone(SimpleScanFilterTerm(x));
              }
            },
            t);
      }
      if (!r || !*r) {
        expected = answer(r);
        break;
      }
    }
    ASSERT_EQ(answer(scan_filter_passes(ScanFilter(all), {}, row)), expected) << "round " << round;
  }
}

// A simple term through the row's decoded value: what every road answers.
Result<bool, SqlError> term_by_value(const SimpleScanFilterTerm& t, std::span<const uint8_t> row) {
  auto slot_value = [&](size_t slot, const std::optional<Value>& missing) -> Result<Value, SqlError> {
    const RowColumn c = DZ_TRY(decode_row_column(row, slot));
    if (c.state == RowColumn::State::Missing) return missing.value_or(Value());
    if (c.state == RowColumn::State::Null) return Value();
    return cell_ref_to_value(c.cell);
  };
  if (const auto* c = std::get_if<CompareScanFilter>(&t)) {
    return compare_filter_values(DZ_TRY(slot_value(c->row_slot, c->missing_value)), c->op, c->bound);
  }
  if (const auto* r = std::get_if<RangeScanFilter>(&t)) {
    const Value v = DZ_TRY(slot_value(r->row_slot, r->missing_value));
    if (v.is_null()) return false;
    const bool inside = compare_filter_values(v, BinaryOperator::GtEq, r->low) &&
                        compare_filter_values(v, BinaryOperator::LtEq, r->high);
    return inside != r->negated;
  }
  // IS [NOT] NULL reads the cell's presence, not its payload: a cell whose
  // extent is sound is not NULL whatever its bytes.
  const auto& n = std::get<NullScanFilter>(t);
  SlotSpot spot;
  if (find_row_slot(row, n.row_slot, spot) && spot.state == RowColumn::State::Cell) return n.negated;
  return DZ_TRY(slot_value(n.row_slot, n.missing_value)).is_null() != n.negated;
}

// The in-place answer of a filter, when it gives one, is the answer of the
// decoded values: never a pass or a fail where a term it reached would have
// raised (a damaged row, a text cell that is not UTF-8), on random and
// damaged rows, with NULLs, NaNs, mixed number kinds, texts, rows shorter
// than the filter's slot, ANDs and ORs. (Where it gives none, the checked
// reads answer as they always have: the differential tests hold them to the
// general evaluator.)
TEST(CellReads, FilterInPlaceAnswersAsTheDecodedValues) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261217u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const BinaryOperator ops[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt,
                                BinaryOperator::Gt, BinaryOperator::LtEq,  BinaryOperator::GtEq};
  auto bound = [&]() -> Value {
    switch (rng() % 6) {
      case 0: return Value::integer(static_cast<int64_t>(rng() % 7) - 3);
      case 1: return Value::real(static_cast<double>(rng() % 50) / 7.0);
      case 2: return Value::real(std::numeric_limits<double>::quiet_NaN());
      case 3: return Value::text(std::string(rng() % 3, static_cast<char>('a' + rng() % 26)));
      case 4: return Value();
      default: return Value::date(static_cast<int32_t>(rng() % 30000));
    }
  };
  auto random_term = [&](size_t width) -> SimpleScanFilterTerm {
    const size_t slot = rng() % (width + 1);
    std::optional<Value> missing;
    if (rng() % 2 == 0) missing = bound();
    switch (rng() % 3) {
      case 0: {
        CompareScanFilter c;
        c.kind = kFilterRowColumn;
        c.row_slot = slot;
        c.missing_value = missing;
        c.op = ops[rng() % std::size(ops)];
        c.bound = bound();
        return c;
      }
      case 1: {
        RangeScanFilter r;
        r.kind = kFilterRowColumn;
        r.row_slot = slot;
        r.missing_value = missing;
        r.low = bound();
        r.high = bound();
        r.negated = rng() % 2 == 0;
        return r;
      }
      default: {
        NullScanFilter n;
        n.kind = kFilterRowColumn;
        n.row_slot = slot;
        n.missing_value = missing;
        n.negated = rng() % 2 == 0;
        return n;
      }
    }
  };
  auto answer = [](const Result<bool, SqlError>& r) -> std::string {
    return r ? (*r ? "pass" : "fail") : r.error().display();
  };
  size_t answered = 0;
  const int rounds = 20000;
  for (int round = 0; round < rounds; ++round) {
    size_t width = 0;
    const std::vector<uint8_t> row = random_stored_row(rng, width);
    std::string expected = "pass";
    std::optional<ScanFilter> filter;
    if (rng() % 3 != 0) {
      // One term alone, as most WHEREs are.
      const SimpleScanFilterTerm t = random_term(width);
      expected = answer(term_by_value(t, row));
      filter = std::visit(
          [](const auto& x) -> ScanFilter {
            if constexpr (std::is_same_v<std::decay_t<decltype(x)>, NullScanFilter>) {
              return ConjunctionScanFilter{{ScanFilterTerm(x)}};
            } else {
              return ScanFilter(x);
            }
          },
          t);
    } else {
      ConjunctionScanFilter all;
      bool decided = false;
      for (size_t i = 1 + rng() % 4; i > 0; --i) {
        Result<bool, SqlError> r = false;
        if (rng() % 3 == 0) {
          // An OR stops at its first TRUE or error.
          DisjunctionScanFilter any;
          for (size_t j = 1 + rng() % 3; j > 0; --j) {
            any.terms.push_back(random_term(width));
            if (r && !*r) r = term_by_value(any.terms.back(), row);
          }
          all.terms.emplace_back(std::move(any));
        } else {
          const SimpleScanFilterTerm t = random_term(width);
          r = term_by_value(t, row);
          all.terms.push_back(std::visit([](const auto& x) { return ScanFilterTerm(x); }, t));
        }
        // The AND stops at its first term not TRUE, or its first error.
        if (!decided && (!r || !*r)) {
          expected = answer(r);
          decided = true;
        }
      }
      filter = std::move(all);
    }
    RowSlotWalk walk(row);
    const int in_place = scan_filter_in_place(*filter, walk);
    if (in_place >= 0) {
      ++answered;
      ASSERT_EQ(in_place == 1 ? "pass" : "fail", expected) << "round " << round;
    }
  }
  // Most rows are whole and most bounds numbers or texts.
  EXPECT_GT(answered, static_cast<size_t>(rounds / 4));
}

// A one-column INTEGER key compared with an integer is answered from the
// key's bytes as its decoded value answers; a REAL bound, a key of several
// columns and a damaged key are left to the checked reads.
TEST(CellReads, IntegerKeyComparesInPlaceAsItsValue) {
  const int64_t numbers[] = {INT64_MIN, -300, -1, 0, 1, 255, 256, 70000, INT64_MAX};
  const BinaryOperator ops[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt,
                                BinaryOperator::Gt, BinaryOperator::LtEq,  BinaryOperator::GtEq};
  const std::vector<uint8_t> row = *encode_row(std::vector<Value>{Value::integer(1)});
  auto filter_of = [](BinaryOperator op, Value bound, size_t key_columns) {
    CompareScanFilter c;
    c.kind = kFilterKeyColumn;
    c.key_column_count = key_columns;
    c.op = op;
    c.bound = std::move(bound);
    return ScanFilter(c);
  };
  for (int64_t stored : numbers) {
    std::vector<uint8_t> key;
    encode_key_value(key, Value::integer(stored));
    for (int64_t bound : numbers) {
      for (BinaryOperator op : ops) {
        RowSlotWalk walk(row);
        EXPECT_EQ(scan_filter_in_place(filter_of(op, Value::integer(bound), 1), key, walk),
                  compare_filter_values(Value::integer(stored), op, Value::integer(bound)) ? 1 : 0)
            << stored << " against " << bound;
      }
    }
    RowSlotWalk walk(row);
    EXPECT_EQ(scan_filter_in_place(filter_of(BinaryOperator::Lt, Value::real(0.5), 1), key, walk), -1);
    EXPECT_EQ(scan_filter_in_place(filter_of(BinaryOperator::Lt, Value::integer(0), 2), key, walk), -1);
    EXPECT_EQ(scan_filter_in_place(filter_of(BinaryOperator::Lt, Value::integer(0), 1), walk), -1);
    const std::vector<uint8_t> cut(key.begin(), key.end() - 1);
    EXPECT_EQ(scan_filter_in_place(filter_of(BinaryOperator::Lt, Value::integer(0), 1), cut, walk), -1);
  }
}

TEST(CellReads, NumbersCompareInPlaceAsValuesDo) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Value> numbers = {
      Value::integer(0),        Value::integer(-1),      Value::integer(9007199254740993), Value::integer(INT64_MIN),
      Value::integer(INT64_MAX), Value::real(0.0),       Value::real(-0.0),                Value::real(nan),
      Value::real(-nan),        Value::real(9007199254740992.0), Value::real(-1.5),        Value::real(INFINITY)};
  const BinaryOperator ops[] = {BinaryOperator::Eq, BinaryOperator::NotEq, BinaryOperator::Lt,
                                BinaryOperator::Gt, BinaryOperator::LtEq,  BinaryOperator::GtEq};
  for (const Value& stored : numbers) {
    const std::vector<uint8_t> row = *encode_row(std::vector<Value>{stored});
    const RowColumn cell = *decode_row_column(row, 0);
    for (const Value& constant : numbers) {
      for (BinaryOperator op : ops) {
        EXPECT_EQ(*compare_cell_with_value(cell.cell, op, constant), compare_filter_values(stored, op, constant))
            << value_display(stored) << " " << static_cast<int>(op) << " " << value_display(constant);
      }
    }
  }
}

std::string finished(const AggregateState& s) {
  auto v = s.finish();
  if (!v) return "error: " + v.error().display();
  if (v->is(ValueKind::Real)) return std::to_string(std::bit_cast<uint64_t>(v->as_real()));
  return value_display(*v) + ":" + v->data_type().display();
}

TEST(CellReads, AggregatesFoldStoredCellsAsTheirValues) {
  const uint64_t seed = (std::getenv("DZ_SEED") ? std::stoul(std::getenv("DZ_SEED")) : 20261215u);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  const AggregateKind kinds[] = {AggregateKind::CountStar, AggregateKind::Count, AggregateKind::Sum,
                                 AggregateKind::Avg,       AggregateKind::Min,   AggregateKind::Max};
  const char* texts[] = {"a", "A", "b", "B ", "ab"};
  for (int round = 0; round < 200; ++round) {
    // One column's cells: numbers of one kind, or texts, with NULLs.
    const int column = static_cast<int>(rng() % 3);
    std::vector<Value> values;
    for (size_t i = rng() % 20; i > 0; --i) {
      if (rng() % 5 == 0) {
        values.emplace_back();
      } else if (column == 0) {
        values.push_back(Value::integer(static_cast<int64_t>(rng() % 2000) - 1000));
      } else if (column == 1) {
        values.push_back(Value::real(static_cast<double>(rng() % 2000) / 3.0 - 300));
      } else {
        values.push_back(Value::text(texts[rng() % std::size(texts)]));
      }
    }
    for (AggregateKind kind : kinds) {
      for (Collation collation : {Collation::Binary, Collation::NoCase, Collation::Rtrim}) {
        AggregateState by_value(kind, collation), in_place(kind, collation);
        std::string value_error, place_error;
        for (const Value& v : values) {
          if (auto r = by_value.add_cell(v); !r && value_error.empty()) value_error = r.error().display();
          const std::vector<uint8_t> row = *encode_row(std::vector<Value>{v});
          const RowColumn c = *decode_row_column(row, 0);
          if (c.state == RowColumn::State::Null) {
            in_place.add_null();
          } else if (auto r = in_place.add_stored(c.cell); !r && place_error.empty()) {
            place_error = r.error().display();
          }
        }
        ASSERT_EQ(place_error, value_error);
        ASSERT_EQ(finished(in_place), finished(by_value)) << static_cast<int>(kind);
      }
    }
  }
}

}  // namespace
}  // namespace dz::sql

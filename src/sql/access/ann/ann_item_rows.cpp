#include "sql/access/ann/ann_item_rows.hpp"

#include <algorithm>
#include <atomic>

#include "base/le.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/select/output_columns.hpp"
#include "sql/select/shared_rows.hpp"

namespace dz::sql {
namespace {

std::atomic<uint64_t> g_rows_built{0};
std::atomic<uint64_t> g_hit_walks{0};

}  // namespace

const uint8_t* stored_vector_cell_floats(const SlotSpot& spot, size_t width) {
  if (spot.state != RowColumn::State::Cell || spot.tag != 0x0F) return nullptr;
  if (spot.payload.size() < 2 || load_u16(spot.payload.data()) != width) return nullptr;
  if (spot.payload.size() < 2 + 4 * width) return nullptr;
  return spot.payload.data() + 2;
}

const uint8_t* stored_vector_floats(std::span<const uint8_t> row, size_t slot, size_t width) {
  SlotSpot spot;
  return find_row_slot(row, slot, spot) ? stored_vector_cell_floats(spot, width) : nullptr;
}

std::optional<AnnItemRows> AnnItemRows::make(const TableSchema& table, const SelectStmt& select,
                                             const std::vector<bool>& distance_items) {
  AnnItemRows out;
  std::vector<size_t> first_item(table.columns.size(), SIZE_MAX);
  std::vector<size_t> positions;
  for (size_t k = 0; k < select.columns.size(); ++k) {
    const SelectColumn& item = select.columns[k];
    if (distance_items[k]) {
      out.columns_.emplace_back();
      out.distance_items_.push_back(k);
      continue;
    }
    if (item.kind != SelectColumn::Kind::Expr || !item.expr || !(*item.expr)->as<expr::Column>()) return std::nullopt;
    const std::optional<size_t> p = resolve_column_ref(table.columns, **item.expr);
    if (!p || table.columns[*p].is_virtual()) return std::nullopt;
    out.columns_.push_back(*p);
    if (first_item[*p] != SIZE_MAX) {
      out.repeats_.emplace_back(first_item[*p], k);
    } else {
      first_item[*p] = k;
      positions.push_back(*p);
    }
  }
  out.decode_ = PreparedIndex::make(table, positions);
  if (!out.decode_.virtual_columns.empty()) return std::nullopt;
  // The same plan with each column's destination moved to its item.
  for (auto& kc : out.decode_.key_columns) kc.second = first_item[kc.second];
  for (size_t& p : out.decode_.row_positions) p = first_item[p];
  for (DefaultColumnRecord& d : out.decode_.row_defaults) d.position = first_item[d.position];
  for (size_t& p : out.decode_.positions) p = first_item[p];
  std::sort(out.decode_.positions.begin(), out.decode_.positions.end());
  out.decode_.column_count = select.columns.size();
  out.key_decode_ = out.decode_;
  out.key_decode_.row_slots.clear();
  out.key_decode_.row_positions.clear();
  out.key_decode_.row_defaults.clear();
  // An INTEGER key entry decodes to its integer whatever the column's type.
  if (out.key_decode_.key_columns.size() == 1 && out.key_decode_.key_column_count == 1) {
    out.integer_key_item_ = out.key_decode_.key_columns[0].second;
  }
  return out;
}

Result<Row, SqlError> AnnItemRows::decode(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                          const EvalSession* session) const {
  g_rows_built.fetch_add(1, std::memory_order_relaxed);
  Row row(columns_.size());
  DZ_CHECK(decode_cells(key, value, row, session));
  for (const auto& [from, to] : repeats_) row[to] = row[from];
  return row;
}

Result<AnnHitCells, SqlError> AnnItemRows::read_hit(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                                    std::span<const uint32_t> cell_starts,
                                                    const AnnResidual& residual, size_t vector_slot, size_t width,
                                                    std::span<Value> out, const EvalSession* session) const {
  AnnHitCells found;
  uint64_t walks = 1;
  if (one_walk_switch().load(std::memory_order_relaxed)) {
    // The condition walks the row first; the vector cell and the items'
    // cells are then found from the cell starts the walk kept.
    RowSlotWalk walk(value, cell_starts);
    SlotSpot spot;
    found.passes = DZ_TRY(residual.stored_passes(key, walk));
    if (found.passes) found.floats = walk.find(vector_slot, spot) ? stored_vector_cell_floats(spot, width) : nullptr;
    if (found.floats != nullptr) {
      DZ_CHECK(fill_virtual_generated_columns(key_decode_, key, value, out, session));
      if (!walk_plan_cells(decode_, walk, out)) {
        ++walks;
        DZ_CHECK(decode_cells(key, value, out, session));
      }
    }
  } else {
    found.passes = DZ_TRY(residual.stored_passes(key, value));
    if (found.passes) {
      ++walks;
      found.floats = stored_vector_floats(value, vector_slot, width);
    }
    if (found.floats != nullptr) {
      ++walks;
      DZ_CHECK(decode_cells(key, value, out, session));
    }
  }
  g_hit_walks.fetch_add(walks, std::memory_order_relaxed);
  if (found.floats != nullptr) {
    for (const auto& [from, to] : repeats_) out[to] = out[from];
  }
  return found;
}

AnnHitAhead AnnItemRows::read_hit_ahead(int64_t row_id, std::vector<uint8_t>& key, std::span<const uint8_t> value,
                                        std::span<const uint32_t> cell_starts, const AnnResidual& residual,
                                        size_t vector_slot, size_t width, std::span<Value> out) const {
  AnnHitAhead found;
  RowSlotWalk walk(value, cell_starts);
  key.clear();
  auto with_key = [&]() -> std::span<const uint8_t> {
    if (key.empty()) encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), row_id);
    return key;
  };
  // Where the row alone answers, its answer is stored_test's.
  int passes = residual.stored_test_without_key(walk);
  if (passes < 0) {
    auto tested = residual.stored_test(with_key(), walk);
    if (!tested) return found;
    passes = *tested ? 1 : 0;
  }
  if (passes == 0) {
    found.outcome = AnnHitAhead::Outcome::Rejected;
    return found;
  }
  SlotSpot spot;
  const uint8_t* floats = walk.find(vector_slot, spot) ? stored_vector_cell_floats(spot, width) : nullptr;
  if (floats == nullptr) return found;
  if (integer_key_item_) {
    out[*integer_key_item_] = Value::integer(row_id);
  } else if (!fill_virtual_generated_columns(key_decode_, with_key(), value, out, nullptr)) {
    return found;
  }
  if (!walk_plan_cells(decode_, walk, out)) return found;
  for (const auto& [from, to] : repeats_) out[to] = out[from];
  found.outcome = AnnHitAhead::Outcome::Read;
  found.floats = floats;
  return found;
}

AnnHitWalkTally::~AnnHitWalkTally() {
  if (count_ != 0) g_hit_walks.fetch_add(count_, std::memory_order_relaxed);
}

void AnnItemRows::count_ahead(const AnnHitAhead& hit, const AnnResidual& residual, AnnHitWalkTally& walks) {
  if (hit.outcome == AnnHitAhead::Outcome::Rejected) residual.count_rejection();
  walks.add();
}

Result<void, SqlError> AnnItemRows::decode_cells(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                                 std::span<Value> out, const EvalSession* session) const {
  for (size_t p : decode_.positions) out[p] = Value();
  return fill_virtual_generated_columns(decode_, key, value, out, session);
}

uint64_t AnnItemRows::hit_walks() { return g_hit_walks.load(std::memory_order_relaxed); }

std::atomic<bool>& AnnItemRows::one_walk_switch() {
  static std::atomic<bool> on{true};
  return on;
}

Row AnnItemRows::from_table_row(const Row& row) const {
  g_rows_built.fetch_add(1, std::memory_order_relaxed);
  Row out(columns_.size());
  cells_from_table_row(row, out);
  return out;
}

void AnnItemRows::cells_from_table_row(const Row& row, std::span<Value> out) const {
  for (size_t k = 0; k < columns_.size(); ++k) out[k] = columns_[k] ? row[*columns_[k]] : Value();
}

uint64_t AnnItemRows::rows_built() { return g_rows_built.load(std::memory_order_relaxed); }

QueryResult AnnItemRows::named_columns(const SelectStmt& select) const {
  // The names the projection of the same items gives.
  QueryResult out;
  for (size_t k = 0; k < select.columns.size(); ++k) {
    const SelectColumn& item = select.columns[k];
    out.columns.push_back(columns_[k] ? select_item_name(item) : item.alias.value_or(expr_output_name(**item.expr)));
  }
  return out;
}

Result<QueryResult, SqlError> AnnItemRows::finish(std::span<AnnCandidate> kept, const SelectStmt& select,
                                                  const CancelFlag* cancel) const {
  QueryResult out = named_columns(select);
  DZ_CHECK(check_cancel(cancel));
  out.rows.reserve(kept.size());
  CancelPoll poll(cancel);
  for (AnnCandidate& c : kept) {
    if (poll.tick()) return fail(SqlError::interrupted());
    for (size_t k = 0; k < columns_.size(); ++k) {
      if (!columns_[k]) c.row[k] = Value::real(c.distance);
    }
    out.rows.push_back(std::move(c.row));
  }
  DZ_CHECK(check_cancel(cancel));
  return out;
}

Result<QueryResult, SqlError> AnnItemRows::finish_columns(std::span<const AnnCandidate> candidates, size_t skip,
                                                          size_t keep, AnnTopKColumns& out, const SelectStmt& select,
                                                          const CancelFlag* cancel) const {
  QueryResult names = named_columns(select);
  DZ_CHECK(check_cancel(cancel));
  const size_t width = columns_.size();
  if (out.typed_distances) {
    out.distances.resize(keep);
    for (size_t r = 0; r < keep; ++r) out.distances[r] = candidates[out.order[skip + r]].distance;
  } else {
    CancelPoll poll(cancel);
    for (size_t r = 0; r < keep; ++r) {
      if (poll.tick()) return fail(SqlError::interrupted());
      const size_t c = out.order[skip + r];
      Value* cells = out.collected.data() + c * width;
      for (size_t k : distance_items_) cells[k] = Value::real(candidates[c].distance);
    }
  }
  DZ_CHECK(check_cancel(cancel));
  out.first = skip;
  out.rows = keep;
  out.filled = true;
  return names;
}

}  // namespace dz::sql

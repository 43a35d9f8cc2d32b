#include "sql/access/projected_row.hpp"

#include "base/le.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/encoding/row_codec.hpp"

namespace dz::sql {

ProjectedRowDecoder::ProjectedRowDecoder(const RowDecodePlan& plan, const TableSchema& table, const CancelFlag* cancel)
    : plan_(plan), table_(table), whole_(table) {
  session_.cancel = cancel;
  if (const auto* list = std::get_if<decode::ColumnList>(&plan); list != nullptr && list->fast_path.mode != 2) {
    const FixedWidthRead& read = list->fast_path;
    integer_key_ = read.pk_is_integer;
    for (size_t out = 0; out < list->positions.size(); ++out) {
      if (list->positions[out] == table.primary_key[0]) key_output_ = out;
    }
    for (const auto& [slot, out] : read.slots) {
      slots_.push_back(slot);
      slot_outputs_.push_back(out);
    }
  }
}

Result<Row, SqlError> ProjectedRowDecoder::decode(std::span<const uint8_t> key, std::span<const uint8_t> row) {
  return std::visit(
      [&](const auto& p) -> Result<Row, SqlError> {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, decode::WholeRow>) {
          return whole_row(p, key, row);
        } else if constexpr (std::is_same_v<T, decode::ColumnList>) {
          return column_list(p, key, row);
        } else {
          return computed(p, key, row);
        }
      },
      plan_);
}

Result<Value, SqlError> ProjectedRowDecoder::key_value(std::span<const uint8_t> key) const {
  if (integer_key_) {
    if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) {
      return fail(SqlError::invalid_value("not an integer key"));
    }
    return Value::integer(DZ_TRY(decode_key_integer(key.subspan(1))).value);
  }
  return DZ_TRY(decode_key_value(key)).value;
}

Result<bool, SqlError> ProjectedRowDecoder::read_probed_cells(const FixedWidthProbe& probe, std::span<const uint8_t> row,
                                                              Row& out) const {
  const size_t base = probe.cells_start;
  if (row.size() < base || load_u16(row.data()) != probe.header) return false;
  for (size_t i = 0; i < probe.null_mask.size(); ++i) {
    if ((row[2 + i] & probe.null_mask[i]) != 0) return false;
  }
  for (const FixedWidthCell& cell : probe.cells) {
    const size_t at = base + cell.offset;
    if (at >= row.size() || row[at] != cell.tag) return false;
    size_t start = at + 1;
    size_t width = cell.payload_size;
    if (!cell.fixed) {
      if (row.size() - start < 4) return false;
      width = load_u32(row.data() + start);
      start += 4;
    }
    if (width > row.size() - start) return false;
    out[cell.output] = DZ_TRY(decode_column_value(cell.tag, row.subspan(start, width)));
  }
  return true;
}

Result<bool, SqlError> ProjectedRowDecoder::read_key_first(std::span<const uint8_t> key, std::span<const uint8_t> row,
                                                           Row& out) const {
  const size_t columns = table_.columns.size();
  const RowHeader h = DZ_TRY(read_row_header(row));
  if (h.slot_count + 1 != columns) return false;
  out.clear();
  out.reserve(columns);
  out.push_back(DZ_TRY(decode_key_value(key)).value);
  size_t pos = h.first_cell;
  for (size_t i = 0; i < h.slot_count; ++i) {
    if (row_slot_is_null(row, i)) {
      out.emplace_back();
      continue;
    }
    const uint8_t tag = pos < row.size() ? row[pos] : 0;
    if (const size_t w = h.fixed_width ? fixed_cell_payload_width(tag) : 0; w != 0 && w < row.size() - pos) {
      out.push_back(DZ_TRY(decode_column_value(tag, row.subspan(pos + 1, w))));
      pos += 1 + w;
      continue;
    }
    const RowCell cell = DZ_TRY(read_row_cell(row, pos, h.fixed_width));
    out.push_back(DZ_TRY(decode_column_value(cell.tag, cell.payload)));
    pos = cell.next;
  }
  return true;
}

Result<void, SqlError> ProjectedRowDecoder::decode_columns(const std::optional<PreparedIndex>& extractor,
                                                           std::span<const uint8_t> key,
                                                           std::span<const uint8_t> row) {
  if (extractor) return index_key_values_from_row(*extractor, key, row, scratch_, &session_);
  return whole_.decode(key, row, scratch_, &session_);
}

Result<Row, SqlError> ProjectedRowDecoder::whole_row(const decode::WholeRow& plan, std::span<const uint8_t> key,
                                                     std::span<const uint8_t> row) {
  Row out;
  if (!plan.extractor && plan.simple_layout && DZ_TRY(read_key_first(key, row, out))) return out;
  DZ_CHECK(decode_columns(plan.extractor, key, row));
  out = std::move(scratch_);
  scratch_ = Row();
  return out;
}

Result<Row, SqlError> ProjectedRowDecoder::column_list(const decode::ColumnList& plan, std::span<const uint8_t> key,
                                                       std::span<const uint8_t> row) {
  if (plan.fast_path.mode != 2) {
    Row out(plan.positions.size());
    if (key_output_) out[*key_output_] = DZ_TRY(key_value(key));
    if (plan.fast_path.probe && DZ_TRY(read_probed_cells(*plan.fast_path.probe, row, out))) return out;
    // Another shape (a NULL before a wanted cell, a row older than a
    // column): the template reads the wanted slots; those the row lacks
    // stay NULL, the columns having no DEFAULT.
    if (!slots_.empty()) DZ_CHECK(decode_row_with_template(row, slots_, slot_outputs_, out));
    return out;
  }
  DZ_CHECK(decode_columns(plan.extractor, key, row));
  Row out;
  out.reserve(plan.positions.size());
  for (size_t p : plan.positions) {
    if (plan.distinct) {
      out.push_back(std::move(scratch_[p]));
    } else {
      out.push_back(scratch_[p]);
    }
  }
  return out;
}

Result<Row, SqlError> ProjectedRowDecoder::computed(const decode::Computed& plan, std::span<const uint8_t> key,
                                                   std::span<const uint8_t> row) {
  DZ_CHECK(decode_columns(plan.extractor, key, row));
  if (session_.cancel != nullptr && session_.cancel->is_cancelled()) return fail(SqlError::interrupted());
  EvalSession s = session_;
  s.columns = &table_.ensure_column_map();
  s.row = scratch_;
  Row out;
  out.reserve(plan.exprs.size());
  for (const Expr& e : plan.exprs) out.push_back(DZ_TRY(eval_expr_with_session(e, EvalContext{s})));
  return out;
}

}  // namespace dz::sql

#include "sql/access/ann/ann_build_rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <utility>

#include "absl/strings/string_view.h"
#include "base/hash.hpp"
#include "base/large_pages.hpp"
#include "base/le.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

void feed_u64(Blake3& h, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  h.update(b, 8);
}
void feed_u32(Blake3& h, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  h.update(b, 4);
}

// One row's share of the content fingerprint: its key, its vector's
// components as little-endian IEEE bits (none for NULL) and its filter
// values' key encodings, each behind its length.
void feed_row(Blake3& h, std::span<const uint8_t> key, std::span<const float> components,
              std::span<const uint16_t> filter_columns, const Row& row, std::vector<uint8_t>& scratch) {
  feed_u64(h, key.size());
  h.update(key);
  feed_u64(h, components.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    h.update(components.data(), components.size() * 4);
  } else {
    for (const float f : components) feed_u32(h, std::bit_cast<uint32_t>(f));
  }
  for (const uint16_t c : filter_columns) {
    scratch.clear();
    encode_key_value(scratch, row[c]);
    feed_u64(h, scratch.size());
    h.update(scratch);
  }
}

bool is_key_column(const TableSchema& table, size_t column) {
  for (const uint16_t k : table.primary_key) {
    if (k == column) return true;
  }
  return false;
}

SqlError non_vector() { return SqlError::invalid_value("ANN column produced non-vector value"); }

std::atomic<uint64_t> g_scan_builds{0};
std::atomic<uint64_t> g_rows_decoded{0};

// Past this many rows a build's buffers grow as they fill rather than being
// made to the table's recorded size.
constexpr uint64_t kReservedRowsAtMost = uint64_t{1} << 22;

// Room for one more row, doubling the buffer: its growth copies (and wipes)
// each vector a bounded number of times.
void grow_for_row(orvex::ZeroizedFloats& vectors, size_t dim) {
  if (vectors.size() + dim > vectors.capacity()) vectors.reserve(std::max(vectors.size() + dim, 2 * vectors.capacity()));
}

}  // namespace

uint64_t ann_scan_build_count() { return g_scan_builds.load(std::memory_order_relaxed); }

uint64_t ann_build_rows_decoded() { return g_rows_decoded.load(std::memory_order_relaxed); }

Result<AnnBuildInput, SqlError> collect_ann_build_rows(ScanSource& source, const TableSchema& table,
                                                       const AnnIdentity& identity, AnnFingerprint fingerprint) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (identity.column >= table.columns.size() || is_key_column(table, identity.column)) {
    return fail(SqlError::invalid_value("vector column must be non-PK for ANN build"));
  }
  std::vector<Collation> collations;
  for (const uint16_t c : identity.filter_columns) {
    if (c >= table.columns.size()) return fail(SqlError::invalid_value("ANN filter column not found in row"));
    collations.push_back(effective_collation(table.columns[c]));
  }
  AnnBuildInput out;
  out.dictionaries.resize(identity.filter_columns.size());

  const bool fingerprinting = fingerprint == AnnFingerprint::Compute;
  Blake3 fp;
  if (fingerprinting) {
    fp.update(std::string_view("vantrel-annseg-fp-v1"));
    feed_u64(fp, table.name.size());
    fp.update(std::string_view(table.name));
    feed_u32(fp, identity.column);
    feed_u32(fp, static_cast<uint32_t>(identity.filter_columns.size()));
    for (const uint16_t c : identity.filter_columns) feed_u32(fp, c);
    uint8_t dim_bytes[2];
    store_u16(dim_bytes, identity.dim);
    fp.update(dim_bytes, 2);
    fp.update(&identity.metric, 1);
  }

  // Only the vector and the filter columns are decoded: the other cells of
  // a row (an atom's text, say) are stepped over. The vector cell is read
  // in place where it lies whole and copied once, into the build's buffer;
  // the whole decode is kept for every other cell, and for tables where the
  // filter columns alone cannot be decoded apart from it.
  std::vector<size_t> wanted{identity.column};
  wanted.insert(wanted.end(), identity.filter_columns.begin(), identity.filter_columns.end());
  const PreparedIndex plan = PreparedIndex::make(table, wanted);
  const std::vector<size_t> filters_wanted(identity.filter_columns.begin(), identity.filter_columns.end());
  const PreparedIndex filters_plan = PreparedIndex::make(table, filters_wanted);
  const size_t vector_column = identity.column;
  const PreparedIndex vector_alone = PreparedIndex::make(table, std::span<const size_t>(&vector_column, 1));
  const bool in_place = vector_alone.row_slots.size() == 1 && vector_alone.key_columns.empty() &&
                        vector_alone.virtual_columns.empty() && filters_plan.virtual_columns.empty();
  const size_t vector_slot = in_place ? vector_alone.row_slots[0] : 0;
  const size_t dim = identity.dim;
  vector::AnnBuildColumns& columns = out.rows;
  columns.attributes.resize(identity.filter_columns.size());
  // The table's entry count bounds the rows: the buffers are made once, not
  // grown (each growth copies and wipes every vector before it). The vectors'
  // buffer is filled at once, so it asks for large pages before its first
  // touch: a few faults rather than one per 4 KiB.
  if (auto described = source.resolve(table.name)) {
    const size_t rows = static_cast<size_t>(std::min<uint64_t>(described->entry_count, kReservedRowsAtMost));
    columns.vectors.reserve(rows * dim);
    advise_large_pages(columns.vectors.data(), columns.vectors.capacity() * sizeof(float));
    columns.row_ids.reserve(rows);
    for (auto& attribute : columns.attributes) attribute.reserve(rows);
  }
  Row row;
  EvalSession session;
  session.cancel = source.cancel();
  CancelPoll poll(source.cancel());
  std::vector<uint8_t> scratch;
  uint64_t decoded = 0;
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (poll.tick()) return fail(SqlError::interrupted());
        const uint8_t* stored = in_place ? stored_vector_floats(value, vector_slot, dim) : nullptr;
        // The row's vector, appended to the buffer (taken off again when the
        // row is not indexed).
        const size_t at = columns.vectors.size();
        std::span<const float> components;
        bool is_null = false;
        if (stored != nullptr) {
          DZ_CHECK(index_key_values_from_row(filters_plan, key, value, row, &session));
          grow_for_row(columns.vectors, dim);
          columns.vectors.resize(at + dim);
          float* to = columns.vectors.data() + at;
          if constexpr (std::endian::native == std::endian::little) {
            std::memcpy(to, stored, dim * sizeof(float));
          } else {
            for (size_t j = 0; j < dim; ++j) to[j] = std::bit_cast<float>(load_u32(stored + 4 * j));
          }
          components = std::span<const float>(to, dim);
        } else {
          ++decoded;
          DZ_CHECK(index_key_values_from_row(plan, key, value, row, &session));
          const Value& v = row[identity.column];
          if (!v.is_null() && !v.is(K::Vector)) return fail(non_vector());
          is_null = v.is_null();
          if (!is_null && v.as_vector().size() == dim) {
            grow_for_row(columns.vectors, dim);
            columns.vectors.append(v.as_vector());
            components = std::span<const float>(columns.vectors.data() + at, dim);
          } else if (!is_null) {
            components = v.as_vector();
          }
        }
        if (fingerprinting) feed_row(fp, key, components, identity.filter_columns, row, scratch);
        const bool integer_key = !key.empty() && key[0] == static_cast<uint8_t>(KeyTag::Integer);
        // A NULL vector has no distance; neither has a zero vector under
        // cosine: such rows are listed instead of indexed.
        if (is_null || (identity.metric == 2 &&
                        std::all_of(components.begin(), components.end(), [](float f) { return f == 0; }))) {
          columns.vectors.resize(at);
          if (integer_key) out.without_distance.push_back(DZ_TRY(decode_key_integer(key.subspan(1))).value);
          return true;
        }
        if (!integer_key) return fail(SqlError::invalid_value("not an integer key"));
        const int64_t row_id = DZ_TRY(decode_key_integer(key.subspan(1))).value;
        if (components.size() != dim) {
          // Left out; the build reports the first such row.
          if (!columns.first_wrong_width) {
            columns.first_wrong_width.emplace(static_cast<uint64_t>(row_id), components.size());
          }
          return true;
        }
        columns.row_ids.push_back(static_cast<uint64_t>(row_id));
        for (size_t i = 0; i < identity.filter_columns.size(); ++i) {
          scratch.clear();
          encode_index_key_value(row[identity.filter_columns[i]], collations[i], scratch);
          AnnDictionary& dict = out.dictionaries[i];
          auto it = dict.find(absl::string_view(reinterpret_cast<const char*>(scratch.data()), scratch.size()));
          if (it == dict.end()) {
            it = dict.try_emplace(std::string(scratch.begin(), scratch.end()), static_cast<uint32_t>(dict.size())).first;
          }
          columns.attributes[i].push_back(it->second);
        }
        return true;
      }));
  g_rows_decoded.fetch_add(decoded, std::memory_order_relaxed);
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (fingerprinting) out.content_fingerprint = fp.finalize();
  return out;
}

Result<std::shared_ptr<AnnCacheEntry>, SqlError> rebuild_ann_index_from_scan(ScanSource& source,
                                                                            const TableSchema& table,
                                                                            const AnnIdentity& identity,
                                                                            std::optional<std::string> refusal,
                                                                            uint64_t generation) {
  using Ptr = std::shared_ptr<AnnCacheEntry>;
  if (source.cancelled()) return fail(SqlError::interrupted());
  g_scan_builds.fetch_add(1, std::memory_order_relaxed);
  AnnBuildInput input = DZ_TRY(collect_ann_build_rows(source, table, identity, AnnFingerprint::Skip));
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (input.rows.empty()) return Ptr();
  auto built = vector::AnnIndex::build(std::move(input.rows), identity.filter_columns.size(), identity.metric,
                                       identity.dim);
  if (!built) return fail(SqlError::invalid_value("ANN build failed: " + built.error().display()));
  if (source.cancelled()) return fail(SqlError::interrupted());
  auto entry = std::make_shared<AnnCacheEntry>(AnnCacheEntry{
      std::move(*built), std::move(input.dictionaries),
      AnnIndexSignature::make(static_cast<uint16_t>(identity.column), identity.filter_columns, identity.dim,
                              identity.metric, table.columns),
      false, {},
      std::move(refusal), generation, -1});
  entry->without_distance->ids = std::move(input.without_distance);
  entry->max_row_id = ann_signed_max_row_id(entry->index);
  return entry;
}

}  // namespace dz::sql

// The one place where stored region values become typed values: the
// `memory_regions` row, its JSON metadata and the re-embed mark left there
// by an unfinished re-embedding, the metric names, the atom table name, and
// an encrypted region's slot in the region key store. Every refusal is the
// `InvalidData` case with a fixed text naming the column or key; nothing
// here writes or repairs.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "core/database.hpp"
#include "json/json_value.hpp"
#include "mem/embed/embedding_metric.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "sql/types/value.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

// The five leading columns of a region row.
struct RegionInfo {
  int64_t id = 0;
  uint16_t embedding_dim = 0;  // 0 decodes; creation never stores it
  EmbeddingMetric embedding_metric = EmbeddingMetric::Cosine;
  std::string model_id;
  bool encrypted = false;
};

// A region row with its binding in the region key store (NULL, NULL for a
// plaintext region; decoded independently of each other).
struct RegionRow : RegionInfo {
  std::optional<uint32_t> rsk_slot;
  std::optional<int64_t> rsk_gen;
};

enum class ReembedPhase : uint8_t { Vectors, Repair };

// The progress record of a re-embedding, kept in five metadata keys. In the
// vectors phase the row still names the source; in the repair phase it
// already names the target.
struct ReembedMark {
  std::string to_model;
  uint16_t to_dim = 0;
  std::string to_metric;  // one of the three metric names
  int64_t done_through = 0;
  ReembedPhase phase = ReembedPhase::Vectors;
};

// The columns a region row is read with, in the decoders' order.
inline constexpr std::string_view kRegionRowColumns =
    "id, embedding_dim, embedding_metric, model_id, encrypted, rsk_slot, rsk_gen";

// The row of the region named exactly `name` (callers pass it lowercased).
Result<std::optional<RegionRow>, MemoryError> fetch_region_row(sql::Connection& conn, std::string_view name);
// The metadata text; none when the row is missing or its metadata NULL.
Result<std::optional<std::string>, MemoryError> read_region_metadata(sql::Connection& conn, int64_t region_id);
// The metadata object (empty when absent).
Result<json::JsonValue, MemoryError> parse_region_metadata(const std::optional<std::string>& metadata);
Result<std::optional<ReembedMark>, MemoryError> parse_reembed_mark(const std::optional<std::string>& metadata,
                                                                   int64_t region_id);

// Values counted from the id column; extra values are ignored.
Result<RegionRow, MemoryError> region_row_from_values(std::span<const sql::Value> values);
Result<RegionInfo, MemoryError> region_info_from_values(std::span<const sql::Value> values);

Result<std::string, MemoryError> value_as_text(const sql::Value& value);
Result<EmbeddingMetric, MemoryError> parse_metric_name(std::string_view text);
// Decoders of single stored columns, shared with the catalog's repairs.
Result<std::optional<uint32_t>, MemoryError> decode_rsk_slot(const sql::Value& value);
Result<std::optional<int64_t>, MemoryError> decode_key_generation(const sql::Value& value);
Result<bool, MemoryError> decode_stored_flag(const sql::Value& value, std::string_view column);

// The region's re-embed mark, none when its metadata holds none.
Result<std::optional<ReembedMark>, MemoryError> read_reembed_state(sql::Connection& conn, int64_t region_id);
// The atom tables the region's rows can live in: its own, and while a
// re-embed mark names another table, that target table after it.
Result<std::vector<std::string>, MemoryError> region_row_atom_table(sql::Connection& conn, const RegionRow& row);

// "memory_atoms_d{dim}_{metric}" with "_enc" for an encrypted region.
std::string atom_table_name(uint16_t dim, EmbeddingMetric metric, bool encrypted);

// An encrypted region's wrapped key from its live slot: the slot must be
// live, owned by the row's id and at the row's generation; otherwise (or
// when the key store file is missing) the region is forgotten.
Result<storage::WrappedKey, MemoryError> read_region_key_slot(core::DatabaseHandle& db, std::string_view name,
                                                              const RegionRow& row);
// The key that wraps the region's per-atom keys.
Result<storage::Key32, MemoryError> region_atom_wrap_key(core::DatabaseHandle& db, std::string_view name,
                                                         const RegionRow& row);

}  // namespace dz::mem

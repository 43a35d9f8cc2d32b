// Reading an encrypted region's rows in id order and unsealing the live ones
// (those whose key slot still holds their key): the rebuild of a sealed
// index reads them all, the search's tail only those above the index.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "core/database.hpp"
#include "json/json_value.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {

// The columns every sealed reader selects, in this order.
inline constexpr std::string_view kSealedRowColumns =
    "id, kind, sealed, score, confidence, created_at, immutable, expires_at, key_slot, key_gen";

// A row's `kind` cell: TEXT, else "expected text, got {}".
Result<std::string, MemoryError> sealed_kind_from_value(const sql::Value& value);

// One live, unsealed row; embedding, kind, text and payload are wiped when
// released.
struct SealedRow {
  std::vector<float> embedding;
  std::string kind;
  std::string text;
  json::JsonValue payload;
  int64_t id = 0;
  int64_t created_at = 0;
  float score = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;
  std::optional<int64_t> expires_at;

  SealedRow() = default;
  SealedRow(SealedRow&&) = default;
  SealedRow& operator=(SealedRow&&) = default;
  ~SealedRow();

  // Wipes the embedding and lets its buffer go, as the row's end would: for
  // a caller done with the vector before the rest of the row.
  void wipe_embedding();
};

// The rows unsealed by the call below in this process: what tests bound a
// recall's decryption work by (a count, not a time).
uint64_t sealed_rows_unsealed();

// The region's live rows in ascending id order (only ids above `after_id`
// when given). A table the connection's catalog does not know gives no rows.
Result<std::vector<SealedRow>, MemoryError> scan_sealed_rows(sql::Connection& conn, core::DatabaseHandle& db,
                                                             const storage::Key32& atom_wrap_key,
                                                             std::string_view atom_table, int64_t region_id,
                                                             std::optional<int64_t> after_id,
                                                             const CancelFlag* cancel);

}  // namespace dz::mem

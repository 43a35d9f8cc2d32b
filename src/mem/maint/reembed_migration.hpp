// The vector migration of a re-embed: every atom of the region gets a new
// vector computed from its stored text, keeping its id, page by page in id
// order. Each page is embedded with the engine lock released (sealed atoms
// pinned meanwhile) and written in one transaction together with the mark's
// new `done_through`, so a run stopped anywhere resumes after the last
// committed page. When the target dimension or metric names another atom
// table, the atoms move there with all their other columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/embed/embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

inline constexpr size_t kReembedPageRows = 256;

// One atom to embed; text and payload are wiped when it goes.
struct ReembedItem {
  std::string text;
  std::optional<std::string> payload;  // sealed atoms only: compact JSON
  int64_t id = 0;

  ReembedItem() = default;
  ReembedItem(ReembedItem&&) = default;
  ReembedItem& operator=(ReembedItem&&) = default;
  ~ReembedItem();
};

struct ReembedPage {
  bool more = false;   // the page returned at least one row
  int64_t cursor = 0;  // id of the last row returned
  std::vector<ReembedItem> items;
  uint64_t textless = 0;  // rows with a vector but no usable text
};

// With a wrap key the table is an encrypted one: rows whose key is no
// longer live are skipped, the rest opened. Reads on a fresh snapshot.
Result<ReembedPage, MemoryError> read_reembed_page(core::DatabaseHandle& db, sql::Connection& conn,
                                                   std::string_view table, int64_t region_id,
                                                   const storage::Key32* wrap_key, int64_t cursor,
                                                   const CancelFlag& cancel);

Result<uint64_t, MemoryError> count_textless_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                   std::string_view table, int64_t region_id,
                                                   const storage::Key32* wrap_key, const CancelFlag& cancel);

// What the run hands the migration.
struct ReembedContext {
  MemoryEngine& engine;
  sql::Connection& conn;
  RegionRow row;  // as read at the start of the run
  std::string name;
  std::shared_ptr<const storage::Key32> wrap_key;  // encrypted regions
  std::string source_table;
  std::string target_table;
  const Embedder& embedder;
  uint16_t to_dim = 0;
  EmbeddingMetric to_metric = EmbeddingMetric::Cosine;
  std::string model_id;
  CancelFlag cancel;
  int64_t start = 0;
  ReembedMark expected;  // the mark last written
  std::optional<EngineLockGuard>& guard;
  uint64_t atoms_migrated = 0;

  bool tables_differ() const { return source_table != target_table; }
};

// Returns with the engine lock held again (in `guard`). On failure the mark
// and `atoms_migrated` reflect the committed pages.
// Requires: engine lock held through `ctx.guard`; no transaction open.
Result<void, MemoryError> reembed_region_core(ReembedContext& ctx);

}  // namespace dz::mem

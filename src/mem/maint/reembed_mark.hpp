// Writing a region's re-embed mark: five keys merged into the JSON object of
// `memory_regions.metadata` beside whatever else it holds. Each operation is
// one statement; the two restores run on the connection's recovery path, so
// a run stopped by its cancel token still puts the prior metadata back.
// Reading the mark is the catalog's (`read_reembed_state`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "mem/engine/region_row.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// Field by field, the texts compared as bytes.
bool reembed_marks_equal(const ReembedMark& a, const ReembedMark& b);

std::string_view reembed_phase_name(ReembedPhase phase);

// Inside the connection's open transaction when there is one.
Result<void, MemoryError> write_reembed_mark(sql::Connection& conn, int64_t region_id, const ReembedMark& mark);
// Switches the row to the target and leaves a repair-phase mark.
Result<void, MemoryError> finish_reembed(sql::Connection& conn, int64_t region_id, std::string_view model_id,
                                         std::string_view metric, uint16_t dim, int64_t done_through);
// Puts `prior` back only while the stored mark still equals `mark`.
Result<void, MemoryError> restore_metadata_if_marked(sql::Connection& conn, int64_t region_id, const ReembedMark& mark,
                                                     const std::optional<std::string>& prior);
Result<void, MemoryError> restore_region_metadata(sql::Connection& conn, int64_t region_id,
                                                  const std::optional<std::string>& prior);
// Removes the five keys; an object left empty becomes NULL.
Result<void, MemoryError> remove_reembed_mark(sql::Connection& conn, int64_t region_id);

}  // namespace dz::mem

// The vector index handle: one library index plus the callers' 64-bit row
// ids. Built from caller rows or assembled from a decoded segment; immutable
// afterwards, so any number of searches may read it at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vector/orvex/construct.hpp"
#include "vector/orvex/search.hpp"
#include "vector/segment_error.hpp"

namespace dz {
class CancelFlag;
class ThreadPool;
}

namespace dz::vector {

using orvex::AttributeFilter;
using orvex::FilterTerm;
using orvex::OrvexError;

struct AnnBuildRow {
  orvex::ZeroizedFloats vector;  // wiped when the build has copied it
  uint64_t row_id = 0;
  std::vector<uint32_t> attributes;
};

// Rows given as columns, in any row-id order: `vectors` holds the rows'
// vectors of `dim` floats one after another, `attributes` one column per
// attribute. A collector fills it with no allocation per row.
struct AnnBuildColumns {
  orvex::ZeroizedFloats vectors;
  std::vector<uint64_t> row_ids;
  orvex::AttributeColumns attributes;
  // The first row, in the order given, whose vector was not `dim` floats
  // wide (its id and width): left out, and reported by the build as the row
  // form reports it.
  std::optional<std::pair<uint64_t, uint64_t>> first_wrong_width;

  bool empty() const { return row_ids.empty() && !first_wrong_width; }
};

struct AnnBuildError {
  // Interrupted: the caller's cancel flag was set during the build.
  enum class Kind : uint8_t {
    Orvex,
    NoRows,
    VectorDimMismatch,
    AttributeArityMismatch,
    DuplicateRowId,
    OutOfMemory,
    Interrupted
  };
  Kind kind;
  OrvexError orvex{};    // Orvex
  uint64_t expected = 0; // VectorDimMismatch (dim), AttributeArityMismatch
  uint64_t got = 0;
  uint64_t row_id = 0;

  std::string display() const;
};

struct AnnHit {
  uint64_t row_id = 0;
  float distance = 0.0f;
  bool operator==(const AnnHit& o) const {
    return row_id == o.row_id && std::bit_cast<uint32_t>(distance) == std::bit_cast<uint32_t>(o.distance);
  }
};

using AnnSearchResult = Result<std::vector<AnnHit>, OrvexError>;

struct AnnIndexParts;

// What a caller knows of a segment body it hands over. `Authenticated`: the
// whole body matched the digest recorded when it was persisted (itself under
// the file's page authentication), so it is byte for byte what the encoder
// wrote: its section digests hold, its point values passed the value
// screen when the index was built, and its SQ8 codes are those of its
// vectors; none of these is checked again.
enum class SegmentBody : uint8_t { Unchecked, Authenticated };

// How a search was answered (for diagnostics and benchmarks).
enum class AnnRoute : uint8_t { Exact, BinaryCode, Graph, GraphFallbackExact };

class AnnIndex {
 public:
  // Consumes the rows (their vectors are wiped whatever the outcome). An
  // allocation failure is reported as OutOfMemory with the buffers wiped; a
  // set `cancel` stops the graph's construction (Interrupted).
  static Result<AnnIndex, AnnBuildError> build(std::vector<AnnBuildRow> rows, size_t attribute_count, uint8_t metric,
                                               uint16_t dim, ThreadPool* pool = nullptr,
                                               const CancelFlag* cancel = nullptr);
  // The same index from columns (their buffers taken over: the vectors are
  // wiped whatever the outcome); when the row ids come ascending, as a walk
  // of a table's integer keys gives them, the vectors are not copied.
  static Result<AnnIndex, AnnBuildError> build(AnnBuildColumns columns, size_t attribute_count, uint8_t metric,
                                               uint16_t dim, ThreadPool* pool = nullptr,
                                               const CancelFlag* cancel = nullptr);

  // Accepts decoded parts only if they equal what a fresh build would hold.
  static Result<AnnIndex, AnnSegmentFailure> from_parts(AnnIndexParts parts, orvex::ZeroizedFloats vectors,
                                                        SegmentBody body = SegmentBody::Unchecked);
  static Result<AnnIndex, AnnSegmentFailure> from_parts_with_vectors(AnnIndexParts parts,
                                                                     orvex::ZeroizedFloats vectors, size_t count);

  // Filtered top-k; hits in ascending score, ties by internal order.
  AnnSearchResult search(std::span<const float> query, size_t k, size_t width, std::span<const FilterTerm> filter,
                         AnnRoute* route = nullptr) const;

  const orvex::OrvexIndex& index() const { return index_; }
  const std::vector<uint64_t>& external_row_ids() const { return external_row_ids_; }
  uint64_t max_row_id() const { return max_row_id_; }
  uint16_t dim() const { return dim_; }
  uint8_t metric() const { return metric_; }
  size_t size() const { return external_row_ids_.size(); }

 private:
  orvex::OrvexIndex index_;
  std::vector<uint64_t> external_row_ids_;
  uint64_t max_row_id_ = 0;
  uint16_t dim_ = 0;
  uint8_t metric_ = 0;
};

// The positions of a sequence's row ids, asked for in ascending row-id
// order (a walk of a table's rows by key): one pass over the ids sorted
// once, where a hash map's look-ups would miss the cache at every row of a
// large index.
class AscendingRowIdPositions {
 public:
  explicit AscendingRowIdPositions(std::span<const uint64_t> row_ids);
  // The last position of `row_id` in the sequence, none when it is not
  // there. Each call asks for a larger id than the call before.
  std::optional<uint32_t> next(uint64_t row_id);

 private:
  std::vector<std::pair<uint64_t, uint32_t>> sorted_;  // (row id, position), by row id then position
  size_t at_ = 0;
};

}  // namespace dz::vector

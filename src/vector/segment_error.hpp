// Errors of the segment codec and of assembling an index from a segment.
#pragma once

#include <cstdint>
#include <string>

#include "vector/orvex/error.hpp"

namespace dz::vector {

struct AnnSegmentError {
  enum class Kind : uint8_t {
    Orvex,
    Truncated,
    SectionTagMismatch,
    SectionChecksum,
    MetricTag,
    RehydratedLength,
    RehydrationFilled,
    Internal,
    CountExceedsPayload,
    ValueOutOfRange,
    AllocationFailed,
    TrailingData,
    DuplicateExternalRowId,
    SnapshotMaxMismatch,
  };
  Kind kind;
  orvex::OrvexError orvex{};
  const char* where = "";  // static text: a section name, a buffer, an internal rule
  uint64_t a = 0;          // first number of the message, in message order
  uint64_t b = 0;

  std::string display() const;
};

struct AnnSegmentFailure {
  enum class Kind : uint8_t { Segment, Interrupted, OutOfMemory };
  Kind kind;
  AnnSegmentError segment{AnnSegmentError::Kind::Internal};
  const char* where = "";  // OutOfMemory: the buffer whose allocation failed

  static AnnSegmentFailure of(AnnSegmentError e) { return {Kind::Segment, std::move(e)}; }
  static AnnSegmentFailure orvex(orvex::OrvexError e) {
    return of({AnnSegmentError::Kind::Orvex, std::move(e)});
  }
  static AnnSegmentFailure interrupted() { return {Kind::Interrupted}; }
  static AnnSegmentFailure out_of_memory(const char* where) { return {Kind::OutOfMemory, {}, where}; }

  // The segment error's text, "interrupted" or "segment allocation failed in {}".
  std::string display() const;
};

}  // namespace dz::vector

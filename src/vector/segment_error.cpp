#include "vector/segment_error.hpp"

namespace dz::vector {

std::string AnnSegmentError::display() const {
  using std::to_string;
  const std::string w = where;
  switch (kind) {
    case Kind::Orvex: return "ORVEX rejected the decoded segment: " + orvex.display();
    case Kind::Truncated: return "segment truncated in " + w;
    case Kind::SectionTagMismatch: return "segment section tag mismatch: expected " + to_string(a) + ", got " + to_string(b);
    case Kind::SectionChecksum: return "segment section " + w + " failed its BLAKE3 check (corrupt)";
    case Kind::MetricTag: return "segment metric tag " + to_string(a) + " unknown";
    case Kind::RehydratedLength: return "rehydrated vectors length " + to_string(a) + " != n*dim " + to_string(b);
    case Kind::RehydrationFilled: return "rehydration filled " + to_string(a) + " of " + to_string(b) + " vector slots";
    case Kind::Internal: return "segment internal inconsistency: " + w;
    case Kind::CountExceedsPayload: return "segment count in " + w + " exceeds the available payload";
    case Kind::ValueOutOfRange: return "segment value in " + w + " exceeds its supported range";
    case Kind::AllocationFailed: return "segment allocation failed in " + w;
    case Kind::TrailingData: return "segment has trailing data in " + w;
    case Kind::DuplicateExternalRowId: return "segment contains duplicate external row id " + to_string(a);
    case Kind::SnapshotMaxMismatch:
      return "segment snapshot max " + to_string(a) + " does not match maximum row id " + to_string(b);
  }
  return {};
}

std::string AnnSegmentFailure::display() const {
  switch (kind) {
    case Kind::Segment: return segment.display();
    case Kind::Interrupted: return "interrupted";
    case Kind::OutOfMemory: return std::string("segment allocation failed in ") + where;
  }
  return {};
}

}  // namespace dz::vector

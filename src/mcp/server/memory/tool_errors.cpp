#include "mcp/server/memory/tool_errors.hpp"

#include "json/nul_refusal.hpp"
#include "mem/atoms/reserved_kinds.hpp"

namespace dz::mcp::memory {

namespace {

// The engine refuses edge evidence in encrypted regions (edges are stored
// unsealed) with a plain message; it is the client's request that is at
// fault, so it is answered like the other refusals the client can act on.
constexpr std::string_view kEdgeEvidenceRefusal = "edge evidence is not accepted in encrypted region ";

// A plaintext region's JSONB columns hold 64-bit integers and finite
// doubles and no U+0000; the engine refuses a payload or evidence number
// beyond them, or a string holding the NUL character, before anything is
// written. The document is the client's, so this is an argument refusal
// like the decoder's.
constexpr std::string_view kUnsupportedNumber = "unsupported number: ";

bool unstorable_document(const mem::MemoryError& error) {
  return error.is(mem::MemoryErrorKind::InvalidData) &&
         (error.text().starts_with(kUnsupportedNumber) || error.text() == json::kNulRefusal);
}

// The kinds the agent runtime keeps its records under are refused to a
// client's writes: the client asked for a kind it may not write.
bool reserved_kind(const mem::MemoryError& error) {
  return error.is(mem::MemoryErrorKind::InvalidData) && error.text().ends_with(mem::kReservedKindRefusal);
}

bool client_actionable(const mem::MemoryError& error) {
  using Kind = mem::MemoryErrorKind;
  switch (error.kind()) {
    case Kind::RegionForgotten:
    case Kind::RegionNotFound:
    case Kind::RegionNotAttached:
    case Kind::LinkCycle:
    case Kind::AtomNotLive:
    case Kind::AtomNotMutable:
    case Kind::IdempotencyConflict:
    case Kind::DimMismatch:
    case Kind::MetricMismatch:
    case Kind::ModelMismatch:
    case Kind::ReadLimitExceeded:
    case Kind::WorkLimitExceeded:
      return true;
    case Kind::Storage: {
      const storage::StorageError* storage = error.storage_error();
      return storage != nullptr && (storage->is(storage::StorageErrorKind::Interrupted) ||
                                    storage->is(storage::StorageErrorKind::RegionInUse) ||
                                    storage->is(storage::StorageErrorKind::AtomInUse));
    }
    case Kind::InvalidData:
      // A tampered atom names itself: the client can verify or forget it.
      return error.is_atom_tampered() || error.text().starts_with(kEdgeEvidenceRefusal);
    default:
      return false;
  }
}

}  // namespace

McpToolError tool_error_from_memory_error(mem::MemoryError error) {
  if (unstorable_document(error) || reserved_kind(error)) return McpToolError{McpToolErrorKind::InvalidArguments, error.display()};
  if (!client_actionable(error)) return McpToolError{McpToolErrorKind::Internal, error.display()};
  if (error.is(mem::MemoryErrorKind::Storage))
    return McpToolError{McpToolErrorKind::OperationFailed, error.storage_error()->display()};
  return McpToolError{McpToolErrorKind::OperationFailed, error.display()};
}

}  // namespace dz::mcp::memory

// Reading audit entries back from a generation file.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "core/audit/chain_mac.hpp"
#include "core/file_ops.hpp"
#include "storage/error.hpp"

namespace dz::core::audit {

// Positional reads through a window buffer, so that walking many small
// entries does not cost a system call per field.
class AuditFileReader {
 public:
  explicit AuditFileReader(const FileDesc& file) : file_(file) {}
  // Fills `out` from the offset; fewer bytes only at the end of the file.
  IoResult<size_t> read_at(uint64_t offset, std::span<uint8_t> out);

 private:
  static constexpr size_t kWindow = 64 * 1024;
  const FileDesc& file_;
  std::vector<uint8_t> window_;
  uint64_t window_start_ = 0;
};

struct AuditEntry {
  uint64_t time_ns = 0;
  uint64_t sequence = 0;
  uint16_t event_type = 0;
  ChainValue tag{};
  // From the length field through the detail: what the tag covers.
  std::vector<uint8_t> covered;
  // Just past the entry.
  uint64_t next_offset = 0;

  std::span<const uint8_t> detail() const { return std::span<const uint8_t>(covered).subspan(24); }

  // The entry at `offset`, or nothing when the bytes there are not a whole
  // well-formed entry (a torn tail or damage; the caller decides which).
  static Result<std::optional<AuditEntry>, storage::StorageError> parse(AuditFileReader& reader, uint64_t offset,
                                                                         uint64_t end);
};

// Offset of the first entry magic at or after `from` that lies wholly before
// `end`, or nothing.
Result<std::optional<uint64_t>, storage::StorageError> find_entry_magic(AuditFileReader& reader, uint64_t from,
                                                                        uint64_t end);

}  // namespace dz::core::audit

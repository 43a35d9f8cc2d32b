// Small value types shared by the manager, snapshots and the write
// transaction.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "storage/error.hpp"
#include "storage/page_id.hpp"

namespace dz::txn {

using storage::PageId;
using storage::StorageError;
using storage::StorageErrorKind;
using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

enum class SyncMode : uint8_t { Full = 0, Normal = 1, Off = 2 };

// A named table as a catalog descriptor or a resolution describes it.
struct TableDescriptor {
  uint64_t entry_count = 0;
  PageId root_page = 0;
  uint16_t depth = 0;
  uint16_t second_field = 0;
  bool operator==(const TableDescriptor&) const = default;
};

struct NamedTableInfo {
  std::string name;
  uint64_t entry_count = 0;
  PageId root_page = 0;
  uint16_t depth = 0;
  uint16_t second_field = 0;
};

// A statement's limit on materialised value bytes, shared by its snapshots.
struct ReadBudget {
  std::atomic<uint64_t> remaining{0};
  uint64_t per_value_limit = 0;
};

// Charges `length` bytes before a value is copied; never refunded.
Result<void, StorageError> charge_budget(ReadBudget* budget, uint64_t length);

inline std::span<const uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view as_text(std::span<const uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// A name as error texts show it: invalid UTF-8 replaced by U+FFFD.
std::string display_name(std::string_view name);

}  // namespace dz::txn

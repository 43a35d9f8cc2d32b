// The records that list messages carry: a table of the sender, one page of a
// table's tree with its digest, one key and value of a leaf.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace dz::sync {

using Digest28 = std::array<uint8_t, 28>;

inline constexpr uint32_t kNoRootPage = 0xFFFFFFFF;
inline constexpr size_t kMaxTableNameSize = 2048;
inline constexpr size_t kMaxDigestChildren = 1013;

struct TableInfo {
  std::string name;  // raw bytes, not necessarily UTF-8
  uint32_t root_page = kNoRootPage;
  Digest28 root_digest{};
  bool operator==(const TableInfo&) const = default;
};

struct PageDigest {
  uint32_t page = 0;
  uint16_t page_type = 0;  // 1 branch, 2 leaf, 3 overflow, 4 pending-free
  Digest28 digest{};
  std::vector<uint32_t> children;
  bool operator==(const PageDigest&) const = default;
};

// value_type: 0 inline, 1 read from an overflow chain (carried in full),
// 2 deleted key with an empty value.
struct DiffEntry {
  std::vector<uint8_t> key;
  std::vector<uint8_t> value;
  uint8_t value_type = 0;
  bool operator==(const DiffEntry&) const = default;
};

}  // namespace dz::sync

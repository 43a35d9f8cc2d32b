// Name-to-position map of a row source's columns, with their collations.
// Keys are the names folded to ASCII lower case; a column named "t.x" is
// also reachable by its short name "x". Lookups expect folded names.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct ColumnSpec;

// A copy with A-Z mapped to a-z; every other byte unchanged.
std::string str_to_ascii_lowercase(std::string_view s);
std::string str_to_ascii_uppercase(std::string_view s);

class ColumnMap {
 public:
  struct Column {
    std::string name;
    Collation collation = Collation::Binary;
  };

  ColumnMap() = default;
  explicit ColumnMap(std::span<const Column> columns);
  explicit ColumnMap(std::span<const ColumnSpec> columns);

  Result<size_t, SqlError> resolve(std::string_view name) const;
  Result<size_t, SqlError> resolve_qualified(std::string_view table, std::string_view column) const;

  // One byte per column: 0 BINARY, 1 NOCASE, 2 RTRIM, 3 interval length.
  const std::vector<uint8_t>& collations() const { return collations_; }
  bool has_collated_column() const { return has_collated_column_; }

 private:
  struct Entry {
    size_t index = 0;
    bool ambiguous = false;
  };
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map = std::unordered_map<std::string, Entry, Hash, std::equal_to<>>;

  // Small maps (the common case) are scanned; larger ones hashed.
  struct Keys {
    std::vector<std::pair<std::string, Entry>> flat;
    Map hashed;
    const Entry* find(std::string_view key) const;
    void insert(std::string_view key, size_t index);
  };
  static constexpr size_t kFlatLimit = 16;

  void add(std::string_view name, Collation collation);

  Keys full_;
  Keys short_;
  std::vector<uint8_t> collations_;
  bool has_collated_column_ = false;
};

}  // namespace dz::sql

// The per-connection cache of parsed statements: 64 entries, least recently
// used evicted first, keyed by the exact SQL text. Parsed statements are
// shared, so a statement being run outlives its entry's eviction.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/lru_map.hpp"
#include "sql/compiled/compiled_statement.hpp"
#include "sql/parser/statement.hpp"

namespace dz::sql {

inline constexpr size_t kStatementCacheCapacity = 64;

// Whether a normalised literal INSERT may run with its extracted values as
// parameters; decided once per entry and schema generation.
enum class LiteralParams : uint8_t { Undecided, Usable, Blocked };

struct CachedStatement {
  std::shared_ptr<const Statement> statement;
  uint64_t generation = 0;   // the schema generation it was prepared for
  uint64_t param_count = 0;  // highest placeholder number
  LiteralParams literal_params = LiteralParams::Undecided;
  std::shared_ptr<CompiledStatement> compiled;  // built for `generation`
};

class StatementCache {
 public:
  StatementCache() : entries_(kStatementCacheCapacity) {}

  // The entry under the exact text, made the most recently used.
  CachedStatement* get(std::string_view sql) { return entries_.get(sql); }
  // Stores the entry (evicting the least recently used one when full);
  // returns the value it replaced under the same text.
  std::optional<CachedStatement> put(std::string sql, CachedStatement entry) {
    return entries_.put(std::move(sql), std::move(entry));
  }
  bool contains(std::string_view sql) const { return entries_.contains(sql); }
  size_t size() const { return entries_.size(); }

 private:
  LruMap<CachedStatement> entries_;
};

}  // namespace dz::sql

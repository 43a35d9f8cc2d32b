// The key-order choice of a compiled scan whose statement has an ORDER BY,
// kept per shape of the path a run reads: the path's kind, its index and
// how many key columns it fixes are all of a path that the choice depends
// on (the rest of the statement is fixed), so runs whose paths agree on
// them share one choice instead of working it out again.
#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sql/access/key_order.hpp"

namespace dz::sql {

class KeyOrderChoices {
 public:
  // What `plan_key_order(stmt, table, path)` answers. `stmt` and `table`
  // are the same on every call.
  std::optional<KeyOrderRead> choose(const SelectStmt& stmt, const TableSchema& table, const AccessPath& path);

 private:
  struct Shape {
    size_t kind = 0;
    std::string index;
    size_t fixed = 0;
    bool operator==(const Shape&) const = default;
  };
  struct Choice {
    Shape shape;
    std::optional<KeyOrderRead> order;
  };

  std::mutex mu_;
  std::vector<Choice> choices_;  // a few, the first shapes met
};

}  // namespace dz::sql

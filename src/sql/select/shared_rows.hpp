// Named, materialized results shared by one statement's executors: the WITH
// items of a query and the sources that the dispatcher materializes itself
// (views, system tables, derived tables, table functions). A result is
// immutable once shared; maps hold counted references, so copying a map
// never copies rows.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/types/collation.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

struct SharedRows {
  std::vector<std::string> columns;    // after column aliases
  std::vector<Row> rows;               // in the order produced
  std::vector<Collation> collations;   // one per column (may be shorter)
};
using SharedRowsRef = std::shared_ptr<const SharedRows>;

SharedRowsRef make_shared_rows(std::vector<std::string> columns, std::vector<Row> rows,
                               std::vector<Collation> collations);

// Name -> shared result. Keys compare byte for byte; callers fold looked-up
// names to ASCII lower case first.
class CteMap {
 public:
  using Map = absl::flat_hash_map<std::string, SharedRowsRef>;

  SharedRowsRef get(std::string_view name) const;
  // Returns the reference it replaced, if any.
  SharedRowsRef insert(std::string name, SharedRowsRef rows);
  SharedRowsRef erase(std::string_view name);
  bool empty() const { return map_.empty(); }
  size_t size() const { return map_.size(); }
  // Whether some key equals `name` under ASCII case folding.
  bool contains_ignore_case(std::string_view name) const;

  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

 private:
  Map map_;
};

// Copies of the rows; the flag is polled before rows 0, 256, 512, ... and
// once after the last row.
Result<std::vector<Row>, SqlError> clone_rows_cancellable(std::span<const Row> rows, const CancelFlag* cancel);

inline bool cancel_tripped(const CancelFlag* cancel) { return cancel != nullptr && cancel->is_cancelled(); }
inline Result<void, SqlError> check_cancel(const CancelFlag* cancel) {
  if (cancel_tripped(cancel)) return fail(SqlError::interrupted());
  return {};
}

// Tests the flag before the first step and before every 256th after it.
struct StepPoll {
  const CancelFlag* cancel;
  size_t steps = 0;
  Result<void, SqlError> step() {
    if (steps++ % CancelPoll::kInterval == 0) return check_cancel(cancel);
    return {};
  }
};

}  // namespace dz::sql

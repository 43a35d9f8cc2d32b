// The rows an index scan names, fetched in stretches on the pool. A large
// scan without a limit (a region's rows by its index, say) spends its time
// after the read-ahead on the point reads themselves: each descent, the row
// read off its leaf and its decoding. Stretches of its row keys are read
// and decoded as pool tasks over the snapshot's page cache, each into rows
// of its own, then joined in the keys' order; what they charged is taken
// from the read budget once every stretch succeeded and the budget covers
// it. Otherwise nothing is kept and the one-by-one reads answer, with their
// own rows, errors and charges.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class EntryQualifier;
struct ScanCall;

// Fewer row keys than this are read one by one: a stretch per pool thread
// would hold too few rows to pay for the hand-over.
inline constexpr size_t kIndexRowsInRunsMin = 1024;

// What a scan does with one row it read, given the qualifier of the task
// reading it: adds the row it yields to `rows`, or counts it in `rejected`.
using TakeIndexRow = std::function<Result<void, SqlError>(const EntryQualifier& qualify, std::span<const uint8_t> key,
                                                          std::span<const uint8_t> value, std::vector<Row>& rows,
                                                          uint64_t& rejected)>;

// The rows `take` yields for the rows stored at `row_keys`, in that order,
// absent keys passed over; none when the road does not apply (too few keys,
// a snapshot with writes of its own, inside a pool task, a pool of one
// thread, switched off) or did not succeed, nothing charged or counted then.
// Requires: `take` reads nothing but its arguments (it runs on pool threads).
std::optional<std::vector<Row>> index_rows_in_runs(const ScanCall& call, std::span<const std::vector<uint8_t>> row_keys,
                                                   const TakeIndexRow& take);

// Scans whose rows this road read, process-wide, for tests.
uint64_t index_rows_read_in_runs();

}  // namespace dz::sql

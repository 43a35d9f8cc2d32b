// Index nested-loop reads for joins: when a join's inner table can be
// reached by an INTEGER key on one of the ON equalities (its one INTEGER
// primary key, the leading column of its primary key, or the leading
// column of an index), or without such an equality by a value computed
// from the left row (`u.id = t.id + 1`), and the left side carries few
// distinct key values, only the inner rows holding those values are read,
// by key, instead of the whole table. The rows come in table order, so joining the
// left rows with them gives the rows, and the order, of joining with the
// whole table: every row that could pair is there, in the same order.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/exec/execution_result.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/table_schema.hpp"
#include "sql/select/join_execution.hpp"
#include "sql/types/sql_error.hpp"
#include "txn/read_txn.hpp"
#include "txn/write_txn.hpp"

namespace dz::sql {

class RowTemplate;

// A probe reads the inner table's rows of one key value; reading the whole
// table is chosen unless it holds at least this many rows per distinct key.
inline constexpr uint64_t kRowsPerProbedKey = 8;

struct JoinProbe {
  enum class Road : uint8_t {
    PrimaryKey,  // the one INTEGER primary-key column: point lookups
    KeyPrefix,   // the leading primary-key column: one key-prefix stretch per value
    Index,       // the leading column of an index: entries, then rows sorted into key order
  };
  Road road = Road::PrimaryKey;
  size_t left_at = 0;  // the left value's position in the combined row
  size_t column = 0;   // the inner column the values key on
  std::string index_name;  // the index of the Index road
};

// The probe road of one join, when there is one: an INNER or LEFT join
// whose ON equalities tie a left value to an INTEGER column of `inner` that
// leads its primary key or (for a table with one INTEGER primary key) an
// index. RIGHT and FULL joins need every inner row.
std::optional<JoinProbe> plan_join_probe(const TableSchema& inner, JoinType type, const JoinKeyPlan& keys);

// The probe road of one join by a computed key (`u.id = t.id + 1`), when it
// has no column key: `key` indexes the plan's computed keys. The values
// probed for are those the key computes from the left rows.
struct ComputedJoinProbe {
  JoinProbe probe;  // its `left_at` unused
  size_t key = 0;
};
std::optional<ComputedJoinProbe> plan_computed_join_probe(const TableSchema& inner, JoinType type,
                                                          const JoinKeyPlan& keys);

// How EXPLAIN names the road: "USING PRIMARY KEY (id = e.src_id)", with the
// left value's combined column name, or the key's expression
// ("USING PRIMARY KEY (id = t.id + 1)").
std::string join_probe_phrase(const JoinProbe& probe, const TableSchema& inner, std::span<const ColumnDef> combined);
std::string computed_join_probe_phrase(const ComputedJoinProbe& probe, const JoinKeyPlan& keys,
                                       const TableSchema& inner, std::span<const ColumnDef> combined);

// The distinct INTEGER values at `at` of the left rows, ascending; NULLs
// pair with nothing and are left out. None when a value of another kind
// could equal an inner key under `=` without being an integer.
Result<std::optional<std::vector<int64_t>>, SqlError> left_probe_keys(std::span<const Row> left, size_t at,
                                                                     CancelPoll& poll);

// The same for the computed key `key` of `values` (computed_left_key_values:
// `key_count` values per left row).
Result<std::optional<std::vector<int64_t>>, SqlError> computed_probe_keys(std::span<const Value> values,
                                                                         size_t key_count, size_t key,
                                                                         CancelPoll& poll);

// The rows of `inner` whose probe column holds one of `keys` (ascending,
// distinct), read through `read` (the columns the statement names) and
// returned in the table's key order. `own`: conditions that cannot fail
// and read only `inner`'s columns, which the join tests on its pairs
// anyway; on the index road their bounds on the primary key start and end
// each key's walk over the entries, so a row they would drop is not read.
// `whole`: the inner table's row template, when the caller keeps one (whole
// rows, or at least the columns `read` names and the primary key).
Result<std::vector<Row>, SqlError> read_probed_rows(txn::ReadTxn& snapshot, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel,
                                                    const Expr* own = nullptr, const RowTemplate* whole = nullptr);
Result<std::vector<Row>, SqlError> read_probed_rows(txn::WriteTxn& txn, const TableSchema& inner,
                                                    const SelectStmt& read, const JoinProbe& probe,
                                                    std::span<const int64_t> keys, const CancelFlag* cancel,
                                                    const Expr* own = nullptr, const RowTemplate* whole = nullptr);

}  // namespace dz::sql

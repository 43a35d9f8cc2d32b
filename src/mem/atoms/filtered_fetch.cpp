#include "mem/atoms/filtered_fetch.hpp"

#include <algorithm>
#include <limits>
#include <string>

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/sealed/payload_containment.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kPageRows = 4096;
constexpr int64_t kI64Max = std::numeric_limits<int64_t>::max();
constexpr std::string_view kPlainSelect =
    "SELECT id, kind, payload, text_content, score, confidence, immutable, created_at, expires_at FROM ";

// Appends a clause whose "{}" is the next parameter number.
void add_clause(std::string& suffix, std::vector<sql::Value>& params, std::string_view clause, sql::Value value) {
  params.push_back(std::move(value));
  const std::string n = std::to_string(params.size());
  const size_t at = clause.find("{}");
  suffix.append(clause.substr(0, at));
  suffix += n;
  suffix.append(clause.substr(at + 2));
}

// The optional clauses of a plaintext fetch, each numbered in this order.
constexpr uint8_t kKindClause = 1;
constexpr uint8_t kPayloadClause = 2;
constexpr uint8_t kAfterIdClause = 4;
constexpr uint8_t kCreatedFromClause = 8;
constexpr uint8_t kCreatedBeforeClause = 16;

// A plaintext fetch's statement: its text and where its ORDER BY starts
// (the expiry clause goes there when it is needed).
struct PlainStatement {
  std::string table;
  uint8_t clauses = 0;
  bool newest = false;
  uint64_t limit = 0;
  std::string text;
  size_t head_size = 0;
};

// The statement for a fetch of this shape. Its text depends on the shape
// alone, and fetches of one shape come in runs (the newest audit record
// read after every write), so the last one made on the thread is kept. A
// caller may hold it across its statements: the SQL layer calls nothing of
// this one, so no other fetch replaces it meanwhile.
const PlainStatement& plain_statement(std::string_view atom_table, uint8_t clauses, bool newest, uint64_t limit) {
  thread_local PlainStatement last;
  if (!last.text.empty() && last.table == atom_table && last.clauses == clauses && last.newest == newest &&
      last.limit == limit) {
    return last;
  }
  static constexpr std::pair<uint8_t, std::string_view> kClauses[] = {
      {kKindClause, " AND kind = $"},
      {kPayloadClause, " AND payload @> CAST($"},
      {kAfterIdClause, " AND id > $"},
      {kCreatedFromClause, " AND created_at >= $"},
      {kCreatedBeforeClause, " AND created_at < $"},
  };
  std::string text;
  text.reserve(kPlainSelect.size() + atom_table.size() + 160);
  text.append(kPlainSelect).append(atom_table).append(" WHERE region_id = $1");
  size_t number = 1;
  for (const auto& [bit, clause] : kClauses) {
    if ((clauses & bit) == 0) continue;
    text.append(clause).append(std::to_string(++number));
    if (bit == kPayloadClause) text.append(" AS JSONB)");
  }
  const size_t head_size = text.size();
  text.append(newest ? " ORDER BY id DESC LIMIT " : " ORDER BY id ASC LIMIT ");
  text.append(std::to_string(limit));
  last = PlainStatement{std::string(atom_table), clauses, newest, limit, std::move(text), head_size};
  return last;
}

// The hits of a plaintext statement's rows, oldest first.
Result<std::vector<AtomHit>, MemoryError> plain_hits(const sql::QueryResult& rows, bool newest,
                                                     const CancelFlag& cancel) {
  std::vector<AtomHit> hits;
  hits.reserve(rows.rows.size());
  for (const auto& row : rows.rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    hits.push_back(DZ_TRY(AtomHit::from_plain_row(row)));
  }
  if (newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

}  // namespace

Result<sql::QueryResult, MemoryError> fetch_plain_atom_rows(sql::Connection& conn, int64_t region_id,
                                                            std::string_view atom_table, const FetchOptions& options) {
  std::vector<sql::Value> params{sql::Value::integer(region_id)};
  uint8_t clauses = 0;
  if (options.kind) {
    params.push_back(sql::Value::text(*options.kind));
    clauses |= kKindClause;
  }
  if (options.payload_filter) {
    auto filter = compact_json(*options.payload_filter);
    if (!filter) return fail(MemoryError::invalid_data("payload_filter not serializable: " + filter.error().display()));
    params.push_back(sql::Value::text(*filter));
    clauses |= kPayloadClause;
  }
  if (options.after_id) {
    params.push_back(sql::Value::integer(*options.after_id));
    clauses |= kAfterIdClause;
  }
  if (options.created_from) {
    params.push_back(sql::Value::timestamp(*options.created_from));
    clauses |= kCreatedFromClause;
  }
  if (options.created_before) {
    params.push_back(sql::Value::timestamp(*options.created_before));
    clauses |= kCreatedBeforeClause;
  }
  const int64_t now = unix_now_micros();
  // LIMIT is a signed 64-bit number in SQL: larger limits mean "all".
  const uint64_t limit = std::min<uint64_t>(options.limit, kI64Max);
  const PlainStatement& plain = plain_statement(atom_table, clauses, options.newest, limit);
  const std::string& statement = plain.text;
  const size_t head_size = plain.head_size;
  // The expiry clause costs a statement more than the rows it tests (its
  // stored-bytes filter is built per run), so the statement runs without
  // it first: when every row it returns is live, they are the answer. An
  // expired one means the answer may lie past the limit, and the statement
  // with the clause gives it. Under a SQL read budget only that statement
  // runs, so that its reads are charged as they always were.
  if (!sql::innermost_read_budget()) {
    sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
    const bool all_live = std::all_of(rows.rows.begin(), rows.rows.end(), [&](const sql::Row& row) {
      return row.size() > kPlainFieldCells.expires_at && stored_expiry_live(row[kPlainFieldCells.expires_at], now);
    });
    if (all_live) return rows;
  }
  std::string with_expiry = statement.substr(0, head_size);
  add_clause(with_expiry, params, " AND (expires_at IS NULL OR expires_at > ${})", sql::Value::timestamp(now));
  with_expiry.append(statement, head_size);
  return DZ_TRY(query(conn, with_expiry, params));
}

Result<std::vector<AtomHit>, MemoryError> fetch_plain_atoms(sql::Connection& conn, int64_t region_id,
                                                            std::string_view atom_table, const FetchOptions& options,
                                                            const CancelFlag& cancel) {
  const sql::QueryResult rows = DZ_TRY(fetch_plain_atom_rows(conn, region_id, atom_table, options));
  return plain_hits(rows, options.newest, cancel);
}

Result<std::vector<AtomHit>, MemoryError> fetch_sealed_atoms(core::DatabaseHandle& db, sql::Connection& conn,
                                                             int64_t region_id, std::string_view atom_table,
                                                             const storage::Key32& atom_wrap_key,
                                                             const FetchOptions& options, const CancelFlag& cancel) {
  std::vector<sql::Value> base{sql::Value::integer(region_id)};
  std::string suffix;
  if (options.kind) add_clause(suffix, base, " AND kind = ${}", sql::Value::text(*options.kind));
  if (options.created_from) {
    add_clause(suffix, base, " AND created_at >= ${}", sql::Value::timestamp(*options.created_from));
  }
  if (options.created_before) {
    add_clause(suffix, base, " AND created_at < ${}", sql::Value::timestamp(*options.created_before));
  }
  add_clause(suffix, base, " AND (expires_at IS NULL OR expires_at > ${})", sql::Value::timestamp(unix_now_micros()));
  if (options.newest && options.after_id) {
    add_clause(suffix, base, " AND id > ${}", sql::Value::integer(*options.after_id));
  }
  const size_t n = base.size();
  const std::string statement =
      "SELECT id, kind, sealed, score, confidence, immutable, created_at, expires_at, key_slot, key_gen FROM " +
      std::string(atom_table) + " WHERE region_id = $1" + suffix + " AND id " + (options.newest ? "<" : ">") + " $" +
      std::to_string(n + 1) + " ORDER BY id " + (options.newest ? "DESC" : "ASC") + " LIMIT $" + std::to_string(n + 2);
  int64_t cursor = options.newest ? kI64Max
                                  : (options.after_id ? *options.after_id : std::numeric_limits<int64_t>::min());

  std::vector<AtomHit> hits;
  auto drop_hits = [&] {
    for (auto& h : hits) scrub_hit(h);
  };
  auto collect = [&]() -> Result<void, MemoryError> {
    for (;;) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const uint64_t missing = options.limit - hits.size();
      const uint64_t page = (options.payload_filter || options.newest) ? kPageRows : std::min(missing, kPageRows);
      std::vector<sql::Value> params = base;
      params.push_back(sql::Value::integer(cursor));
      params.push_back(sql::Value::integer(static_cast<int64_t>(page)));
      sql::QueryResult rows = DZ_TRY(query(conn, statement, params));
      if (rows.rows.empty()) return {};
      std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows.rows, 8, 9));
      for (size_t i = 0; i < rows.rows.size(); ++i) {
        const sql::Row& row = rows.rows[i];
        if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
        const int64_t id = DZ_TRY(value_as_i64(row[0]));
        cursor = id;
        if (!keys[i].live) continue;
        auto blob = DZ_TRY(value_as_blob(row[2]));
        SealedContent opened = DZ_TRY(open_sealed_atom(atom_wrap_key, keys[i].wrapped_key, id, blob));
        if (options.payload_filter && !json_contains(opened.payload, *options.payload_filter)) continue;
        std::string kind = DZ_TRY(value_as_text(row[1]));
        DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, kind.size(), opened.text.size(), opened.payload));
        StoredAtomFields fields = DZ_TRY(decode_stored_fields(row, kSealedFieldCells));
        hits.push_back(make_hit(id, std::move(kind), std::move(opened.text), std::move(opened.payload), fields));
        if (hits.size() >= options.limit) return {};
      }
      if (rows.rows.size() < page) return {};
    }
  };
  if (auto done = collect(); !done) {
    drop_hits();
    return fail(std::move(done).error());
  }
  if (options.newest) std::reverse(hits.begin(), hits.end());
  return hits;
}

Result<void, MemoryError> charge_returned_hits(std::vector<AtomHit>& hits) {
  for (const auto& hit : hits) {
    auto charged = read_limit_charge_payload(ReadLimitKind::ReturnedItems, hit.kind.size(), hit.text.size(), hit.payload);
    if (!charged) {
      for (auto& h : hits) scrub_hit(h);
      hits.clear();
      return charged;
    }
  }
  return {};
}

}  // namespace dz::mem

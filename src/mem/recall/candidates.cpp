#include "mem/recall/candidates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>

#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/supersedes_edges.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "sql/access/ann/ann_topk_columns.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kMinPoolSize = 4096;

// Up to this highest atom id a region's keyword counts are kept by id (its
// texts read at most once per change of the atom table).
constexpr int64_t kTextsByIdMaxAtomId = 4 * kMinPoolSize;

std::string_view distance_operator(EmbeddingMetric metric) {
  switch (metric) {
    case EmbeddingMetric::Cosine: return "<=>";
    case EmbeddingMetric::L2: return "<->";
    case EmbeddingMetric::Inner: return "<#>";
  }
  return "<=>";
}

std::string placeholder(size_t n) { return "$" + std::to_string(n); }

constexpr std::string_view kEdgeTable = "memory_edges";

// A REAL must round to a finite f32; NULL is "no value" for the distance.
Result<std::optional<float>, MemoryError> stored_distance_from_value(const sql::Value& v) {
  if (v.is(sql::ValueKind::Null)) return std::optional<float>();
  return std::optional<float>(DZ_TRY(stored_f32_from_value(v)));
}

}  // namespace

uint64_t recall_pool_size(uint64_t k) {
  const uint64_t four_k = k > std::numeric_limits<uint64_t>::max() / 4 ? std::numeric_limits<uint64_t>::max() : k * 4;
  return std::max(kMinPoolSize, four_k);
}

Result<CandidateStatement, MemoryError> build_candidate_statement(const RegionHandle& region,
                                                                  const RecallQuery& query,
                                                                  std::span<const float> query_vector, int64_t now) {
  CandidateStatement st;
  st.params.push_back(sql::Value::vector(query_vector));
  st.params.push_back(sql::Value::integer(region.region_id));
  const std::string_view op = distance_operator(region.metric);
  // An atom without a distance to the query (under cosine, a zero
  // embedding or a zero query) is no candidate; the SQL engine would rank
  // such rows first.
  std::string where = "region_id = $2 AND embedding " + std::string(op) + " $1 IS NOT NULL";
  if (!query.kinds.empty()) {
    where += " AND kind IN (";
    for (size_t i = 0; i < query.kinds.size(); ++i) {
      st.params.push_back(sql::Value::text(query.kinds[i]));
      if (i > 0) where += ", ";
      where += placeholder(st.params.size());
    }
    where += ")";
  }
  if (query.payload_filter) {
    auto text = compact_json(*query.payload_filter);
    if (!text) return fail(MemoryError::invalid_data("payload_filter not serializable: " + text.error().display()));
    st.params.push_back(sql::Value::text(*text));
    where += " AND payload @> CAST(" + placeholder(st.params.size()) + " AS JSONB)";
  }
  st.params.push_back(sql::Value::timestamp(now));
  const std::string now_param = placeholder(st.params.size());
  where += " AND (expires_at IS NULL OR expires_at > " + now_param + ")";
  // A pool beyond the largest SQL integer is every atom anyway.
  const uint64_t pool = std::min<uint64_t>(recall_pool_size(query.k), std::numeric_limits<int64_t>::max());
  // Every item a column or the ORDER BY distance, the SQL engine moves each
  // row's cells into the result instead of evaluating the items per row
  // (the keyword score starts at zero in the candidate, not in the row).
  // A text to score is read with the pool while a SQL read budget is open
  // (reading texts by id would charge it for more reads than the pool's),
  // and in a region too large to read all its texts after each change.
  const bool small_region = region.max_atom_id && region.max_atom_id->load() <= kTextsByIdMaxAtomId;
  st.narrow_has_text = query.text.has_value() && (sql::innermost_read_budget() != nullptr || !small_region);
  auto statement = [&](std::string_view conditions, bool narrow) {
    std::string sql = narrow ? "SELECT id, score, created_at, embedding "
                             : "SELECT id, kind, payload, text_content, score, confidence, created_at, expires_at, embedding ";
    sql += op;
    sql += narrow ? (st.narrow_has_text ? " $1, text_content" : " $1") : " $1, immutable";
    sql += " FROM " + region.atom_table + " WHERE ";
    sql += conditions;
    sql += " ORDER BY embedding ";
    sql += op;
    sql += " $1 LIMIT " + std::to_string(pool);
    return sql;
  };
  if (!query.include_superseded) {
    st.sql_without_superseded_check = statement(where, false);
    st.narrow_sql_without_superseded_check = statement(where, true);
    const std::string& t = region.atom_table;
    where += " AND id NOT IN (SELECT e.dst_id FROM memory_edges e JOIN " + t + " src ON src.id = e.src_id JOIN " + t +
             " dst ON dst.id = e.dst_id WHERE e.kind = 'supersedes' AND src.region_id = $2 AND dst.region_id = $2 AND "
             "(src.expires_at IS NULL OR src.expires_at > " + now_param + ") AND (dst.expires_at IS NULL OR "
             "dst.expires_at > " + now_param + "))";
  }
  st.sql = statement(where, false);
  st.narrow_sql = statement(where, true);
  return st;
}

Result<OpenedAtom, MemoryError> recall_row_from_values(std::span<const sql::Value> row) {
  if (row.size() < 10) return fail(MemoryError::invalid_data("unexpected recall row shape"));
  OpenedAtom c;
  c.id = DZ_TRY(value_as_i64(row[0]));
  c.kind = DZ_TRY(value_as_text(row[1]));
  c.score = DZ_TRY(stored_f32_from_value(row[4]));
  c.confidence = DZ_TRY(stored_f32_from_value(row[5]));
  c.created_at = DZ_TRY(stored_timestamp_from_value(row[6]));
  c.expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[7]));
  c.distance = DZ_TRY(stored_distance_from_value(row[8]));
  c.immutable = DZ_TRY(stored_bool_from_value(row[9]));
  c.payload = DZ_TRY(stored_payload_from_value(row[2]));
  c.pool_text = DZ_TRY(stored_text_view_from_value(row[3]));
  DZ_CHECK(read_limit_charge_payload(ReadLimitKind::RowsRead, c.kind.size(), c.pool_text.size(), c.payload));
  return c;
}

namespace {

// The cells every row of a pool holds (an INTEGER id, a TIMESTAMP, finite
// REALs that stay finite as f32) read as the checked conversions read them,
// without building their results thousands of times a recall; none for any
// other cell, which the checked conversion then answers or names.
std::optional<float> finite_f32(double d) {
  const float f = static_cast<float>(d);
  if (!std::isfinite(d) || !std::isfinite(f)) return std::nullopt;
  return f;
}

std::optional<float> finite_real_f32(const sql::Value& v) {
  if (!v.is(sql::ValueKind::Real)) return std::nullopt;
  return finite_f32(v.as_real());
}

// One narrow row into `c`, its distance the REAL cell at 3 unless
// `distance` hands it as a number.
Result<void, MemoryError> narrow_row_into(std::span<const sql::Value> row, const double* distance, bool has_text,
                                          NarrowCandidate& c) {
  if (row.size() < (has_text ? 5u : 4u)) return fail(MemoryError::invalid_data("unexpected recall row shape"));
  c.id = row[0].is(sql::ValueKind::Integer) ? row[0].as_integer() : DZ_TRY(value_as_i64(row[0]));
  const std::optional<float> score = finite_real_f32(row[1]);
  c.score = score ? *score : DZ_TRY(stored_f32_from_value(row[1]));
  c.created_at =
      row[2].is(sql::ValueKind::Timestamp) ? row[2].as_timestamp() : DZ_TRY(stored_timestamp_from_value(row[2]));
  if (distance != nullptr) {
    const std::optional<float> d = finite_f32(*distance);
    c.distance = d ? d : DZ_TRY(stored_distance_from_value(sql::Value::real(*distance)));
  } else {
    const std::optional<float> d = finite_real_f32(row[3]);
    c.distance = d ? d : DZ_TRY(stored_distance_from_value(row[3]));
  }
  if (has_text) c.pool_text = DZ_TRY(stored_text_view_from_value(row[4]));
  return {};
}

// narrow_row_into for a row of the buffer whose id, importance, creation
// time and distance are of the kinds every pool row holds, in one pass
// without a call or a result per row; false, with `c` untouched, for any
// other row, which narrow_row_into then answers or names. The two numbers
// are checked as plain floats and the distance set as one: an optional
// built on the stack and copied whole would be read back as eight bytes
// just written as four and one, which the processor cannot forward.
bool narrow_numbers_into(std::span<const sql::Value> row, double distance, NarrowCandidate& c) {
  if (!row[0].is(sql::ValueKind::Integer) || !row[1].is(sql::ValueKind::Real) ||
      !row[2].is(sql::ValueKind::Timestamp)) {
    return false;
  }
  const double score_real = row[1].as_real();
  const float score = static_cast<float>(score_real);
  const float d = static_cast<float>(distance);
  if (!std::isfinite(score_real) || !std::isfinite(score) || !std::isfinite(distance) || !std::isfinite(d)) {
    return false;
  }
  c.id = row[0].as_integer();
  c.score = score;
  c.created_at = row[2].as_timestamp();
  c.distance = d;
  return true;
}

}  // namespace

Result<void, MemoryError> narrow_recall_row_from_values(std::span<const sql::Value> row, bool has_text,
                                                        NarrowCandidate& c) {
  return narrow_row_into(row, nullptr, has_text, c);
}

void open_narrow_candidate(const NarrowCandidate& c, OpenedAtom& out) {
  out.id = c.id;
  out.created_at = c.created_at;
  out.distance = c.distance;
  out.score = c.score;
  out.keyword_score = c.keyword_score;
  out.pool_text = c.pool_text;
}

namespace {

// With no "supersedes" edge in the database the superseded condition holds
// for every atom, and the statement runs without it: it would otherwise
// join the edge table into every statement. The edge table unchanged from
// before the edges were looked at until after the statement ran means the
// statement's own snapshot had no edge either; otherwise it runs again
// with the condition.
// `columns`, when given, is handed to the statement: the ANN road writes its
// rows there (`columns->filled`) rather than into the result.
Result<sql::QueryResult, MemoryError> run_candidate_statement(core::DatabaseHandle& db, sql::Connection& conn,
                                                              const CandidateStatement& statement, bool narrow,
                                                              sql::AnnTopKColumns* columns = nullptr) {
  const std::string& with_check = narrow ? statement.narrow_sql : statement.sql;
  const std::string& without_check =
      narrow ? statement.narrow_sql_without_superseded_check : statement.sql_without_superseded_check;
  auto run = [&](const std::string& sql) -> Result<sql::QueryResult, MemoryError> {
    std::optional<sql::AnnTopKColumnsScope> scope;
    if (columns != nullptr) scope.emplace(*columns);
    return query(conn, sql, statement.params);
  };
  if (!without_check.empty()) {
    const AtomTableState before = DZ_TRY(atom_table_snapshot_state(db, kEdgeTable));
    std::shared_ptr<const SupersedesEdges> edges = DZ_TRY(supersedes_edges(db));
    if (edges->empty()) {
      sql::QueryResult rows = DZ_TRY(run(without_check));
      if (DZ_TRY(atom_table_snapshot_state(db, kEdgeTable)) == before) return rows;
    }
  }
  return run(with_check);
}

// The buffer's rows come in the ranking's order, scattered over cells that
// the pool's workers wrote on other cores: the row this many turns ahead is
// fetched toward this core while the current one is converted.
constexpr size_t kRowsFetchedAhead = 32;

// This thread's buffer for the narrow pool's rows, reused by its next
// recall once no pool holds it.
std::shared_ptr<sql::AnnTopKColumns> pool_columns() {
  thread_local std::shared_ptr<sql::AnnTopKColumns> kept;
  if (!kept || kept.use_count() != 1) kept = std::make_shared<sql::AnnTopKColumns>();
  return kept;
}

}  // namespace

Result<CandidatePool, MemoryError> fetch_recall_candidates(MemoryEngine& engine, const std::string& name,
                                                           const RegionHandle& region,
                                                           const CandidateStatement& statement,
                                                           const CancelFlag& cancel) {
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<CandidatePool, MemoryError> {
    auto rows = std::make_shared<const sql::QueryResult>(
        DZ_TRY(run_candidate_statement(*engine.database(), conn, statement, false)));
    CandidatePool pool;
    pool.candidates.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      pool.candidates.push_back(DZ_TRY(recall_row_from_values(row)));
    }
    pool.content = std::move(rows);
    return pool;
  });
}

Result<NarrowCandidatePool, MemoryError> fetch_narrow_recall_candidates(MemoryEngine& engine, const std::string& name,
                                                                        const RegionHandle& region,
                                                                        const CandidateStatement& statement,
                                                                        const CancelFlag& cancel) {
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<NarrowCandidatePool, MemoryError> {
    NarrowCandidatePool out;
    out.atom_table_state = DZ_TRY(atom_table_snapshot_state(*engine.database(), region.atom_table));
    std::shared_ptr<sql::AnnTopKColumns> columns = pool_columns();
    columns->width = statement.narrow_has_text ? 5 : 4;
    columns->typed_distances = true;
    sql::QueryResult result =
        DZ_TRY(run_candidate_statement(*engine.database(), conn, statement, true, columns.get()));
    if (const sql::TableSchema* table = conn.schema().table(region.atom_table)) {
      out.text_column = table->find_column("text_content");
    }
    if (columns->filled && result.rows.empty()) {
      const bool texts = statement.narrow_has_text;
      // The buffer's layout read once: the candidates' stores could
      // otherwise be the buffer's own fields for all the compiler knows, and
      // each row would read them again.
      const size_t rows = columns->rows, width = columns->width;
      const sql::Value* const cells = columns->collected.data();
      const size_t* const order = columns->order.data() + columns->first;
      const double* const distances = columns->distances.data();
      out.pool.candidates.resize(rows);
      NarrowCandidate* const candidates = out.pool.candidates.data();
      for (size_t r = 0; r < rows; ++r) {
        if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
        if (r + kRowsFetchedAhead < rows) {
          // A row (four or five cells of 32 bytes) spans at most three
          // cache lines: its first, middle and last cells touch them all.
          const sql::Value* const ahead = cells + order[r + kRowsFetchedAhead] * width;
          __builtin_prefetch(ahead);
          __builtin_prefetch(ahead + width / 2);
          __builtin_prefetch(ahead + width - 1);
        }
        const std::span<const sql::Value> row(cells + order[r] * width, width);
        NarrowCandidate& c = candidates[r];
        if (!narrow_numbers_into(row, distances[r], c)) {
          DZ_CHECK(narrow_row_into(row, &distances[r], texts, c));
        } else if (texts) {
          c.pool_text = DZ_TRY(stored_text_view_from_value(row[4]));
        }
      }
      // The texts the candidates view stay in the buffer until the pool is
      // released, and are dropped then; numbers and times stay for the next
      // pool to overwrite.
      sql::AnnTopKColumns* held = columns.get();
      out.pool.content = std::shared_ptr<const void>(held, [columns, texts](const void*) {
        if (!texts) return;
        columns->collected.clear();
      });
      return out;
    }
    auto rows = std::make_shared<const sql::QueryResult>(std::move(result));
    out.pool.candidates.reserve(rows->rows.size());
    for (const auto& row : rows->rows) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      DZ_CHECK(narrow_recall_row_from_values(row, statement.narrow_has_text, out.pool.candidates.emplace_back()));
    }
    out.pool.content = std::move(rows);
    return out;
  });
}

}  // namespace dz::mem

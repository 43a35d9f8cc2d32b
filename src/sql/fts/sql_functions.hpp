// The SQL-facing text-search handlers: what the evaluator's built-in
// dispatch and binary operators call with evaluated `Value` arguments.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

struct FtsError;
// The SQL error of a text-search failure.
SqlError to_sql_error(const FtsError& error);

using SqlResult = Result<Value, SqlError>;

// `||` of two TSVECTORs.
SqlResult tsvector_concat(std::span<const uint8_t> left, std::span<const uint8_t> right, const CancelFlag* cancel);
// STRIP(tsvector) and SETWEIGHT(tsvector, weight [, lexemes]).
SqlResult fts_strip(std::span<const Value> args, const CancelFlag* cancel);
SqlResult fts_setweight(std::span<const Value> args, const CancelFlag* cancel);
SqlResult fts_setweight_all(std::span<const uint8_t> vector, uint8_t weight, const CancelFlag* cancel);
SqlResult fts_setweight_lexemes(std::span<const uint8_t> vector, uint8_t weight, std::span<const Value> elements,
                                const CancelFlag* cancel);

// Constructor kinds: 0 TO_TSVECTOR, 1 TO_TSQUERY, 2 PLAINTO_TSQUERY,
// 3 PHRASETO_TSQUERY, 4 WEBSEARCH_TO_TSQUERY, 255 none.
inline constexpr uint8_t FTS_NOT_A_CONSTRUCTOR = 255;
uint8_t fts_query_function_kind(std::string_view upper_name);
// The whole constructor call: argument checks ([config,] text), NULLs, the
// configuration, then the kind's handler.
SqlResult fts_call_constructor(uint8_t kind, std::span<const Value> args, const CancelFlag* cancel);

SqlResult fts_to_tsvector(bool english, std::string_view text, const CancelFlag* cancel);
SqlResult fts_to_tsquery(bool english, std::string_view text, const CancelFlag* cancel);
SqlResult fts_plain_query_from_text(bool english, std::string_view text, const CancelFlag* cancel);
SqlResult fts_plainto_phraseto_tsquery(bool english, std::string_view text, const CancelFlag* cancel);
SqlResult fts_websearch_to_tsquery(bool english, std::string_view text, const CancelFlag* cancel);

SqlResult fts_numnode(std::span<const Value> args, const CancelFlag* cancel);
SqlResult fts_ts_lexize(std::span<const Value> args, const CancelFlag* cancel);
SqlResult fts_ts_headline(std::span<const Value> args, const CancelFlag* cancel);
SqlResult fts_ts_rank(std::span<const Value> args, bool cover_density, const CancelFlag* cancel);

SqlResult fts_rank(std::span<const uint8_t> vector, std::span<const uint8_t> query, int64_t normalization,
                   const CancelFlag* cancel);
SqlResult fts_rank_cd(std::span<const uint8_t> vector, std::span<const uint8_t> query, int64_t normalization,
                      const CancelFlag* cancel);
SqlResult fts_headline(bool english, std::string_view document, std::span<const uint8_t> query,
                       const CancelFlag* cancel);

// TSVECTOR @@ TSQUERY as a BOOLEAN.
SqlResult tsvector_matches_tsquery(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                   const CancelFlag* cancel);
// JSON or JSONB @@ TEXT (an SQL/JSON path predicate) belongs to the JSON
// layer; the evaluator hands its matcher in.
using JsonPathMatchFn = SqlResult (*)(const Value& document, const Value& path, const CancelFlag* cancel);
// The `@@` operator for every pair of operand types.
SqlResult eval_match_operator(const Value& left, const Value& right, const CancelFlag* cancel,
                              JsonPathMatchFn json_path_match);

}  // namespace dz::sql::fts

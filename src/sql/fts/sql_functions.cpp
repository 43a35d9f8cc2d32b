#include "sql/fts/sql_functions.hpp"

#include <unordered_set>

#include "sql/fts/constructors.hpp"
#include "sql/fts/fts_error.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsvector_ops.hpp"

namespace dz::sql::fts {

SqlError to_sql_error(const FtsError& error) {
  switch (error.kind) {
    case FtsError::Kind::InvalidValue: return SqlError::invalid_value(error.text);
    case FtsError::Kind::Unsupported: return SqlError::unsupported(error.text);
    case FtsError::Kind::Interrupted: return SqlError::interrupted();
  }
  return SqlError::invalid_value(error.text);
}

namespace {

// Lifts a text-search result into the SQL error type.
template <class T>
Result<T, SqlError> lift(Result<T, FtsError> r) {
  if (!r) return fail(to_sql_error(r.error()));
  return std::move(*r);
}
inline Result<void, SqlError> lift(Result<void, FtsError> r) {
  if (!r) return fail(to_sql_error(r.error()));
  return {};
}

std::string type_name(const Value& v) { return v.data_type().display(); }

SqlError count_error(const char* name, size_t want, size_t got) {
  return SqlError::invalid_value(std::string(name) + " requires " + std::to_string(want) + " argument(s), got " +
                                 std::to_string(got));
}

bool any_null(std::span<const Value> args) {
  for (const Value& v : args)
    if (v.is_null()) return true;
  return false;
}

Result<bool, SqlError> config_arg(const Value& v) {
  if (!v.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT (config)", type_name(v)));
  uint8_t id = DZ_TRY(lift(TsConfig::parse(v.as_text())));
  return id == TsConfig::kEnglishId;
}

Value tsvector_value(const std::vector<uint8_t>& b) { return Value::tsvector(b); }
Value tsquery_value(const std::vector<uint8_t>& b) { return Value::tsquery(b); }

const char* const kConstructorNames[] = {"to_tsvector", "to_tsquery", "plainto_tsquery", "phraseto_tsquery",
                                         "websearch_to_tsquery"};

}  // namespace

SqlResult tsvector_concat(std::span<const uint8_t> left, std::span<const uint8_t> right, const CancelFlag* cancel) {
  return tsvector_value(DZ_TRY(lift(tsvector_concat_bytes(left, right, cancel))));
}

SqlResult fts_strip(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 1) return fail(count_error("strip", 1, args.size()));
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) return fail(SqlError::type_mismatch("TSVECTOR", type_name(args[0])));
  return tsvector_value(DZ_TRY(lift(tsvector_strip_bytes(args[0].as_bytes(), cancel))));
}

SqlResult fts_setweight(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 2 && args.size() != 3) return fail(count_error("setweight", 2, args.size()));
  if (any_null(args)) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) return fail(SqlError::type_mismatch("TSVECTOR", type_name(args[0])));
  if (!args[1].is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", type_name(args[1])));
  const uint8_t weight = DZ_TRY(lift(parse_weight_letter(args[1].as_text())));
  if (args.size() == 2) return fts_setweight_all(args[0].as_bytes(), weight, cancel);
  if (!args[2].is(ValueKind::Array)) return fail(SqlError::type_mismatch("TEXT[]", type_name(args[2])));
  return fts_setweight_lexemes(args[0].as_bytes(), weight, args[2].as_array(), cancel);
}

SqlResult fts_setweight_all(std::span<const uint8_t> vector, uint8_t weight, const CancelFlag* cancel) {
  return tsvector_value(DZ_TRY(lift(fts_setweight_all_bytes(vector, weight, cancel))));
}

SqlResult fts_setweight_lexemes(std::span<const uint8_t> vector, uint8_t weight, std::span<const Value> elements,
                                const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(lift(steps.check()));
  std::unordered_set<std::string_view> listed;
  for (const Value& e : elements) {
    DZ_CHECK(lift(steps.step()));
    if (e.is_null()) continue;
    if (!e.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT[]", type_name(e)));
    listed.insert(e.as_text());
  }
  return tsvector_value(DZ_TRY(lift(fts_setweight_lexemes_bytes(vector, weight, listed, cancel))));
}

uint8_t fts_query_function_kind(std::string_view name) {
  switch (name.size()) {
    case 10: return name == "TO_TSQUERY" ? 1 : FTS_NOT_A_CONSTRUCTOR;
    case 11: return name == "TO_TSVECTOR" ? 0 : FTS_NOT_A_CONSTRUCTOR;
    case 15: return name == "PLAINTO_TSQUERY" ? 2 : FTS_NOT_A_CONSTRUCTOR;
    case 16: return name == "PHRASETO_TSQUERY" ? 3 : FTS_NOT_A_CONSTRUCTOR;
    case 20: return name == "WEBSEARCH_TO_TSQUERY" ? 4 : FTS_NOT_A_CONSTRUCTOR;
    default: return FTS_NOT_A_CONSTRUCTOR;
  }
}

SqlResult fts_call_constructor(uint8_t kind, std::span<const Value> args, const CancelFlag* cancel) {
  if (kind > 4) return fail(SqlError::invalid_value("not a text-search constructor"));
  if (args.size() != 1 && args.size() != 2)
    return fail(SqlError::invalid_value(std::string(kConstructorNames[kind]) + " requires 1 or 2 arguments"));
  if (any_null(args)) return Value::null();
  bool english = true;
  if (args.size() == 2 && !args[0].is(ValueKind::Text))
    return fail(SqlError::type_mismatch("TEXT (config)", type_name(args[0])));
  const Value& text = args.back();
  if (!text.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", type_name(text)));
  if (args.size() == 2) english = DZ_TRY(config_arg(args[0]));
  switch (kind) {
    case 0: return fts_to_tsvector(english, text.as_text(), cancel);
    case 1: return fts_to_tsquery(english, text.as_text(), cancel);
    case 2: return fts_plain_query_from_text(english, text.as_text(), cancel);
    case 3: return fts_plainto_phraseto_tsquery(english, text.as_text(), cancel);
    default: return fts_websearch_to_tsquery(english, text.as_text(), cancel);
  }
}

SqlResult fts_to_tsvector(bool english, std::string_view text, const CancelFlag* cancel) {
  return tsvector_value(DZ_TRY(lift(to_tsvector_bytes(english, text, cancel))));
}
SqlResult fts_to_tsquery(bool english, std::string_view text, const CancelFlag* cancel) {
  return tsquery_value(DZ_TRY(lift(to_tsquery_bytes(english, text, cancel))));
}
SqlResult fts_plain_query_from_text(bool english, std::string_view text, const CancelFlag* cancel) {
  return tsquery_value(DZ_TRY(lift(plainto_tsquery_bytes(english, text, cancel))));
}
SqlResult fts_plainto_phraseto_tsquery(bool english, std::string_view text, const CancelFlag* cancel) {
  return tsquery_value(DZ_TRY(lift(phraseto_tsquery_bytes(english, text, cancel))));
}
SqlResult fts_websearch_to_tsquery(bool english, std::string_view text, const CancelFlag* cancel) {
  return tsquery_value(DZ_TRY(lift(websearch_to_tsquery_bytes(english, text, cancel))));
}

SqlResult fts_numnode(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 1) return fail(count_error("numnode", 1, args.size()));
  if (args[0].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsQuery)) return fail(SqlError::type_mismatch("TSQUERY", type_name(args[0])));
  TsQueryNode::Ptr tree = DZ_TRY(lift(TsQuery::decode_cancellable(args[0].as_bytes(), cancel)));
  FtsSteps steps(cancel);
  const size_t count = DZ_TRY(lift(tree->count_nodes_cancellable(steps)));
  return Value::integer(static_cast<int64_t>(count));
}

SqlResult fts_ts_lexize(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() != 2) return fail(SqlError::invalid_value("ts_lexize requires 2 arguments (config, word)"));
  if (any_null(args)) return Value::null();
  const bool english = DZ_TRY(config_arg(args[0]));
  if (!args[1].is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT (word)", type_name(args[1])));
  FtsSteps steps(cancel);
  DZ_CHECK(lift(steps.check()));
  std::optional<std::string> lexeme = fts_normalize_word(args[1].as_text(), english);
  DZ_CHECK(lift(steps.check()));
  if (!lexeme) return Value::null();
  return Value::text(*lexeme);
}

SqlResult fts_ts_headline(std::span<const Value> args, const CancelFlag* cancel) {
  if (args.size() < 2 || args.size() > 4) return fail(SqlError::invalid_value("ts_headline requires 2 to 4 arguments"));
  if (any_null(args)) return Value::null();
  bool english = true;
  size_t doc = 0;
  if (args.size() >= 3) {
    english = DZ_TRY(config_arg(args[0]));
    doc = 1;
  }
  if (!args[doc].is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", "non-text"));
  if (!args[doc + 1].is(ValueKind::TsQuery)) return fail(SqlError::type_mismatch("TSQUERY", "non-tsquery"));
  // A fourth (options) argument is accepted and changes nothing.
  return fts_headline(english, args[doc].as_text(), args[doc + 1].as_bytes(), cancel);
}

SqlResult fts_ts_rank(std::span<const Value> args, bool cover_density, const CancelFlag* cancel) {
  const char* name = cover_density ? "ts_rank_cd" : "ts_rank";
  if (args.size() != 2 && args.size() != 3)
    return fail(SqlError::invalid_value(std::string(name) + " requires 2 or 3 arguments"));
  if (args[0].is_null() || args[1].is_null()) return Value::null();
  if (!args[0].is(ValueKind::TsVector)) return fail(SqlError::type_mismatch("TSVECTOR", type_name(args[0])));
  if (!args[1].is(ValueKind::TsQuery)) return fail(SqlError::type_mismatch("TSQUERY", type_name(args[1])));
  int64_t normalization = 0;
  if (args.size() == 3) {
    if (args[2].is_null()) return Value::null();
    if (!args[2].is(ValueKind::Integer)) return fail(SqlError::type_mismatch("INTEGER (norm)", type_name(args[2])));
    normalization = args[2].as_integer();
  }
  return cover_density ? fts_rank_cd(args[0].as_bytes(), args[1].as_bytes(), normalization, cancel)
                       : fts_rank(args[0].as_bytes(), args[1].as_bytes(), normalization, cancel);
}

SqlResult fts_rank(std::span<const uint8_t> vector, std::span<const uint8_t> query, int64_t normalization,
                   const CancelFlag* cancel) {
  return Value::real(DZ_TRY(lift(fts_rank_bytes(vector, query, normalization, cancel))));
}

SqlResult fts_rank_cd(std::span<const uint8_t> vector, std::span<const uint8_t> query, int64_t normalization,
                      const CancelFlag* cancel) {
  return Value::real(DZ_TRY(lift(fts_rank_cd_bytes(vector, query, normalization, cancel))));
}

SqlResult fts_headline(bool english, std::string_view document, std::span<const uint8_t> query,
                       const CancelFlag* cancel) {
  return Value::text(DZ_TRY(lift(fts_headline_text(english, document, query, cancel))));
}

SqlResult tsvector_matches_tsquery(std::span<const uint8_t> vector, std::span<const uint8_t> query,
                                   const CancelFlag* cancel) {
  return Value::boolean(DZ_TRY(lift(tsvector_matches_tsquery_bytes(vector, query, cancel))));
}

SqlResult eval_match_operator(const Value& left, const Value& right, const CancelFlag* cancel,
                              JsonPathMatchFn json_path_match) {
  if (left.is_null() || right.is_null()) return Value::null();
  const ValueKind l = left.kind(), r = right.kind();
  if (l == ValueKind::TsVector && r == ValueKind::TsQuery)
    return tsvector_matches_tsquery(left.as_bytes(), right.as_bytes(), cancel);
  if (l == ValueKind::TsQuery && r == ValueKind::TsVector)
    return tsvector_matches_tsquery(right.as_bytes(), left.as_bytes(), cancel);
  if (l == ValueKind::Text && r == ValueKind::TsQuery) {
    Bytes vector = DZ_TRY(lift(to_tsvector_bytes(true, left.as_text(), cancel)));
    return tsvector_matches_tsquery(vector, right.as_bytes(), cancel);
  }
  if (l == ValueKind::TsVector && r == ValueKind::Text) {
    Bytes query = DZ_TRY(lift(plainto_tsquery_bytes(true, right.as_text(), cancel)));
    return tsvector_matches_tsquery(left.as_bytes(), query, cancel);
  }
  if (l == ValueKind::Text && r == ValueKind::Text) {
    Bytes vector = DZ_TRY(lift(to_tsvector_bytes(true, left.as_text(), cancel)));
    Bytes query = DZ_TRY(lift(plainto_tsquery_bytes(true, right.as_text(), cancel)));
    return tsvector_matches_tsquery(vector, query, cancel);
  }
  if ((l == ValueKind::Json || l == ValueKind::Jsonb) && r == ValueKind::Text) {
    if (json_path_match == nullptr)
      return fail(SqlError::unsupported("JSON path match needs the JSON layer's matcher"));
    return json_path_match(left, right, cancel);
  }
  return fail(SqlError::type_mismatch("JSONB @@ text, tsvector @@ tsquery", type_name(left) + " @@ " + type_name(right)));
}

}  // namespace dz::sql::fts

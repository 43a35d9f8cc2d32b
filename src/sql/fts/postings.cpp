#include "sql/fts/postings.hpp"

#include <algorithm>
#include <map>

#include "base/cancel_flag.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsvector.hpp"

namespace dz::sql::fts {
namespace {

constexpr uint8_t kEscapedSeparator = 0x01;  // 1F 01: a 0x1F inside the term
constexpr uint8_t kEndOfTerm = 0x00;         // 1F 00: the term ends here

template <class T>
Result<T, SqlError> lift(Result<T, FtsError> r) {
  if (!r) return fail(to_sql_error(r.error()));
  return std::move(*r);
}
Result<void, SqlError> lift(Result<void, FtsError> r) {
  if (!r) return fail(to_sql_error(r.error()));
  return {};
}

void append_escaped(Bytes& out, std::span<const uint8_t> term) {
  for (uint8_t b : term) {
    out.push_back(b);
    if (b == FTS_KEY_SEPARATOR) out.push_back(kEscapedSeparator);
  }
  out.push_back(FTS_KEY_SEPARATOR);
  out.push_back(kEndOfTerm);
}

using LexemeWords = std::map<std::string, std::vector<uint16_t>, std::less<>>;

Result<std::vector<FtsPosting>, FtsError> to_postings(LexemeWords& map, FtsSteps& steps) {
  std::vector<FtsPosting> out;
  out.reserve(map.size());
  for (auto& [lexeme, words] : map) {
    DZ_CHECK(steps.step());
    std::sort(words.begin(), words.end());
    words.erase(std::unique(words.begin(), words.end()), words.end());
    FtsPosting p;
    p.term.assign(lexeme.begin(), lexeme.end());
    p.value.reserve(2 * words.size());
    for (uint16_t w : words) {
      p.value.push_back(static_cast<uint8_t>(w & 0xFF));
      p.value.push_back(static_cast<uint8_t>(w >> 8));
    }
    out.push_back(std::move(p));
  }
  DZ_CHECK(steps.check());
  return out;
}

Result<std::vector<FtsPosting>, FtsError> text_postings(std::string_view text, bool english, FtsSteps& steps,
                                                        const CancelFlag* cancel) {
  std::vector<FtsToken> tokens = DZ_TRY(fts_tokenize(text, english, cancel));
  LexemeWords map;
  for (FtsToken& t : tokens) {
    DZ_CHECK(steps.step());
    if (t.stop_word || t.lexeme.empty()) continue;
    map[std::move(t.lexeme)].push_back(word_position(t.position));
  }
  return to_postings(map, steps);
}

Result<std::vector<FtsPosting>, FtsError> tsvector_postings(std::span<const uint8_t> bytes, FtsSteps& steps) {
  TsVectorHeader h = DZ_TRY(check_tsvector_header(bytes));
  TsVectorReader reader(bytes, h.count);
  LexemeWords map;
  while (true) {
    std::optional<TsVectorEntry> e = DZ_TRY(reader.next());
    if (!e) break;
    DZ_CHECK(steps.step());
    std::vector<uint16_t>& words = map[std::string(e->lexeme)];
    for (uint16_t i = 0; i < e->words.size(); ++i) words.push_back(e->words[i]);
  }
  return to_postings(map, steps);
}

}  // namespace

Result<std::vector<FtsPosting>, SqlError> fts_collect_postings(const Value& value, uint8_t kind, uint8_t config,
                                                               const CancelFlag* cancel, GinKeysFn gin_keys) {
  FtsSteps steps(cancel);
  if (kind == INVERTED_KIND_GIN) {
    if (gin_keys == nullptr) return fail(SqlError::unsupported("GIN postings need the JSON layer's key extraction"));
    std::vector<Bytes> keys = DZ_TRY(gin_keys(value, config, cancel));
    std::vector<FtsPosting> out;
    out.reserve(keys.size());
    for (Bytes& k : keys) {
      DZ_CHECK(lift(steps.step()));
      out.push_back({std::move(k), {}});
    }
    DZ_CHECK(lift(steps.check()));
    return out;
  }
  if (kind != INVERTED_KIND_FTS) return std::vector<FtsPosting>{};
  DZ_CHECK(lift(steps.check()));
  if (config > TsConfig::kEnglishId)
    return fail(SqlError::invalid_value("unknown FTS config_id: " + std::to_string(config)));
  switch (value.kind()) {
    case ValueKind::Null: return std::vector<FtsPosting>{};
    case ValueKind::Text: return lift(text_postings(value.as_text(), config == TsConfig::kEnglishId, steps, cancel));
    case ValueKind::TsVector: return lift(tsvector_postings(value.as_bytes(), steps));
    default:
      return fail(SqlError::unsupported("FTS index requires TEXT or TSVECTOR, got " + value.data_type().display()));
  }
}

Bytes fts_posting_key(std::span<const uint8_t> term, std::span<const uint8_t> row_key) {
  Bytes out;
  out.reserve(term.size() + 2 + row_key.size() + 4);
  append_fts_posting_key(out, term, row_key);
  return out;
}

void append_fts_posting_key(Bytes& out, std::span<const uint8_t> term, std::span<const uint8_t> row_key) {
  append_escaped(out, term);
  out.insert(out.end(), row_key.begin(), row_key.end());
}

Bytes fts_posting_prefix(std::span<const uint8_t> term) {
  Bytes out;
  out.reserve(term.size() + 2);
  append_escaped(out, term);
  return out;
}

std::optional<std::pair<Bytes, Bytes>> fts_posting_split(std::span<const uint8_t> key) {
  Bytes term;
  for (size_t i = 0; i < key.size(); ++i) {
    if (key[i] != FTS_KEY_SEPARATOR) {
      term.push_back(key[i]);
      continue;
    }
    if (i + 1 >= key.size()) return std::nullopt;
    if (key[i + 1] == kEscapedSeparator) {
      term.push_back(FTS_KEY_SEPARATOR);
      ++i;
    } else if (key[i + 1] == kEndOfTerm) {
      return std::pair<Bytes, Bytes>{std::move(term), Bytes(key.begin() + static_cast<long>(i) + 2, key.end())};
    } else {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

Result<void, SqlError> build_fts_index(const IndexBuildDef& def, const CancelFlag* cancel, IndexTableWriter& txn,
                                       std::string_view table, const IndexBuildRows& rows, GinKeysFn gin_keys) {
  auto tripped = [cancel] { return cancel != nullptr && cancel->is_cancelled(); };
  if (const auto* pre = std::get_if<PrecomputedEntries>(&rows)) {
    for (const auto& [key, value] : pre->entries) {
      if (tripped()) return fail(SqlError::interrupted());
      const bool fresh = DZ_TRY(txn.table_insert(table, key, value, false));
      if (def.unique && !fresh) return fail(SqlError::unique_violation(def.name));
    }
    return {};
  }
  const auto& inv = std::get<InvertedRows>(rows);
  for (const RowKeyValue& row : inv.rows) {
    if (tripped()) return fail(SqlError::interrupted());
    std::vector<FtsPosting> postings = DZ_TRY(fts_collect_postings(row.value, inv.kind, inv.config, cancel, gin_keys));
    for (const FtsPosting& p : postings) {
      if (tripped()) return fail(SqlError::interrupted());
      DZ_CHECK(txn.table_insert(table, fts_posting_key(p.term, row.row_key), p.value, false));
    }
  }
  return {};
}

}  // namespace dz::sql::fts

#include "sql/fts/constructors.hpp"

#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/tsquery_match.hpp"
#include "sql/fts/tsquery_parser.hpp"
#include "sql/fts/tsvector.hpp"

namespace dz::sql::fts {
namespace {

constexpr size_t kMaxPhraseWords = 64;

Result<Bytes, FtsError> encode_query(const TsQueryNode& tree, const CancelFlag* cancel) {
  return TsQuery::encode_cancellable(tree, cancel);
}

// Tokens that carry a lexeme, in text order. Without a flag the tokenizer
// does not check lengths; callers rely on the query checks for that.
Result<std::vector<FtsToken>, FtsError> content_tokens(bool english, std::string_view text, FtsSteps& steps,
                                                       const CancelFlag* cancel) {
  std::vector<FtsToken> tokens = steps.has_flag() ? DZ_TRY(fts_tokenize(text, english, cancel))
                                                  : fts_tokenize_uncancellable(text, english);
  std::vector<FtsToken> kept;
  kept.reserve(tokens.size());
  for (FtsToken& t : tokens) {
    DZ_CHECK(steps.step());
    if (t.stop_word || t.lexeme.empty()) continue;
    kept.push_back(std::move(t));
  }
  DZ_CHECK(steps.check());
  return kept;
}

// The phrase of a quoted websearch part, as a tree.
Result<TsQueryNode::Ptr, FtsError> phrase_tree(bool english, std::string_view text, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  std::vector<FtsToken> kept = DZ_TRY(content_tokens(english, text, steps, cancel));
  if (!steps.has_flag())
    for (const FtsToken& t : kept)
      if (t.lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(t.lexeme.size()));
  if (kept.empty()) return fail(tsquery_empty());
  if (kept.size() > kMaxPhraseWords) return fail(tsquery_too_complex());
  TsQueryNode::Ptr query = TsQueryNode::leaf(std::move(kept[0].lexeme));
  for (size_t k = 1; k < kept.size(); ++k) {
    DZ_CHECK(steps.step());
    const int gap = static_cast<int>(kept[k].position) - static_cast<int>(kept[k - 1].position);
    query = TsQueryNode::phrase(std::move(query), TsQueryNode::leaf(std::move(kept[k].lexeme)),
                                static_cast<uint16_t>(gap > 0 ? gap : 1));
  }
  return query;
}

bool is_web_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

}  // namespace

Result<Bytes, FtsError> to_tsvector_bytes(bool english, std::string_view text, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  std::vector<FtsToken> tokens = DZ_TRY(fts_tokenize(text, english, cancel));
  TsVectorBuilder builder;
  for (const FtsToken& t : tokens) {
    DZ_CHECK(steps.step());
    if (t.stop_word) continue;
    DZ_CHECK(builder.add_position(t.lexeme, t.position, 0));
  }
  if (steps.has_flag()) return encode_tsvector_cancellable(std::move(builder), steps);
  return encode_tsvector(std::move(builder));
}

Result<Bytes, FtsError> to_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel) {
  TsQueryNode::Ptr tree = DZ_TRY(parse_tsquery(text, cancel));
  FtsSteps steps(cancel);
  tree = DZ_TRY(normalize_tsquery_lexemes(std::move(tree), english, steps));
  return encode_query(*tree, cancel);
}

Result<Bytes, FtsError> plainto_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  std::vector<FtsToken> kept = DZ_TRY(content_tokens(english, text, steps, cancel));
  std::vector<std::string> lexemes;
  lexemes.reserve(kept.size());
  for (FtsToken& t : kept) lexemes.push_back(std::move(t.lexeme));
  TsQueryNode::Ptr tree = DZ_TRY(tsquery_and_of_lexemes(std::move(lexemes)));
  return encode_query(*tree, cancel);
}

Result<Bytes, FtsError> phraseto_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel) {
  TsQueryNode::Ptr tree = DZ_TRY(phrase_tree(english, text, cancel));
  return encode_query(*tree, cancel);
}

Result<Bytes, FtsError> websearch_to_tsquery_bytes(bool english, std::string_view text, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  std::vector<TsQueryNode::Ptr> group;
  std::vector<TsQueryNode::Ptr> groups;
  auto close_group = [&]() -> Result<void, FtsError> {
    if (group.empty()) return {};
    TsQueryNode::Ptr joined = DZ_TRY(tsquery_join_pairwise(std::move(group), &TsQueryNode::and_));
    group.clear();
    groups.push_back(std::move(joined));
    return {};
  };
  auto append = [&](TsQueryNode::Ptr term, bool negated) -> Result<void, FtsError> {
    if (negated) term = TsQueryNode::not_(std::move(term));
    DZ_CHECK(TsQuery::check_complexity(*term));
    group.push_back(std::move(term));
    return {};
  };

  size_t i = 0;
  size_t polled_at = 0;
  const size_t n = text.size();
  while (true) {
    if (i - polled_at >= 256) {
      DZ_CHECK(steps.check());
      polled_at = i;
    }
    while (i < n && is_web_space(text[i])) ++i;
    if (i >= n) break;
    bool negated = false;
    if (text[i] == '-') {
      negated = true;
      ++i;
    }
    if (i < n && text[i] == '"') {
      const size_t start = i + 1;
      size_t end = text.find('"', start);
      if (end == std::string_view::npos) end = n;
      auto phrase = phrase_tree(english, text.substr(start, end - start), cancel);
      i = end < n ? end + 1 : n;
      if (!phrase) {
        if (phrase.error().kind == FtsError::Kind::Interrupted) return fail(phrase.error());
        continue;  // an unusable phrase is dropped
      }
      DZ_CHECK(append(std::move(*phrase), negated));
      continue;
    }
    const size_t start = i;
    while (i < n && !is_web_space(text[i])) ++i;
    const std::string_view word = text.substr(start, i - start);
    if (word.size() == 2 && (word[0] == 'o' || word[0] == 'O') && (word[1] == 'r' || word[1] == 'R')) {
      DZ_CHECK(close_group());
      continue;
    }
    std::optional<std::string> lexeme = fts_normalize_word(word, english);
    if (!lexeme) continue;  // stop word
    DZ_CHECK(steps.check());
    DZ_CHECK(append(TsQueryNode::leaf(std::move(*lexeme)), negated));
  }
  DZ_CHECK(close_group());
  if (groups.empty()) return fail(tsquery_empty());
  TsQueryNode::Ptr tree = DZ_TRY(tsquery_join_pairwise(std::move(groups), &TsQueryNode::or_));
  DZ_CHECK(steps.check());
  return encode_query(*tree, cancel);
}

}  // namespace dz::sql::fts

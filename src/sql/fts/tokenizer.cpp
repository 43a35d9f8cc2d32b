#include "sql/fts/tokenizer.hpp"

#include "sql/fts/english_stemmer.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/stop_words.hpp"
#include "sql/fts/unicode_text.hpp"
#include "sql/fts/word_segmenter.hpp"

namespace dz::sql::fts {
namespace {

// The shared body of both tokenizers. With `check_lengths` a lexeme longer
// than the limit fails the call as it is emitted.
Result<std::vector<FtsToken>, FtsError> tokenize(std::string_view text, bool english, FtsSteps& steps,
                                                  bool check_lengths) {
  std::string normalized = DZ_TRY(nfkc_normalize(text, steps));
  DZ_CHECK(steps.check());
  std::string lowered = lower_full(normalized);
  DZ_CHECK(steps.check());

  std::vector<FtsToken> tokens;
  uint16_t counter = 0;
  uint64_t words = 0;
  for (const Segment& seg : segment_words(lowered)) {
    std::string_view word(lowered.data() + seg.begin, seg.end - seg.begin);
    if (!has_letter_or_digit(word)) continue;
    if (words++ % 256 == 0) DZ_CHECK(steps.check());
    FtsToken token{{}, 0, false};
    if (english) {
      if (is_english_stop_word(word)) {
        token.stop_word = true;
      } else {
        token.lexeme = english_stem(word);
        if (token.lexeme.empty()) continue;  // no token, no position
      }
    } else {
      token.lexeme.assign(word);
    }
    if (counter < FTS_OVERFLOW_POSITION) ++counter;
    token.position = counter;
    if (check_lengths && token.lexeme.size() > FTS_MAX_LEXEME_BYTES)
      return fail(lexeme_too_long(token.lexeme.size()));
    tokens.push_back(std::move(token));
  }
  DZ_CHECK(steps.check());
  return tokens;
}

}  // namespace

Result<uint8_t, FtsError> TsConfig::parse(std::string_view name) {
  std::string lowered(name);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  if (lowered == "english" || lowered == "pg_catalog.english") return kEnglishId;
  if (lowered == "simple") return kSimpleId;
  return fail(FtsError::unsupported("unknown text search configuration: " + lowered));
}

Result<std::vector<FtsToken>, FtsError> fts_tokenize(std::string_view text, bool english,
                                                      const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  if (steps.has_flag()) return tokenize(text, english, steps, true);
  std::vector<FtsToken> tokens = fts_tokenize_uncancellable(text, english);
  for (const FtsToken& t : tokens)
    if (t.lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(t.lexeme.size()));
  return tokens;
}

std::vector<FtsToken> fts_tokenize_uncancellable(std::string_view text, bool english) {
  FtsSteps no_flag(nullptr);
  return *tokenize(text, english, no_flag, false);  // nothing fails without a flag or length check
}

std::optional<std::string> fts_normalize_word(std::string_view word, bool english) {
  std::string lowered = nfkc_lower_word(word);
  if (!english) return lowered;
  if (is_english_stop_word(lowered)) return std::nullopt;
  return english_stem(lowered);
}

}  // namespace dz::sql::fts

// The tokenizer: document text to lexemes with positions, under one of the
// two text search configurations.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "sql/fts/fts_error.hpp"

namespace dz {
class CancelFlag;
}

namespace dz::sql::fts {

// A text search configuration: english (stop words, Snowball stems) or simple.
// Its byte form, stored as an FTS index's config_id, is 0 simple, 1 english.
struct TsConfig {
  bool english = true;

  static constexpr uint8_t kSimpleId = 0;
  static constexpr uint8_t kEnglishId = 1;

  // "english", "pg_catalog.english" or "simple", ASCII case-insensitive; the
  // configuration byte on success.
  static Result<uint8_t, FtsError> parse(std::string_view name);
  uint8_t id() const { return english ? kEnglishId : kSimpleId; }
};

struct FtsToken {
  std::string lexeme;  // empty for a stop word
  uint16_t position;   // 1-based; 16384 marks every token past the 16383rd
  bool stop_word;
};

// The full pipeline with the lexeme length check; polls `cancel` when given.
Result<std::vector<FtsToken>, FtsError> fts_tokenize(std::string_view text, bool english,
                                                      const CancelFlag* cancel);
// The same pipeline without a flag and without the length check.
std::vector<FtsToken> fts_tokenize_uncancellable(std::string_view text, bool english);

// One word normalised as the tokenizer normalises words, without
// segmentation; no value for an English stop word.
std::optional<std::string> fts_normalize_word(std::string_view word, bool english);

}  // namespace dz::sql::fts

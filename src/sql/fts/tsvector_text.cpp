#include "sql/fts/tsvector_text.hpp"

#include "base/utf8.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tsvector.hpp"
#include "sql/fts/unicode_text.hpp"

namespace dz::sql::fts {

Result<std::string, FtsError> tsvector_to_text(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsVectorHeader h = DZ_TRY(check_tsvector_header(bytes));
  TsVectorReader reader(bytes, h.count);
  std::string out;
  bool first = true;
  while (true) {
    std::optional<TsVectorEntry> e = DZ_TRY(reader.next());
    if (!e) break;
    DZ_CHECK(steps.step());
    if (!first) out += ' ';
    first = false;
    // A quote or backslash inside is doubled, as the input form reads it.
    std::string lexeme;
    append_utf8_lossy(lexeme, e->lexeme);
    out += '\'';
    for (char c : lexeme) {
      if (c == '\'' || c == '\\') out += c;
      out += c;
    }
    out += '\'';
    for (uint16_t i = 0; i < e->words.size(); ++i) {
      DZ_CHECK(steps.step());
      const uint16_t w = e->words[i];
      out += i == 0 ? ':' : ',';
      out += std::to_string(word_position(w));
      if (word_weight(w) != 0) out += static_cast<char>('D' - word_weight(w));
    }
  }
  return out;
}

namespace {

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

FtsError bad_tsvector(std::string_view text, std::string_view why) {
  std::string shown;
  append_utf8_lossy(shown, text);
  return FtsError::invalid_value("invalid TSVECTOR text '" + shown + "': " + std::string(why));
}

// One lexeme at `i`: quoted, or bare up to white space or ":".
Result<std::string, FtsError> read_lexeme(std::string_view text, size_t& i) {
  std::string lexeme;
  if (text[i] == '\'') {
    ++i;
    while (true) {
      if (i >= text.size()) return fail(bad_tsvector(text, "unterminated quoted lexeme"));
      const char c = text[i++];
      if (c == '\\') {
        if (i >= text.size()) return fail(bad_tsvector(text, "unterminated quoted lexeme"));
        lexeme += text[i++];
      } else if (c == '\'') {
        if (i < text.size() && text[i] == '\'') {
          lexeme += '\'';
          ++i;
        } else {
          break;
        }
      } else {
        lexeme += c;
      }
    }
  } else {
    while (i < text.size() && !is_space(text[i]) && text[i] != ':') {
      if (text[i] == '\\' && i + 1 < text.size()) ++i;
      lexeme += text[i++];
    }
  }
  if (lexeme.empty()) return fail(bad_tsvector(text, "empty lexeme"));
  if (lexeme.size() > FTS_MAX_LEXEME_BYTES) return fail(lexeme_too_long(lexeme.size()));
  return lexeme;
}

}  // namespace

Result<std::vector<uint8_t>, FtsError> tsvector_from_text(std::string_view text) {
  if (!utf8_valid(text)) return fail(bad_tsvector(text, "not valid UTF-8"));
  TsVectorBuilder builder;
  size_t i = 0;
  while (true) {
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size()) break;
    const std::string lexeme = DZ_TRY(read_lexeme(text, i));
    if (i >= text.size() || text[i] != ':') {
      DZ_CHECK(builder.add_lexeme(lexeme));
      continue;
    }
    ++i;
    while (true) {
      uint32_t position = 0;
      const size_t start = i;
      while (i < text.size() && text[i] >= '0' && text[i] <= '9' && position <= FTS_MAX_POSITION)
        position = position * 10 + static_cast<uint32_t>(text[i++] - '0');
      if (i == start) return fail(bad_tsvector(text, "a position must follow ':' or ','"));
      if (position < 1 || position > FTS_MAX_POSITION)
        return fail(bad_tsvector(text, "a position must lie between 1 and " + std::to_string(FTS_MAX_POSITION)));
      uint8_t weight = 0;
      if (i < text.size() && ((text[i] >= 'A' && text[i] <= 'D') || (text[i] >= 'a' && text[i] <= 'd'))) {
        const char letter = static_cast<char>(text[i++] & ~0x20);
        weight = static_cast<uint8_t>('D' - letter);
      }
      DZ_CHECK(builder.add_position(lexeme, static_cast<uint16_t>(position), weight));
      if (i < text.size() && text[i] == ',') {
        ++i;
        continue;
      }
      break;
    }
    if (i < text.size() && !is_space(text[i]))
      return fail(bad_tsvector(text, "white space must follow a lexeme's positions"));
  }
  return encode_tsvector(std::move(builder));
}

std::string tsvector_to_text_or_invalid(std::span<const uint8_t> bytes) {
  auto text = tsvector_to_text(bytes, nullptr);
  return text ? std::move(*text) : std::string("<invalid tsvector>");
}

}  // namespace dz::sql::fts

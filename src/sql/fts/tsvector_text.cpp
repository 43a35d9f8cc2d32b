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
    out += '\'';
    append_utf8_lossy(out, e->lexeme);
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

std::string tsvector_to_text_or_invalid(std::span<const uint8_t> bytes) {
  auto text = tsvector_to_text(bytes, nullptr);
  return text ? std::move(*text) : std::string("<invalid tsvector>");
}

}  // namespace dz::sql::fts

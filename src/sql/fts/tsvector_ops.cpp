#include "sql/fts/tsvector_ops.hpp"

#include "sql/fts/fts_limits.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/tsvector.hpp"

namespace dz::sql::fts {
namespace {

// Adds every entry of `bytes` to `builder`, each word re-weighted by
// `weight_of(lexeme, word)`. Steps count lexemes and words together.
template <class WeightOf>
Result<void, FtsError> add_all(std::span<const uint8_t> bytes, uint32_t count, TsVectorBuilder& builder,
                               FtsSteps& steps, WeightOf weight_of) {
  TsVectorReader reader(bytes, count);
  while (true) {
    std::optional<TsVectorEntry> e = DZ_TRY(reader.next());
    if (!e) break;
    DZ_CHECK(steps.step());
    if (e->words.empty()) {
      DZ_CHECK(builder.add_lexeme(e->lexeme));
      continue;
    }
    for (uint16_t i = 0; i < e->words.size(); ++i) {
      const uint16_t w = e->words[i];
      DZ_CHECK(steps.step());
      DZ_CHECK(builder.add_position(e->lexeme, word_position(w), weight_of(e->lexeme, w)));
    }
  }
  return steps.check();
}

Result<std::vector<uint8_t>, FtsError> finish(TsVectorBuilder builder, FtsSteps& steps) {
  if (steps.has_flag()) return encode_tsvector_cancellable(std::move(builder), steps);
  return encode_tsvector(std::move(builder));
}

bool overflowed(const TsVectorHeader& h) { return (h.flags & TSVECTOR_FLAG_POSITION_OVERFLOW) != 0; }

}  // namespace

Result<std::vector<uint8_t>, FtsError> tsvector_concat_bytes(std::span<const uint8_t> left,
                                                             std::span<const uint8_t> right,
                                                             const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsVectorHeader lh = DZ_TRY(check_tsvector_header(left));
  TsVectorHeader rh = DZ_TRY(check_tsvector_header(right));
  TsVectorBuilder builder;
  auto keep = [](std::string_view, uint16_t w) { return word_weight(w); };
  DZ_CHECK(add_all(left, lh.count, builder, steps, keep));
  DZ_CHECK(add_all(right, rh.count, builder, steps, keep));
  if (overflowed(lh) || overflowed(rh)) builder.set_position_overflow();
  return finish(std::move(builder), steps);
}

Result<std::vector<uint8_t>, FtsError> tsvector_strip_bytes(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsVectorHeader h = DZ_TRY(check_tsvector_header(bytes));
  TsVectorBuilder builder;
  TsVectorReader reader(bytes, h.count);
  while (true) {
    std::optional<TsVectorEntry> e = DZ_TRY(reader.next());
    if (!e) break;
    DZ_CHECK(steps.step());
    DZ_CHECK(builder.add_lexeme(e->lexeme));
  }
  DZ_CHECK(steps.check());
  return encode_tsvector(std::move(builder));
}

Result<std::vector<uint8_t>, FtsError> fts_setweight_all_bytes(std::span<const uint8_t> bytes, uint8_t weight,
                                                               const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsVectorHeader h = DZ_TRY(check_tsvector_header(bytes));
  TsVectorBuilder builder;
  DZ_CHECK(add_all(bytes, h.count, builder, steps, [weight](std::string_view, uint16_t) { return weight; }));
  if (overflowed(h)) builder.set_position_overflow();
  return finish(std::move(builder), steps);
}

Result<std::vector<uint8_t>, FtsError> fts_setweight_lexemes_bytes(
    std::span<const uint8_t> bytes, uint8_t weight, const std::unordered_set<std::string_view>& lexemes,
    const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsVectorHeader h = DZ_TRY(check_tsvector_header(bytes));
  TsVectorBuilder builder;
  DZ_CHECK(add_all(bytes, h.count, builder, steps, [&](std::string_view lexeme, uint16_t w) {
    return lexemes.contains(lexeme) ? weight : word_weight(w);
  }));
  if (overflowed(h)) builder.set_position_overflow();
  return finish(std::move(builder), steps);
}

Result<uint8_t, FtsError> parse_weight_letter(std::string_view text) {
  if (text.size() == 1) {
    char c = text[0];
    if (c >= 'a' && c <= 'd') c = static_cast<char>(c - 32);
    if (c >= 'A' && c <= 'D') return static_cast<uint8_t>('D' - c);
  }
  const unsigned first = text.empty() ? 0u : static_cast<unsigned char>(text[0]);
  return fail(FtsError::invalid_value("unrecognized weight: " + std::to_string(first)));
}

}  // namespace dz::sql::fts

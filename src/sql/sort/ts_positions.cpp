#include "sql/sort/ts_positions.hpp"

namespace dz::sql {

Result<std::vector<uint16_t>, SqlError> tsvector_lexeme_positions(std::span<const TsLexemeView> entries,
                                                                  std::string_view lexeme, uint8_t weight_mask,
                                                                  bool prefix, const CancelFlag* flag,
                                                                  uint64_t& steps) {
  return lexeme_positions_in(
      entries, [](const TsLexemeView& e) { return e.lexeme; },
      [](const TsLexemeView& e) { return e.positions; }, lexeme, weight_mask, prefix, flag, steps);
}

}  // namespace dz::sql

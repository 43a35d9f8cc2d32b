#include <unordered_set>
#include <vector>

#include "sql/fts/fts_steps.hpp"
#include "sql/fts/rank.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/fts/tsquery.hpp"
#include "sql/fts/unicode_text.hpp"
#include "sql/fts/word_segmenter.hpp"

namespace dz::sql::fts {
namespace {

// Lexemes of the leaves under an even number of NOTs.
void collect_positive_lexemes(const TsQueryNode& n, size_t nots, std::unordered_set<std::string>& out) {
  switch (n.kind) {
    case TsQueryNode::Kind::Lexeme:
      if (nots % 2 == 0) out.insert(n.lexeme);
      return;
    case TsQueryNode::Kind::Not:
      collect_positive_lexemes(*n.left, nots + 1, out);
      return;
    default:
      collect_positive_lexemes(*n.left, nots, out);
      collect_positive_lexemes(*n.right, nots, out);
  }
}

}  // namespace

Result<std::string, FtsError> fts_headline_text(bool english, std::string_view document,
                                                std::span<const uint8_t> query, const CancelFlag* cancel) {
  FtsSteps steps(cancel);
  DZ_CHECK(steps.check());
  TsQueryNode::Ptr tree = DZ_TRY(TsQuery::decode_cancellable(query, cancel));
  std::unordered_set<std::string> lexemes;
  collect_positive_lexemes(*tree, 0, lexemes);

  std::string out;
  out.reserve(document.size() + 16);
  size_t copied = 0;
  if (!lexemes.empty()) {
    for (const Segment& seg : segment_words(document)) {
      DZ_CHECK(steps.step());
      const std::string_view piece = document.substr(seg.begin, seg.end - seg.begin);
      const std::string lowered = lower_full(piece);
      const std::optional<std::string> normalized = fts_normalize_word(lowered, english);
      if (!normalized) continue;
      if (!lexemes.contains(*normalized) && !lexemes.contains(lowered)) continue;
      out.append(document.substr(copied, seg.begin - copied));
      out += "<b>";
      out.append(piece);
      out += "</b>";
      copied = seg.end;
    }
  }
  out.append(document.substr(copied));
  DZ_CHECK(steps.check());
  return out;
}

}  // namespace dz::sql::fts

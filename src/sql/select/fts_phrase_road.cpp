#include "sql/select/fts_phrase_road.hpp"

#include <algorithm>

#include "sql/access/key_values.hpp"
#include "sql/access/posting_positions.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

namespace {

bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

bool key_equal(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

}  // namespace

std::optional<PhraseNode> phrase_of_inverted_scan(const path::InvertedScan& scan, const TableSchema& table) {
  if (scan.kind != InvertedIndexKind::Kind::Fts) return std::nullopt;
  if (table.columns[scan.column].data_type.is(ValueKind::Text) && scan.kind_param != fts::TsConfig::kEnglishId) {
    return std::nullopt;
  }
  const auto* match = scan.predicate.as<expr::BinaryOp>();
  if (match == nullptr || match->op != BinaryOperator::JsonPathMatch) return std::nullopt;
  const std::optional<Value> query = expr_constant_value(*match->right);
  if (!query || !query->is(ValueKind::TsQuery)) return std::nullopt;
  auto tree = fts::TsQuery::decode(query->as_bytes());
  if (!tree || !is_pure_phrase_query(**tree)) return std::nullopt;
  return compile_phrase_tree(**tree, scan.probe_keys);
}

Result<RowKeys, SqlError> phrase_matching_keys(ScanSource& source, const TableSchema& table,
                                               const path::InvertedScan& scan, const PhraseNode& phrase) {
  const CancelFlag* cancel = source.cancel();
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(scan.tree_name));
  std::vector<PostingPositions> lists;
  lists.reserve(scan.probe_keys.size());
  for (const std::vector<uint8_t>& lexeme : scan.probe_keys) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    lists.push_back(DZ_TRY(read_posting_positions(source, tree, lexeme, PostingKeyForm::RowKey)));
    // A lexeme in no row: no row matches, and the later lists are not read.
    if (lists.back().size() == 0) return RowKeys{};
  }
  const size_t driver = fewest_postings(lists);
  std::vector<size_t> cursor(lists.size(), 0);
  std::vector<std::vector<uint16_t>> ordered(lists.size());
  std::vector<std::span<const uint16_t>> row_words(lists.size());
  PhraseSteps steps{cancel, 0};
  CancelPoll poll(cancel);
  std::optional<EntryQualifier> recheck;
  RowKeys out;
  for (size_t d = 0; d < lists[driver].size(); ++d) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const std::span<const uint8_t> key = lists[driver].key_of(d);
    bool everywhere = true;
    bool position_lost = false;
    for (size_t l = 0; l < lists.size() && everywhere; ++l) {
      size_t& at = cursor[l];
      if (l == driver) {
        at = d;
      } else {
        while (at < lists[l].size() && key_less(lists[l].key_of(at), key)) {
          if (poll.tick()) return fail(SqlError::interrupted());
          ++at;
        }
        everywhere = at < lists[l].size() && key_equal(lists[l].key_of(at), key);
      }
      if (!everywhere) break;
      row_words[l] = lists[l].words_of(at);
      if (!words_in_position_order(row_words[l])) {
        ordered[l].assign(row_words[l].begin(), row_words[l].end());
        order_words_by_position(ordered[l]);
        row_words[l] = ordered[l];
      }
      position_lost = position_lost || (!row_words[l].empty() && fts::word_position(row_words[l].front()) == 0);
    }
    if (!everywhere) continue;
    if (position_lost) {
      std::optional<txn::Bytes> stored = DZ_TRY(source.get(table.name, key));
      if (!stored) continue;
      if (!recheck) recheck.emplace(table, &scan.predicate, nullptr, cancel);
      if (DZ_TRY((*recheck)(key, *stored))) out.emplace_back(key.begin(), key.end());
      continue;
    }
    if (DZ_TRY(phrase_matches(phrase, row_words, steps))) out.emplace_back(key.begin(), key.end());
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return out;
}

}  // namespace dz::sql

#include "sql/select/fts_phrase_road.hpp"

#include <algorithm>

#include "sql/access/key_values.hpp"
#include "sql/access/posting_positions.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/fts/fts_limits.hpp"
#include "sql/fts/tokenizer.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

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

namespace {

bool key_less(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end());
}

// Entries named by INTEGER id.
struct IdKeys {
  using Key = int64_t;
  static constexpr PostingKeyForm kForm = PostingKeyForm::IntegerId;
  static Key key(const PostingPositions& list, size_t i) { return list.ids[i]; }
  static bool less(Key a, Key b) { return a < b; }
  static std::vector<uint8_t> row_key(Key id) {
    std::vector<uint8_t> out;
    encode_key_integer(out, static_cast<uint8_t>(KeyTag::Integer), id);
    return out;
  }
};

// Entries named by encoded row key.
struct ByteKeys {
  using Key = std::span<const uint8_t>;
  static constexpr PostingKeyForm kForm = PostingKeyForm::RowKey;
  static Key key(const PostingPositions& list, size_t i) { return list.key_of(i); }
  static bool less(Key a, Key b) { return key_less(a, b); }
  static std::vector<uint8_t> row_key(Key k) { return std::vector<uint8_t>(k.begin(), k.end()); }
};

// Calls `keep(key)` for each matching row, in key order.
template <class Keys, class Keep>
Result<void, SqlError> each_phrase_match(ScanSource& source, const TableSchema& table, const path::InvertedScan& scan,
                                         const PhraseNode& phrase, Keep&& keep) {
  const CancelFlag* cancel = source.cancel();
  if (source.cancelled()) return fail(SqlError::interrupted());
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(scan.tree_name));
  std::vector<PostingPositions> lists;
  lists.reserve(scan.probe_keys.size());
  for (const std::vector<uint8_t>& lexeme : scan.probe_keys) {
    if (source.cancelled()) return fail(SqlError::interrupted());
    lists.push_back(DZ_TRY(read_posting_positions(source, tree, lexeme, Keys::kForm)));
    // A lexeme in no row: no row matches, and the later lists are not read.
    if (lists.back().size() == 0) return {};
  }
  const size_t driver = fewest_postings(lists);
  std::vector<size_t> cursor(lists.size(), 0);
  std::vector<std::vector<uint16_t>> ordered(lists.size());
  std::vector<std::span<const uint16_t>> row_words(lists.size());
  PhraseSteps steps{cancel, 0};
  CancelPoll poll(cancel);
  std::optional<EntryQualifier> recheck;
  for (size_t d = 0; d < lists[driver].size(); ++d) {
    if (poll.tick()) return fail(SqlError::interrupted());
    const typename Keys::Key key = Keys::key(lists[driver], d);
    bool everywhere = true;
    bool position_lost = false;
    for (size_t l = 0; l < lists.size() && everywhere; ++l) {
      size_t& at = cursor[l];
      if (l == driver) {
        at = d;
      } else {
        while (at < lists[l].size() && Keys::less(Keys::key(lists[l], at), key)) {
          if (poll.tick()) return fail(SqlError::interrupted());
          ++at;
        }
        everywhere = at < lists[l].size() && !Keys::less(key, Keys::key(lists[l], at));
      }
      if (!everywhere) break;
      row_words[l] = lists[l].words_of(at);
      if (!stored_words_in_position_order(row_words[l])) {
        ordered[l].assign(row_words[l].begin(), row_words[l].end());
        order_words_by_position(ordered[l]);
        row_words[l] = ordered[l];
      }
      position_lost = position_lost || (!row_words[l].empty() && fts::word_position(row_words[l].front()) == 0);
    }
    if (!everywhere) continue;
    if (position_lost) {
      const std::vector<uint8_t> row_key = Keys::row_key(key);
      std::optional<txn::Bytes> stored = DZ_TRY(source.get(table.name, row_key));
      if (!stored) continue;
      if (!recheck) recheck.emplace(table, &scan.predicate, nullptr, cancel);
      if (DZ_TRY((*recheck)(row_key, *stored))) keep(key);
      continue;
    }
    if (DZ_TRY(phrase_matches(phrase, row_words, steps))) keep(key);
  }
  if (source.cancelled()) return fail(SqlError::interrupted());
  return {};
}

}  // namespace

Result<RowKeys, SqlError> phrase_matching_keys(ScanSource& source, const TableSchema& table,
                                               const path::InvertedScan& scan, const PhraseNode& phrase) {
  RowKeys out;
  DZ_CHECK(each_phrase_match<ByteKeys>(source, table, scan, phrase,
                                       [&](std::span<const uint8_t> key) { out.emplace_back(key.begin(), key.end()); }));
  return out;
}

Result<std::vector<int64_t>, SqlError> phrase_matching_ids(ScanSource& source, const TableSchema& table,
                                                           const path::InvertedScan& scan, const PhraseNode& phrase) {
  std::vector<int64_t> out;
  DZ_CHECK(each_phrase_match<IdKeys>(source, table, scan, phrase, [&](int64_t id) { out.push_back(id); }));
  return out;
}

}  // namespace dz::sql

#include "sql/access/posting_positions.hpp"

#include <algorithm>
#include <limits>

#include "base/le.hpp"
#include "sql/access/leaf_walk.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/fts/postings.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

Result<void, SqlError> too_many_words() {
  return fail(SqlError::invalid_value("posting list exceeds 4294967295 position words"));
}

}  // namespace

Result<PostingPositions, SqlError> read_posting_positions(ScanSource& source, const txn::TableDescriptor& tree,
                                                          std::span<const uint8_t> lexeme, PostingKeyForm form,
                                                          bool with_words) {
  const std::vector<uint8_t> prefix = fts::fts_posting_prefix(lexeme);
  const CancelFlag* cancel = source.cancel();
  PostingPositions out;
  out.ends.reserve(1025);
  if (with_words) out.words.reserve(2048);
  if (form == PostingKeyForm::IntegerId) {
    out.ids.reserve(1024);
  } else {
    out.key_ends.reserve(1025);
  }
  uint64_t copied = 0;
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(
      source, tree.root_page, prefix, counted, false, true,
      [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); },
      [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        const std::span<const uint8_t> row_key = key.subspan(prefix.size());
        if (form == PostingKeyForm::IntegerId) {
          if (row_key.empty() || row_key[0] != static_cast<uint8_t>(KeyTag::Integer)) {
            return fail(SqlError::invalid_value("not an integer key"));
          }
          out.ids.push_back(DZ_TRY(decode_key_integer(row_key.subspan(1))).value);
        } else {
          out.keys.insert(out.keys.end(), row_key.begin(), row_key.end());
          if (out.keys.size() > std::numeric_limits<uint32_t>::max()) DZ_CHECK(too_many_words());
          out.key_ends.push_back(static_cast<uint32_t>(out.keys.size()));
        }
        // An odd trailing byte is no word. Words are copied in runs that
        // end where the count of copied words reaches a multiple of 256,
        // where the flag is tested.
        const size_t n = with_words ? value.size() / 2 : 0;
        for (size_t i = 0; i < n;) {
          if (copied % CancelPoll::kInterval == 0 && cancel != nullptr && cancel->is_cancelled()) {
            return fail(SqlError::interrupted());
          }
          const size_t run = std::min(n - i, CancelPoll::kInterval - copied % CancelPoll::kInterval);
          const size_t at = out.words.size();
          out.words.resize(at + run);
          for (size_t k = 0; k < run; ++k) out.words[at + k] = load_u16(value.data() + 2 * (i + k));
          i += run;
          copied += run;
        }
        if (out.words.size() > std::numeric_limits<uint32_t>::max()) DZ_CHECK(too_many_words());
        out.ends.push_back(static_cast<uint32_t>(out.words.size()));
        return true;
      }));
  return out;
}

size_t fewest_postings(std::span<const PostingPositions> lists) {
  size_t best = 0;
  for (size_t i = 1; i < lists.size(); ++i) {
    if (lists[i].size() < lists[best].size()) best = i;
  }
  return best;
}

}  // namespace dz::sql

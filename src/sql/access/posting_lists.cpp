#include "sql/access/posting_lists.hpp"

#include <algorithm>
#include <cstddef>

#include "sql/access/leaf_walk.hpp"
#include "sql/fts/postings.hpp"

namespace dz::sql {

namespace {

bool starts_with(std::span<const uint8_t> key, std::span<const uint8_t> prefix) {
  return key.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), key.begin());
}

}  // namespace

Result<RowKeys, SqlError> posting_row_keys(ScanSource& source, const txn::TableDescriptor& tree,
                                           std::span<const uint8_t> probe) {
  const std::vector<uint8_t> prefix = fts::fts_posting_prefix(probe);
  RowKeys keys;
  ScannedCells counted(source);
  DZ_CHECK(walk_leaves_from(
      source, tree.root_page, prefix, counted, true, false,
      [&](std::span<const uint8_t> key) { return !starts_with(key, prefix); },
      [&](std::span<const uint8_t> key, std::span<const uint8_t>) -> Result<bool, SqlError> {
        // Every key reaching here starts with the prefix, which ends the
        // escaped term: the row key is what follows it, taken without
        // decoding the term again byte by byte.
        keys.emplace_back(key.begin() + static_cast<std::ptrdiff_t>(prefix.size()), key.end());
        return true;
      }));
  return keys;
}

Result<RowKeys, SqlError> intersect_row_keys(RowKeys running, const RowKeys& other, CancelPoll& poll) {
  RowKeys out;
  size_t i = 0;
  size_t j = 0;
  while (i < running.size() && j < other.size()) {
    if (poll.tick()) return fail(SqlError::interrupted());
    if (running[i] < other[j]) {
      ++i;
    } else if (other[j] < running[i]) {
      ++j;
    } else {
      out.push_back(std::move(running[i]));
      ++i;
      ++j;
    }
  }
  return out;
}

}  // namespace dz::sql

#include "sql/write/row_id.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "txn/scope_cells.hpp"
#include "txn/write_visit.hpp"

namespace dz::sql {

namespace {

// Side entries of this module start with this tag byte, so that a foreign
// entry under the same table name is never read as a row id.
constexpr char kSideTag = 'R';

std::vector<uint8_t> integer_key(int64_t v) {
  std::vector<uint8_t> k;
  encode_key_integer(k, static_cast<uint8_t>(KeyTag::Integer), v);
  return k;
}

// Whether the table holds a key at or above the encoded integer `from`.
Result<std::optional<std::vector<uint8_t>>, SqlError> first_key_from(txn::WriteTxn& txn, std::string_view table,
                                                                      const std::vector<uint8_t>& from) {
  std::optional<std::vector<uint8_t>> found;
  DZ_CHECK(txn.table_scan_from<SqlError>(table, from, [&](txn::ByteView key, txn::ByteView) -> Result<bool, SqlError> {
    found.emplace(key.begin(), key.end());
    return false;
  }));
  return found;
}

Result<int64_t, SqlError> decode_integer_key(std::span<const uint8_t> key) {
  if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) {
    return fail(SqlError::invalid_value("row key is not an INTEGER"));
  }
  return DZ_TRY(decode_key_integer(key.subspan(1))).value;
}

}  // namespace

Result<std::optional<int64_t>, SqlError> largest_integer_key(txn::WriteTxn& txn, std::string_view table) {
  auto& side = txn.side_map();
  if (auto it = side.find(std::string(table)); it != side.end()) {
    const std::string& s = it->second;
    if (s.size() == 9 && s[0] == kSideTag) {
      int64_t v = 0;
      std::memcpy(&v, s.data() + 1, 8);
      return v;
    }
  }
  // The bisection's probes are bookkeeping, not entries the statement scans.
  const txn::ThreadScopePause not_counted;
  auto first = DZ_TRY(first_key_from(txn, table, {}));
  if (!first) return std::optional<int64_t>();
  // No reverse walk: the largest key is the largest x for which some key
  // at or above x exists, found by bisection over the INTEGER range.
  __int128 lo = DZ_TRY(decode_integer_key(*first));  // a key >= lo exists
  __int128 hi = static_cast<__int128>(std::numeric_limits<int64_t>::max()) + 1;  // none >= hi
  while (hi - lo > 1) {
    const __int128 mid = lo + (hi - lo) / 2;
    auto at = DZ_TRY(first_key_from(txn, table, integer_key(static_cast<int64_t>(mid))));
    if (at) {
      lo = DZ_TRY(decode_integer_key(*at));
    } else {
      hi = mid;
    }
  }
  const auto largest = static_cast<int64_t>(lo);
  remember_largest_integer_key(txn, table, largest);
  return largest;
}

void remember_largest_integer_key(txn::WriteTxn& txn, std::string_view table, int64_t key) {
  std::string s(9, '\0');
  s[0] = kSideTag;
  std::memcpy(s.data() + 1, &key, 8);
  txn.side_map()[std::string(table)] = std::move(s);
}

}  // namespace dz::sql

#include "sql/write/row_id.hpp"

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "sql/access/leaf_walk.hpp"
#include "sql/access/write_scan_source.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"

namespace dz::sql {

namespace {

// Side entries of this module start with this tag byte, so that a foreign
// entry under the same table name is never read as a row id.
constexpr char kSideTag = 'R';


// The table's last live key through the transaction: one descent to the
// end of the tree, stepping back over erased cells. Values are not read.
Result<std::optional<std::vector<uint8_t>>, SqlError> last_live_key(txn::WriteTxn& txn, std::string_view table) {
  WriteScanSource source(txn);
  const txn::TableDescriptor tree = DZ_TRY(source.resolve(table));
  storage::Cursor cursor = DZ_TRY(btree_seek_before(source, tree.root_page, std::nullopt));
  while (cursor.valid) {
    const storage::Page* leaf = DZ_TRY(source.page(cursor.leaf, {}));
    const storage::BodyView b = leaf->bytes();
    for (size_t i = size_t{cursor.index} + 1; i-- > 0;) {
      const storage::LeafCell cell = storage::leaf_node::read_cell(b, i);
      if (cell.kind != storage::ValueKind::Tombstone) return std::optional<std::vector<uint8_t>>(std::in_place, cell.key.begin(), cell.key.end());
    }
    DZ_TRY(btree_prev_leaf(cursor, source));
  }
  return std::optional<std::vector<uint8_t>>();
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
  auto last = DZ_TRY(last_live_key(txn, table));
  if (!last) return std::optional<int64_t>();
  const int64_t largest = DZ_TRY(decode_integer_key(*last));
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

// The leaf of a table's tree that holds a row keyed by one INTEGER, found by
// descending a snapshot, for tests that damage that leaf's frame on disk.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "storage/page/branch_node.hpp"
#include "txn/read_txn.hpp"

namespace dz::sql::testing {

inline storage::PageId leaf_holding_row(txn::ReadTxn& snap, std::string_view table, int64_t id) {
  std::vector<uint8_t> key;
  encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), id);
  storage::PageId at = snap.resolve_table(table)->root_page;
  for (;;) {
    auto pg = snap.load_page(at);
    EXPECT_TRUE(pg);
    const storage::BodyView b = (*pg)->bytes();
    if (storage::page::page_type(b) != static_cast<uint16_t>(storage::PageType::Branch)) return at;
    at = storage::branch_node::child_at(b, storage::branch_node::search(b, key));
  }
}

}  // namespace dz::sql::testing

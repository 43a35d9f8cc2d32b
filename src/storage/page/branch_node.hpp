// Branch pages: cells of (child page id u32, key length u16, separator key);
// the right child sits in the page header. Child i holds the keys below
// separator i; a key equal to a separator belongs to the child on its right.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "storage/page/page.hpp"

namespace dz::storage {

struct BranchCell {
  PageId child = 0;
  std::span<const uint8_t> key;
};

namespace branch_node {

// Index of the first separator strictly greater than the key.
size_t search(BodyView b, std::span<const uint8_t> key);
// Child for a search index: cell i's child, or the right child at the count.
PageId child_at(BodyView b, size_t index);
BranchCell read_cell(BodyView b, size_t index);
void set_child_at(BodyMut b, size_t index, PageId child);
std::vector<uint8_t> encode_cell(PageId child, std::span<const uint8_t> key);

// Structural checks for a branch received from elsewhere; the text of the
// first problem found. The right child stays in the header.
Result<std::vector<BranchCell>, std::string> checked_decode(BodyView b);

}  // namespace branch_node

// Records that the child at `index` split into (left, right) at `key`.
bool insert_separator(BodyMut b, size_t index, PageId left, std::span<const uint8_t> key,
                      PageId right);

}  // namespace dz::storage

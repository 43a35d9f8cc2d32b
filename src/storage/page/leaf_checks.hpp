// The leaf and branch structure checks, optionally collecting the cells.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"

namespace dz::storage {

// The text of the first problem, or nothing; `out` (if given) receives the
// cells in index order.
std::optional<std::string> check_leaf(BodyView b, std::vector<LeafCell>* out);
std::optional<std::string> check_branch(BodyView b, std::vector<BranchCell>* out);

}  // namespace dz::storage

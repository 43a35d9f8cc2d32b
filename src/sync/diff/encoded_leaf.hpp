// A leaf's entries written in patch form away from the walk that needs
// them (on the pool, as the leaf is read ahead), where that cannot change
// what the walk would report.
#pragma once

#include <cstdint>
#include <optional>

#include "storage/page/page.hpp"
#include "sync/patch/sync_patch.hpp"
#include "sync/transport/unset_bytes.hpp"

namespace dz::sync {

// The entries of a leaf in the form they take in a plain patch (key
// length, value length, kind, key, value), in cell order.
struct EncodedLeaf {
  UnsetBytes bytes;
  uint64_t count = 0;
  uint64_t counted_size = 0;  // 27 + key + value per entry, as the diff counts it
};

// The entries of the checked leaf body `b`, when none of them can fail a
// check of the diff: no value in an overflow chain, no key over the sync
// limit, no deleted key carrying bytes. Otherwise none, and the walk takes
// the cells one by one as before, meeting the first failure in order.
std::optional<EncodedLeaf> encode_clean_leaf(storage::BodyView b);

}  // namespace dz::sync

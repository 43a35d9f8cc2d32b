// A judgement of the patches a responder receives, made by a layer that
// knows what its trees hold (the SQL catalog: a table's definition is not
// replaced by a different one under the rows it describes). A refusal ends
// the session before the patch is written, and the session's transaction,
// with every patch written before it, is dropped.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "storage/error.hpp"

namespace dz::txn {
class WriteTxn;
}

namespace dz::sync {

class PatchView;

class PatchCheck {
 public:
  virtual ~PatchCheck() = default;
  // Whether patches for `table` are judged. Such a patch is read whole
  // before any of its entries is written.
  virtual bool judges(std::string_view table) const = 0;
  // Why `patch` may not be written into `table` of `txn`, which holds the
  // session's earlier patches; nothing when it may. The text goes to the
  // peer as it stands.
  virtual Result<std::optional<std::string>, storage::StorageError> refusal(txn::WriteTxn& txn,
                                                                            std::string_view table,
                                                                            const PatchView& patch) const = 0;
};

}  // namespace dz::sync

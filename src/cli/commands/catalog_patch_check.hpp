// What a listening shell requires of the catalog patches it receives: a
// table that both databases hold keeps its definition. A sender whose table
// of the same name has other columns, types or constraints would otherwise
// put its definition over the listener's rows, which would then be read
// under columns they were not written for.
#pragma once

#include "sync/apply/patch_check.hpp"

namespace dz::cli {

class CatalogPatchCheck final : public sync::PatchCheck {
 public:
  bool judges(std::string_view table) const override;
  // Refuses a patch that gives a table the listener holds another
  // definition, or deletes its definition.
  Result<std::optional<std::string>, storage::StorageError> refusal(txn::WriteTxn& txn, std::string_view table,
                                                                    const sync::PatchView& patch) const override;
};

}  // namespace dz::cli

#include "cli/commands/catalog_patch_check.hpp"

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "sql/schema/schema.hpp"
#include "sql/schema/table_definition.hpp"
#include "sync/patch/patch_view.hpp"
#include "txn/write_txn.hpp"

namespace dz::cli {

namespace {

std::optional<std::string> redefined(std::span<const uint8_t> key) {
  return fmt::format("table '{}' is defined differently by the two databases", utf8_lossy(key));
}

}  // namespace

bool CatalogPatchCheck::judges(std::string_view table) const { return table == sql::kSchemaTree; }

Result<std::optional<std::string>, storage::StorageError> CatalogPatchCheck::refusal(
    txn::WriteTxn& txn, std::string_view table, const sync::PatchView& patch) const {
  for (const sync::PatchEntryView& e : patch) {
    auto held = txn.table_get(table, e.key);
    // A listener without a catalog holds no table the patch could redefine.
    if (!held && held.error().is(storage::StorageError::Kind::TableNotFound)) return std::nullopt;
    if (!held) return fail(std::move(held).error());
    if (!*held) continue;
    if (e.kind == sync::EntryKind::Tombstone) return redefined(e.key);
    auto same = sql::same_table_definition(**held, e.value);
    if (!same)
      return std::optional<std::string>(fmt::format("table '{}' has a definition that cannot be read: {}",
                                                    utf8_lossy(e.key), same.error().display()));
    if (!*same) return redefined(e.key);
  }
  return std::nullopt;
}

}  // namespace dz::cli

#include "sql/compiled/compiled_scan_order.hpp"

#include "sql/access/execute_access_path.hpp"

namespace dz::sql {

namespace {

constexpr size_t kMaxChoices = 8;

}  // namespace

std::optional<KeyOrderRead> KeyOrderChoices::choose(const SelectStmt& stmt, const TableSchema& table,
                                                    const AccessPath& path) {
  // The test switch turns key-order reads off for every statement at once.
  if (!access_shortcuts().key_order_reads) return std::nullopt;
  Shape shape{path.index(), {}, 0};
  if (const auto* scan = std::get_if<path::IndexScan>(&path)) {
    shape.index = scan->index_name;
    shape.fixed = scan->eq_count;
  } else if (const auto* prefix = std::get_if<path::PkPrefix>(&path)) {
    shape.fixed = prefix->prefix_values.size();
  }
  {
    std::lock_guard lock(mu_);
    for (const Choice& c : choices_) {
      if (c.shape == shape) return c.order;
    }
  }
  std::optional<KeyOrderRead> order = plan_key_order(stmt, table, path);
  std::lock_guard lock(mu_);
  if (choices_.size() < kMaxChoices) choices_.push_back(Choice{std::move(shape), order});
  return order;
}

}  // namespace dz::sql

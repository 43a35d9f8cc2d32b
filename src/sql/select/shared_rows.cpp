#include "sql/select/shared_rows.hpp"

#include "sql/schema/names.hpp"

namespace dz::sql {

SharedRowsRef make_shared_rows(std::vector<std::string> columns, std::vector<Row> rows,
                               std::vector<Collation> collations) {
  return std::make_shared<const SharedRows>(SharedRows{std::move(columns), std::move(rows), std::move(collations)});
}

SharedRowsRef CteMap::get(std::string_view name) const {
  auto it = map_.find(std::string(name));
  return it == map_.end() ? nullptr : it->second;
}

SharedRowsRef CteMap::insert(std::string name, SharedRowsRef rows) {
  auto [it, fresh] = map_.try_emplace(std::move(name), rows);
  if (fresh) return nullptr;
  SharedRowsRef old = std::move(it->second);
  it->second = std::move(rows);
  return old;
}

SharedRowsRef CteMap::erase(std::string_view name) {
  auto it = map_.find(std::string(name));
  if (it == map_.end()) return nullptr;
  SharedRowsRef old = std::move(it->second);
  map_.erase(it);
  return old;
}

bool CteMap::contains_ignore_case(std::string_view name) const {
  for (const auto& [key, value] : map_) {
    if (str_eq_ignore_ascii_case(key, name)) return true;
  }
  return false;
}

Result<std::vector<Row>, SqlError> clone_rows_cancellable(std::span<const Row> rows, const CancelFlag* cancel) {
  std::vector<Row> out;
  out.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (i % CancelPoll::kInterval == 0) DZ_CHECK(check_cancel(cancel));
    out.push_back(rows[i]);
  }
  DZ_CHECK(check_cancel(cancel));
  return out;
}

}  // namespace dz::sql

#include "sql/access/ann/ann_resident_rows.hpp"

#include "base/secure.hpp"
#include "sql/schema/names.hpp"

namespace dz::sql {

std::string ann_resident_rows_key(std::string_view table) { return "ann_rows:" + fold_name(table); }

AnnResidentRows::~AnnResidentRows() {
  for (auto& [id, bytes] : rows_) {
    if (!bytes.empty()) secure_zero(bytes.data(), bytes.size());
  }
}

std::optional<std::span<const uint8_t>> AnnResidentRows::find(int64_t row_id) const {
  std::shared_lock lock(mu_);
  auto it = rows_.find(row_id);
  if (it == rows_.end()) return std::nullopt;
  // A moved vector keeps its buffer, so a rehash leaves the span valid.
  return std::span<const uint8_t>(it->second);
}

void AnnResidentRows::find_many(std::span<const int64_t> row_ids,
                                std::span<std::optional<std::span<const uint8_t>>> out) const {
  // The lookups are independent: each slot is fetched a stretch ahead, so
  // they wait on memory together rather than one after another.
  constexpr size_t kLookAhead = 16;
  std::shared_lock lock(mu_);
  for (size_t i = 0; i < row_ids.size(); ++i) {
    if (i + kLookAhead < row_ids.size()) rows_.prefetch(row_ids[i + kLookAhead]);
    auto it = rows_.find(row_ids[i]);
    out[i] = it == rows_.end() ? std::nullopt : std::optional<std::span<const uint8_t>>(it->second);
  }
}

void AnnResidentRows::keep(int64_t row_id, std::span<const uint8_t> value) {
  std::lock_guard lock(mu_);
  if (bytes_ + value.size() > kAnnResidentRowBytes || rows_.contains(row_id)) return;
  rows_.emplace(row_id, txn::Bytes(value.begin(), value.end()));
  bytes_ += value.size();
}

std::shared_ptr<AnnResidentRows> ann_resident_rows_for(core::ExtensionMap& map, std::string_view table,
                                                       const AnnTableState& state) {
  const std::string key = ann_resident_rows_key(table);
  auto locked = map.lock();
  auto found = locked.lookup<AnnResidentRows>(key);
  if (found.presence == core::ExtensionMap::Presence::OtherType) return nullptr;
  if (found.presence == core::ExtensionMap::Presence::Present && found.object->state() == state) return found.object;
  auto made = std::make_shared<AnnResidentRows>(state);
  locked.put<AnnResidentRows>(key, made);
  return made;
}

}  // namespace dz::sql

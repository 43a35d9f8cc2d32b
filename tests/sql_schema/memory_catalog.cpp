#include "memory_catalog.hpp"

namespace dz::sql::testing {

namespace {

SqlError missing(std::string_view tree) { return SqlError(storage::StorageError::table_not_found(std::string(tree))); }

ByteSpan as_span(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

CatalogTreeState state_of(const MemoryTree& t) { return CatalogTreeState{true, static_cast<uint32_t>(t.stamp), t.stamp}; }

}  // namespace

Result<CatalogTreeState, SqlError> MemorySnapshot::tree_state(std::string_view tree) {
  ++states_read;
  auto it = trees_.find(std::string(tree));
  if (it == trees_.end()) return CatalogTreeState{};
  return state_of(it->second);
}

Result<void, SqlError> MemorySnapshot::scan_tree(std::string_view tree, const EntryVisitor& visit) {
  if (cancel.is_cancelled()) return fail(SqlError::interrupted());
  auto it = trees_.find(std::string(tree));
  if (it == trees_.end()) return fail(missing(tree));
  for (const auto& [k, v] : it->second.entries) {
    if (cancel.is_cancelled()) return fail(SqlError::interrupted());
    ++entries_read;
    DZ_CHECK(visit(as_span(k), v));
  }
  return {};
}

Result<CatalogTreeState, SqlError> MemoryWriteTxn::ensure_table(std::string_view tree) {
  auto [it, fresh] = trees_.try_emplace(std::string(tree));
  if (fresh) {
    it->second.stamp = db_.next_stamp++;
    changed_ = true;
  }
  return state_of(it->second);
}

Result<void, SqlError> MemoryWriteTxn::create_table(std::string_view tree) {
  auto [it, fresh] = trees_.try_emplace(std::string(tree));
  if (!fresh) return fail(SqlError(storage::StorageError::table_already_exists(std::string(tree))));
  it->second.stamp = db_.next_stamp++;
  changed_ = true;
  return {};
}

Result<bool, SqlError> MemoryWriteTxn::table_insert(std::string_view tree, std::span<const uint8_t> key,
                                                    std::span<const uint8_t> value, bool) {
  ++inserts;
  if (cancel_at_insert && inserts == *cancel_at_insert) cancel.cancel();
  if (cancel.is_cancelled()) return fail(SqlError::interrupted());
  if (fail_at_insert && inserts == *fail_at_insert) {
    return fail(SqlError(storage::StorageError::io_message(storage::IoErrorKind::Other, "injected write failure")));
  }
  auto it = trees_.find(std::string(tree));
  if (it == trees_.end()) return fail(missing(tree));
  auto [pos, fresh] = it->second.entries.insert_or_assign(key_string(key),
                                                          std::vector<uint8_t>(value.begin(), value.end()));
  it->second.stamp = db_.next_stamp++;
  changed_ = true;
  return fresh;
}

Result<void, SqlError> MemoryWriteTxn::table_get_with(std::string_view tree, const EntryVisitor& visit) {
  auto it = trees_.find(std::string(tree));
  if (it == trees_.end()) return fail(missing(tree));
  for (const auto& [k, v] : it->second.entries) {
    if (cancel.is_cancelled()) return fail(SqlError::interrupted());
    ++entries_read;
    DZ_CHECK(visit(as_span(k), v));
  }
  return {};
}

Result<void, SqlError> MemoryWriteTxn::table_scan_from(std::string_view tree, ByteSpan start,
                                                       const ScanVisitor& visit) {
  auto it = trees_.find(std::string(tree));
  if (it == trees_.end()) return fail(missing(tree));
  for (auto e = it->second.entries.lower_bound(key_string(start));
       e != it->second.entries.end(); ++e) {
    if (cancel_at_scanned && ++scanned == *cancel_at_scanned) cancel.cancel();
    if (!DZ_TRY(visit(as_span(e->first), e->second))) break;
  }
  return {};
}

Result<CatalogWriteTxn::SavepointId, SqlError> MemoryWriteTxn::savepoint() {
  const SavepointId id = next_savepoint_++;
  savepoints_[id] = trees_;
  return id;
}

Result<void, SqlError> MemoryWriteTxn::rollback_to_savepoint(SavepointId id) {
  trees_ = savepoints_.at(id);
  return {};
}

void MemoryWriteTxn::release_savepoint(SavepointId id) { savepoints_.erase(id); }

void MemoryWriteTxn::commit() {
  db_.trees = trees_;
  if (changed_) ++db_.commit_generation;
  changed_ = false;
}

void MemoryWriteTxn::put(const std::string& tree, std::string_view key, std::vector<uint8_t> value) {
  MemoryTree& t = trees_[tree];
  t.entries[std::string(key)] = std::move(value);
  t.stamp = db_.next_stamp++;
  changed_ = true;
}

}  // namespace dz::sql::testing

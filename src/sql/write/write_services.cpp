#include "sql/write/write_context.hpp"

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

namespace dz::sql {

namespace {

// Installed once at start-up by the layers that provide them, read by every
// statement afterwards; the pointers are swapped whole.
std::atomic<const WriteServices*> g_services{nullptr};
// Every table installed stays alive: a running statement may still read
// the one it found.
std::mutex g_install;
std::vector<std::unique_ptr<WriteServices>>& installed() {
  static std::vector<std::unique_ptr<WriteServices>> tables;
  return tables;
}

const WriteServices& empty_services() {
  static const WriteServices none{};
  return none;
}

}  // namespace

void install_write_services(const WriteServices& services) {
  const std::lock_guard<std::mutex> lock(g_install);
  const WriteServices& old = write_services();
  auto* merged = installed().emplace_back(std::make_unique<WriteServices>(old)).get();
  if (services.select_in_write_txn != nullptr) merged->select_in_write_txn = services.select_in_write_txn;
  if (services.execute_update != nullptr) merged->execute_update = services.execute_update;
  if (services.execute_delete != nullptr) merged->execute_delete = services.execute_delete;
  if (services.prepare_expr != nullptr) merged->prepare_expr = services.prepare_expr;
  if (services.where_reads_target != nullptr) merged->where_reads_target = services.where_reads_target;
  if (services.filter_rows_by_subqueries != nullptr) {
    merged->filter_rows_by_subqueries = services.filter_rows_by_subqueries;
  }
  g_services.store(merged, std::memory_order_release);
}

const WriteServices& write_services() {
  const WriteServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? *s : empty_services();
}

}  // namespace dz::sql

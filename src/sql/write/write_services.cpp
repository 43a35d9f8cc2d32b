#include "sql/write/write_context.hpp"

#include <atomic>

namespace dz::sql {

namespace {

// Installed once at start-up by the layers that provide them, read by every
// statement afterwards; the pointers are swapped whole.
std::atomic<const WriteServices*> g_services{nullptr};

const WriteServices& empty_services() {
  static const WriteServices none{};
  return none;
}

}  // namespace

void install_write_services(const WriteServices& services) {
  const WriteServices& old = write_services();
  auto* merged = new WriteServices(old);
  if (services.select_in_write_txn != nullptr) merged->select_in_write_txn = services.select_in_write_txn;
  if (services.execute_update != nullptr) merged->execute_update = services.execute_update;
  if (services.execute_delete != nullptr) merged->execute_delete = services.execute_delete;
  if (services.prepare_expr != nullptr) merged->prepare_expr = services.prepare_expr;
  if (services.run_query_with_ctes != nullptr) merged->run_query_with_ctes = services.run_query_with_ctes;
  // The previous table may still be read by a running statement: it is kept.
  g_services.store(merged, std::memory_order_release);
}

const WriteServices& write_services() {
  const WriteServices* s = g_services.load(std::memory_order_acquire);
  return s != nullptr ? *s : empty_services();
}

}  // namespace dz::sql

#include "sql/write/dml_services.hpp"

#include <mutex>

#include "sql/write/delete_executor.hpp"
#include "sql/write/update_executor.hpp"
#include "sql/write/write_select.hpp"
#include "sql/write/write_context.hpp"

namespace dz::sql {

void install_dml_services() {
  static std::once_flag once;
  std::call_once(once, [] {
    WriteServices s;
    s.execute_update = &execute_update;
    s.execute_delete = &execute_delete;
    install_write_services(s);
  });
  install_write_select_services();
}

namespace {
[[maybe_unused]] const bool kDmlInstalled = (install_dml_services(), true);
}  // namespace

}  // namespace dz::sql

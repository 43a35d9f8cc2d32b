#include "sqlite_api.hpp"

#include <dlfcn.h>

#include <map>
#include <memory>

#include "engine.hpp"

namespace bench {

namespace {

template <class Fn>
void bind(SqliteApi& api, Fn& fn, const char* name) {
  fn = reinterpret_cast<Fn>(dlsym(api.handle, name));
  if (fn == nullptr) fatal(api.library + ": missing symbol " + name);
}

}  // namespace

const SqliteApi& SqliteApi::load(const std::string& library) {
  static std::map<std::string, std::unique_ptr<SqliteApi>> loaded;
  auto& slot = loaded[library];
  if (slot) return *slot;
  auto api = std::make_unique<SqliteApi>();
  api->library = library;
  api->handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND);
  if (api->handle == nullptr) fatal("cannot load " + library + ": " + dlerror());
  bind(*api, api->open_v2, "sqlite3_open_v2");
  bind(*api, api->close_v2, "sqlite3_close_v2");
  bind(*api, api->exec, "sqlite3_exec");
  bind(*api, api->errmsg, "sqlite3_errmsg");
  bind(*api, api->prepare_v2, "sqlite3_prepare_v2");
  bind(*api, api->step, "sqlite3_step");
  bind(*api, api->reset, "sqlite3_reset");
  bind(*api, api->finalize, "sqlite3_finalize");
  bind(*api, api->bind_int64, "sqlite3_bind_int64");
  bind(*api, api->bind_blob, "sqlite3_bind_blob");
  bind(*api, api->column_blob, "sqlite3_column_blob");
  bind(*api, api->column_bytes, "sqlite3_column_bytes");
  bind(*api, api->column_text, "sqlite3_column_text");
  bind(*api, api->libversion, "sqlite3_libversion");
  slot = std::move(api);
  return *slot;
}

}  // namespace bench

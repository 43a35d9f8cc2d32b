// The sqlite3_* entry points of one shared library, loaded privately
// (RTLD_LOCAL | RTLD_DEEPBIND) so SQLite and SQLCipher, which export the
// same names, live side by side in one process.
#pragma once

#include <sqlite3.h>

#include <string>

namespace bench {

struct SqliteApi {
  void* handle = nullptr;
  std::string library;
  decltype(&sqlite3_open_v2) open_v2 = nullptr;
  decltype(&sqlite3_close_v2) close_v2 = nullptr;
  decltype(&sqlite3_exec) exec = nullptr;
  decltype(&sqlite3_errmsg) errmsg = nullptr;
  decltype(&sqlite3_prepare_v2) prepare_v2 = nullptr;
  decltype(&sqlite3_step) step = nullptr;
  decltype(&sqlite3_reset) reset = nullptr;
  decltype(&sqlite3_finalize) finalize = nullptr;
  decltype(&sqlite3_bind_int64) bind_int64 = nullptr;
  decltype(&sqlite3_bind_blob) bind_blob = nullptr;
  decltype(&sqlite3_column_blob) column_blob = nullptr;
  decltype(&sqlite3_column_bytes) column_bytes = nullptr;
  decltype(&sqlite3_column_text) column_text = nullptr;
  decltype(&sqlite3_libversion) libversion = nullptr;

  // Ends the run when the library or one of its symbols is missing.
  static const SqliteApi& load(const std::string& library);
};

}  // namespace bench

// SQLite or SQLCipher as the benchmark drives it: one table
// t(k INTEGER PRIMARY KEY, v BLOB) in WAL mode with 8 KiB pages.
#pragma once

#include <memory>
#include <string>

#include "engine.hpp"

namespace bench {

struct SqliteFlavour {
  std::string library;  // e.g. "libsqlite3.so.0"
  bool cipher = false;  // SQLCipher: raw 256-bit key, cipher_page_size 8192
};

std::unique_ptr<Engine> open_sqlite(const SqliteFlavour& flavour, const OpenSpec& spec);
// The library's version line (and SQLCipher's cipher version).
std::string sqlite_version(const SqliteFlavour& flavour, const std::string& scratch_path);

}  // namespace bench

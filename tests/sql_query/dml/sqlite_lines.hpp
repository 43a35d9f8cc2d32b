// An in-memory SQLite database as the oracle of the DML differential tests:
// runs statements and returns result rows as "|"-joined integer lines.
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>

#include "dml_fixture.hpp"

namespace dz::sql::dml_testing {

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      const std::string e = err != nullptr ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + " in " + sql);
    }
  }
  int changes() const { return sqlite3_changes(db_); }
  Lines rows(const std::string& sql) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
    }
    Lines out;
    while (sqlite3_step(st) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        line += sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int64(st, i));
      }
      out.push_back(line);
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace dz::sql::dml_testing

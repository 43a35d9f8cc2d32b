// An in-memory SQLite database as the oracle of differential tests: runs
// statements and returns result rows as values (INTEGER, REAL, TEXT, NULL).
#pragma once

#include <sqlite3.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "select_fixture.hpp"

namespace dz::sql::select_test {

class Sqlite {
 public:
  Sqlite() { sqlite3_open(":memory:", &db_); }
  ~Sqlite() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      std::string e = err ? err : "?";
      sqlite3_free(err);
      throw std::runtime_error(e + " in " + sql);
    }
  }
  int changes() const { return sqlite3_changes(db_); }
  // Calls `row(statement)` for each result row of `sql`.
  template <class F>
  void each_row(const std::string& sql, F&& row) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      throw std::runtime_error(std::string(sqlite3_errmsg(db_)) + " in " + sql);
    }
    while (sqlite3_step(st) == SQLITE_ROW) row(st);
    sqlite3_finalize(st);
  }
  std::vector<Row> rows(const std::string& sql) {
    std::vector<Row> out;
    each_row(sql, [&](sqlite3_stmt* st) {
      Row r;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_INTEGER: r.push_back(I(sqlite3_column_int64(st, i))); break;
          case SQLITE_FLOAT: r.push_back(R(sqlite3_column_double(st, i))); break;
          case SQLITE_TEXT:
            r.push_back(T(reinterpret_cast<const char*>(sqlite3_column_text(st, i))));
            break;
          default: r.push_back(N());
        }
      }
      out.push_back(std::move(r));
    });
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace dz::sql::select_test

// The DML differential tests' SQLite oracle: the shared in-memory one, with
// result rows as "|"-joined integer lines.
#pragma once

#include <string>

#include "../select/sqlite_oracle.hpp"
#include "dml_fixture.hpp"

namespace dz::sql::dml_testing {

class Sqlite : public select_test::Sqlite {
 public:
  Lines rows(const std::string& sql) {
    Lines out;
    each_row(sql, [&](sqlite3_stmt* st) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(st); ++i) {
        if (i) line += "|";
        line += sqlite3_column_type(st, i) == SQLITE_NULL ? "NULL" : std::to_string(sqlite3_column_int64(st, i));
      }
      out.push_back(line);
    });
    return out;
  }
};

}  // namespace dz::sql::dml_testing

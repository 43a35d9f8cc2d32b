// Pull-based row generators of the JSON FROM items (the set-returning JSON
// functions, the populate functions and JSON_TABLE). Rows are produced one at
// a time, so a huge result never has to fit in memory and every pull is a
// cancellation point.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

class JsonRowSource {
 public:
  virtual ~JsonRowSource() = default;
  virtual const std::vector<std::string>& column_names() const = 0;
  // The next row, or nothing at the end. After an error or the end the
  // source must not be pulled again.
  virtual Result<std::optional<Row>, SqlError> next() = 0;
};

// Column names and every row of a source, collected.
struct JsonRowSet {
  std::vector<std::string> column_names;
  std::vector<Row> rows;
};

Result<JsonRowSet, SqlError> collect_json_rows(JsonRowSource& source);

}  // namespace dz::sql

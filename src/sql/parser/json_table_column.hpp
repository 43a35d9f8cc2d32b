// One column entry of a JSON_TABLE: the statement tree holds it and the JSON
// layer evaluates it.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sql/types/data_type.hpp"

namespace dz::sql {

struct JsonTableColumn {
  enum class Kind : uint8_t { Named, Ordinality, Nested };
  Kind kind = Kind::Named;
  std::string name;                      // Named, Ordinality
  DataType ty;                           // Named
  std::string path;                      // Named, Nested
  bool exists = false;                   // Named: an EXISTS column
  std::vector<JsonTableColumn> columns;  // Nested

  static JsonTableColumn ordinality(std::string name) { return {Kind::Ordinality, std::move(name), {}, {}, false, {}}; }
  static JsonTableColumn named(std::string name, DataType ty, std::string path, bool exists = false) {
    return {Kind::Named, std::move(name), ty, std::move(path), exists, {}};
  }
  static JsonTableColumn nested(std::string path, std::vector<JsonTableColumn> columns) {
    return {Kind::Nested, {}, {}, std::move(path), false, std::move(columns)};
  }
};

}  // namespace dz::sql

// The compile step: the compiled form of a cached statement for the current
// catalog, or none when the statement is better left to the general
// executor (EXPLAIN, transaction control, DDL, a data-modifying WITH list,
// a WITH list or window/subquery SELECT whose result cannot be cached, and
// the INSERT, UPDATE and DELETE shapes the compiled writes do not take).
#pragma once

#include <memory>
#include <string_view>

#include "sql/compiled/compiled_statement.hpp"
#include "sql/parser/statement.hpp"
#include "sql/schema/schema.hpp"

namespace dz::sql {

// Fast paths switched off, to compare their answers with the general road.
struct CompileSwitches {
  bool all = false;  // nothing compiles
  bool result_cache = false;
  bool scan = false;
  bool join = false;
  bool join_probes = false;  // compiled joins read every inner table whole
  bool compound = false;
  bool subqueries = false;  // uncorrelated subqueries run by the general road
  bool writes = false;  // INSERT, UPDATE and DELETE
};

// A comma-separated list of the names "all", "result_cache", "scan",
// "join", "join_probes", "compound", "subqueries" and "writes" (spaces
// ignored, other names too).
CompileSwitches parse_compile_switches(std::string_view list);

std::shared_ptr<CompiledStatement> compile_statement(const Schema& schema, const Statement& stmt,
                                                     const CompileSwitches& switches);

}  // namespace dz::sql

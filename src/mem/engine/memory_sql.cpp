#include "mem/engine/memory_sql.hpp"

#include <atomic>

#include "sql/parser/debug_render.hpp"

namespace dz::mem {
namespace {

std::atomic<uint64_t> statements_run{0};

}  // namespace

uint64_t memory_statements_run() { return statements_run.load(std::memory_order_relaxed); }

Result<sql::QueryResult, MemoryError> query(sql::Connection& conn, std::string_view sql,
                                            std::span<const sql::Value> params) {
  statements_run.fetch_add(1, std::memory_order_relaxed);
  auto out = conn.query(sql, params);
  if (!out) return fail(MemoryError(std::move(out).error()));
  return std::move(*out);
}

Result<sql::ExecutionResult, MemoryError> execute(sql::Connection& conn, std::string_view sql) {
  statements_run.fetch_add(1, std::memory_order_relaxed);
  auto out = conn.execute(sql);
  if (!out) return fail(MemoryError(std::move(out).error()));
  return std::move(*out);
}

Result<sql::ExecutionResult, MemoryError> execute_params(sql::Connection& conn, std::string_view sql,
                                                         std::span<const sql::Value> params) {
  statements_run.fetch_add(1, std::memory_order_relaxed);
  auto out = conn.execute_prepared(sql, params);
  if (!out) return fail(MemoryError(std::move(out).error()));
  return std::move(*out);
}

std::string value_debug(const sql::Value& value) {
  std::string out;
  sql::fmt_debug(value, out);
  return out;
}

std::string ascii_lowercase(std::string_view name) {
  std::string out(name);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace dz::mem

// Built-in scalar functions: the dispatch of a Function node by name, its
// argument-count checks and NULL rules, and the handlers the evaluator
// computes itself.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <optional>
#include <utility>

#include "base/result.hpp"
#include "sql/eval/builtin_ids.hpp"
#include "sql/eval/session.hpp"
#include "sql/types/sql_error.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

Result<Value, SqlError> eval_scalar_function(std::string_view name, std::span<const Expr> args,
                                             const EvalContext& ctx);

Result<void, SqlError> check_arg_count(std::string_view name, size_t count, size_t expected);
Result<void, SqlError> check_min_arg_count(std::string_view name, size_t count, size_t minimum);
std::string text_value_to_string(const Value& v);

// ---- handlers computed by the evaluator (builtin_*.cpp) ----

struct BuiltinCall {
  std::string_view name;
  std::span<const Value> args;
  std::span<const Expr> arg_exprs;
  const EvalContext& ctx;
};

Result<Value, SqlError> eval_numeric_builtin(Fn fn, const BuiltinCall& call);
Result<Value, SqlError> eval_string_builtin(Fn fn, const BuiltinCall& call);
Result<Value, SqlError> eval_datetime_builtin(Fn fn, const BuiltinCall& call);

// A random INTEGER from this thread's SplitMix64 state.
int64_t sql_random();

// The substring window over n units: (skip, take).
std::pair<int64_t, int64_t> substr_range(int64_t n, int64_t start, std::optional<int64_t> length);

}  // namespace dz::sql

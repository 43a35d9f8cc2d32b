// The per-thread values one statement runs under: the date/time session
// zone, the statement and transaction instants, the JSON path session
// context and the statement's parameters. The evaluator reads them; the
// connection installs them for one statement and puts the previous values
// back on every path out, so nested statements restore their callers'.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "datetime/tz_handle.hpp"
#include "sql/json/session.hpp"
#include "sql/types/value.hpp"

namespace dz::sql {

struct StatementContext {
  datetime::TzHandle zone;
  int64_t statement_micros = 0;
  std::optional<int64_t> transaction_micros;  // none leaves the slot alone
  std::optional<JsonSession> json;
  std::span<const Value> params;
};

class StatementContextScope {
 public:
  explicit StatementContextScope(const StatementContext& context);
  ~StatementContextScope();
  StatementContextScope(const StatementContextScope&) = delete;
  StatementContextScope& operator=(const StatementContextScope&) = delete;

 private:
  std::optional<datetime::TzHandle> zone_;
  std::optional<int64_t> statement_micros_;
  std::optional<int64_t> transaction_micros_;
  bool transaction_installed_ = false;
  std::optional<JsonSession> json_;
  std::optional<std::vector<Value>> params_;  // set when the slot was replaced
};

}  // namespace dz::sql

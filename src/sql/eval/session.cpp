#include "sql/eval/session.hpp"

#include "datetime/civil.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/eval_internal.hpp"
#include "sql/eval/hooks.hpp"
#include "sql/json/session.hpp"

namespace dz::sql {

namespace detail {
thread_local const EvalSession* t_installed_session = nullptr;
}  // namespace detail

namespace {

constexpr int64_t kMinClockMicros = -377'705'023'201'000'000;
constexpr int64_t kMaxClockMicros = 253'402'207'200'000'000;

thread_local std::vector<Value> t_params;
thread_local uint64_t t_params_version = 0;
thread_local uint64_t t_answer_params = 0;
thread_local uint64_t t_answer_params_version = 0;  // the parameters' version it was set for
thread_local std::optional<TriggerRowImages> t_trigger_rows;

// Puts the installed session slot back on every path out.
class InstalledSessionGuard {
 public:
  explicit InstalledSessionGuard(const EvalSession* s) : saved_(detail::t_installed_session) {
    detail::t_installed_session = s;
  }
  ~InstalledSessionGuard() { detail::t_installed_session = saved_; }
  InstalledSessionGuard(const InstalledSessionGuard&) = delete;
  InstalledSessionGuard& operator=(const InstalledSessionGuard&) = delete;

 private:
  const EvalSession* saved_;
};

// Sets the date/time session slot and restores the previous content.
class DatetimeZoneGuard {
 public:
  explicit DatetimeZoneGuard(const datetime::TzHandle& zone) {
    const auto& current = datetime_session_time_zone();
    had_zone_ = current.has_value();
    if (had_zone_) saved_ = *current;
    set_datetime_session_time_zone(zone);
  }
  ~DatetimeZoneGuard() {
    if (had_zone_) {
      set_datetime_session_time_zone(std::move(saved_));
    } else {
      set_datetime_session_time_zone(std::nullopt);
    }
  }
  DatetimeZoneGuard(const DatetimeZoneGuard&) = delete;
  DatetimeZoneGuard& operator=(const DatetimeZoneGuard&) = delete;

 private:
  bool had_zone_ = false;
  datetime::TzHandle saved_;
};

}  // namespace

void set_thread_parameters(std::vector<Value> params) {
  t_params = std::move(params);
  ++t_params_version;
}
const std::vector<Value>& thread_parameters() { return t_params; }
void set_thread_answer_parameters(uint64_t first) {
  t_answer_params = first;
  t_answer_params_version = t_params_version;
}
uint64_t thread_answer_parameters() { return t_answer_params_version == t_params_version ? t_answer_params : 0; }
uint64_t detail::thread_parameters_version() { return t_params_version; }

void set_trigger_rows(std::optional<TriggerRowImages> rows) { t_trigger_rows = std::move(rows); }
std::optional<TriggerRowImages> current_trigger_rows() { return t_trigger_rows; }
const std::optional<TriggerRowImages>& trigger_rows_slot() { return t_trigger_rows; }

Result<Value, SqlError> eval_expr_with_session(const Expr& e, const EvalContext& ctx) {
  if (!ctx.session.zone) return eval_expr(e, ctx);
  if (detail::t_installed_session == &ctx.session) return eval_expr(e, ctx);
  InstalledSessionGuard guard(&ctx.session);
  return eval_expr_in_session(*ctx.session.zone, e, ctx);
}

namespace {
// Today's date in the zone at the statement clock, checking the clock.
Result<datetime::CivilDate, SqlError> session_today(const datetime::TzHandle& zone) {
  const int64_t clock = statement_clock_now();
  if (clock < kMinClockMicros || clock > kMaxClockMicros) {
    return fail(SqlError::invalid_value("SQL statement clock must be a valid timestamp"));
  }
  const LocalParts today = DZ_TRY(local_parts_in_zone(clock, zone));
  return datetime::civil_from_days(today.days);
}
}  // namespace

Result<Value, SqlError> eval_expr_in_session(const datetime::TzHandle& zone, const Expr& e, const EvalContext& ctx) {
  install_sql_eval_hooks();
  DatetimeZoneGuard zone_guard(zone);
  const datetime::CivilDate today = DZ_TRY(session_today(zone));
  JsonSessionScope json_scope(JsonSession{zone, today});
  return eval_expr(e, ctx);
}

struct EvalSessionScope::Saved {
  InstalledSessionGuard installed;
  DatetimeZoneGuard zone;
  std::optional<JsonSessionScope> json;
  Saved(const EvalSession& s) : installed(&s), zone(*s.zone) {}
};

EvalSessionScope::EvalSessionScope(const EvalSession& session) {
  if (!session.zone || detail::t_installed_session == &session) return;
  install_sql_eval_hooks();
  saved_ = std::make_unique<Saved>(session);
  auto today = session_today(*session.zone);
  if (!today) {
    error_ = std::move(today).error();
    saved_.reset();
    return;
  }
  saved_->json.emplace(JsonSession{*session.zone, *today});
}

// Members go in reverse order: the JSON slot, then the zone, then the
// installed session.
EvalSessionScope::~EvalSessionScope() = default;

}  // namespace dz::sql

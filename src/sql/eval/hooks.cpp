#include "sql/eval/hooks.hpp"

#include <mutex>

#include "sql/datetime/literals.hpp"
#include "sql/eval/cast.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/datetime/zones.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/json/cast_hook.hpp"
#include "sql/parser/convert/services.hpp"
#include "sql/json/json_convert.hpp"
#include "sql/types/conversion_hooks.hpp"

namespace dz::sql {

namespace {

Result<Value, SqlError> time_hook(std::string_view t) { return Value::time(DZ_TRY(parse_time_literal(t))); }
Result<Value, SqlError> date_hook(std::string_view t) { return Value::date(DZ_TRY(parse_date_literal(t))); }
Result<Value, SqlError> timestamp_hook(std::string_view t) {
  return Value::timestamp(DZ_TRY(parse_timestamp_literal(t)));
}
Result<Value, SqlError> interval_hook(std::string_view t) { return Value::interval(DZ_TRY(parse_interval_literal(t))); }

bool volatile_call_hook(std::string_view upper_name, const std::vector<Expr>& args) {
  return is_volatile_call(upper_name, args);
}

Result<void, SqlError> fixed_offset_hook(int32_t seconds) {
  DZ_TRY(fixed_offset_time_zone(seconds));
  return {};
}

}  // namespace

void install_sql_eval_hooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    install_json_conversion_hooks();
    ValueConversionHooks h;
    h.format_text = &value_to_text;
    h.parse_time_literal = &time_hook;
    h.parse_date_literal = &date_hook;
    h.parse_timestamp_literal = &timestamp_hook;
    h.parse_interval_literal = &interval_hook;
    h.date_to_timestamp = &date_to_timestamp;
    install_value_conversion_hooks(h);
    install_json_cast(&cast_value);
    ConvertServices services;
    services.is_volatile_call = &volatile_call_hook;
    services.check_fixed_offset = &fixed_offset_hook;
    install_convert_services(services);
  });
}

namespace {
// Every program that links the evaluator's entry gets the hooks before main:
// the tables they fill are constant-initialised, so the order of static
// initialisation does not matter.
[[maybe_unused]] const bool kHooksInstalled = (install_sql_eval_hooks(), true);
}  // namespace

}  // namespace dz::sql

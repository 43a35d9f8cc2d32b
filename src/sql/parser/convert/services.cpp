#include "sql/parser/convert/services.hpp"

#include <cstdio>
#include <string>

#include "sql/parser/convert/convert_internal.hpp"

namespace dz::sql {
namespace {

Result<uint8_t, SqlError> builtin_ts_config_parse(std::string_view name) {
  std::string lower = conv::lower_ascii(name);
  if (lower == "english" || lower == "pg_catalog.english") return uint8_t{1};
  if (lower == "simple") return uint8_t{0};
  return fail(SqlError::unsupported("unknown text search configuration: " + lower));
}

bool is_volatile_function(std::string_view name, size_t arg_count) {
  static constexpr std::string_view kVolatile[] = {
      "NOW", "RAND", "RANDOM", "LOCALTIME", "AT_TIMEZONE", "CURRENT_DATE", "CURRENT_TIME", "LOCALTIMESTAMP",
      "CLOCK_TIMESTAMP", "CURRENT_TIMESTAMP", "STATEMENT_TIMESTAMP", "TRANSACTION_TIMESTAMP"};
  for (auto v : kVolatile)
    if (name == v) return true;
  return name == "AGE" && arg_count == 1;
}

bool is_white(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool builtin_is_volatile_call(std::string_view name, const std::vector<Expr>& args) {
  if (is_volatile_function(name, args.size())) return true;
  if (name != "DATE" && name != "TIME" && name != "DATETIME") return false;
  if (args.empty()) return true;
  const auto* lit = args[0].as<expr::Literal>();
  if (!lit || !lit->value.is(ValueKind::Text)) return false;
  std::string_view t = lit->value.as_text();
  while (!t.empty() && is_white(t.front())) t.remove_prefix(1);
  while (!t.empty() && is_white(t.back())) t.remove_suffix(1);
  return conv::iequals_ascii(t, "now");
}

Result<void, SqlError> builtin_check_fixed_offset(int32_t seconds) {
  int64_t s = seconds;
  int64_t mag = s < 0 ? -s : s;
  if (mag < 57600) return {};
  char buf[64];
  int64_t h = mag / 3600, m = (mag / 60) % 60, sec = mag % 60;
  if (sec != 0) {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld:%02lld", s < 0 ? '-' : '+', static_cast<long long>(h),
                  static_cast<long long>(m), static_cast<long long>(sec));
  } else {
    std::snprintf(buf, sizeof buf, "%c%02lld:%02lld", s < 0 ? '-' : '+', static_cast<long long>(h),
                  static_cast<long long>(m));
  }
  return fail(SqlError::invalid_timezone(std::string("UTC offset ") + buf +
                                         " is outside PostgreSQL's -15:59:59..+15:59:59 range"));
}

ConvertServices g_services{&builtin_ts_config_parse, &builtin_is_volatile_call, &builtin_check_fixed_offset};

}  // namespace

void install_convert_services(const ConvertServices& services) {
  if (services.ts_config_parse) g_services.ts_config_parse = services.ts_config_parse;
  if (services.is_volatile_call) g_services.is_volatile_call = services.is_volatile_call;
  if (services.check_fixed_offset) g_services.check_fixed_offset = services.check_fixed_offset;
}

const ConvertServices& convert_services() { return g_services; }

std::optional<int> fts_query_function_kind(std::string_view name) {
  if (name == "TO_TSVECTOR") return 0;
  if (name == "TO_TSQUERY") return 1;
  if (name == "PLAINTO_TSQUERY") return 2;
  if (name == "PHRASETO_TSQUERY") return 3;
  if (name == "WEBSEARCH_TO_TSQUERY") return 4;
  return std::nullopt;
}

}  // namespace dz::sql

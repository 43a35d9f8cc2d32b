#include "jsonpath/datetime/methods.hpp"

#include <algorithm>
#include <tuple>

#include "jsonpath/datetime/iso.hpp"
#include "jsonpath/datetime/pg.hpp"
#include "jsonpath/datetime/template.hpp"

namespace dz::jsonpath {

namespace {

using K = JsonPathError::Kind;
using DK = DateTimeKind;
using Ordering = std::optional<std::strong_ordering>;

bool zoned(DK k) { return k == DK::TimeTz || k == DK::TimestampTz; }
bool time_like(DK k) { return k == DK::Time || k == DK::TimeTz; }

template <class T>
std::strong_ordering order(const T& a, const T& b) {
  return a < b ? std::strong_ordering::less : b < a ? std::strong_ordering::greater : std::strong_ordering::equal;
}

// Times with offsets: by instant, then the greater offset first.
Ordering order_offset_times(const std::optional<OffsetTime>& a, const std::optional<OffsetTime>& b) {
  if (!a || !b) return std::nullopt;
  const int64_t ia = a->nanos - a->offset_nanos, ib = b->nanos - b->offset_nanos;
  if (ia != ib) return order(ia, ib);
  return order(b->offset_nanos, a->offset_nanos);
}

std::optional<std::pair<PgDate, int64_t>> date_or_timestamp_fields(const DateTimeValue& v) {
  if (v.kind == DK::Date) {
    auto d = parse_pg_date(v.text);
    if (!d) return std::nullopt;
    return std::pair{*d, int64_t{0}};
  }
  auto ts = parse_pg_timestamp(v.text);
  if (!ts) return std::nullopt;
  return std::pair{ts->date, ts->time_micros};
}

Ordering order_local_fields(const DateTimeValue& l, const DateTimeValue& r) {
  auto a = date_or_timestamp_fields(l), b = date_or_timestamp_fields(r);
  if (!a || !b) return std::nullopt;
  const auto key = [](const std::pair<PgDate, int64_t>& f) {
    return std::tuple(f.first.year, f.first.month, f.first.day, f.second);
  };
  return order(key(*a), key(*b));
}

Ordering order_utc(const std::optional<__int128>& a, const std::optional<__int128>& b) {
  if (!a || !b) return std::nullopt;
  return order(*a, *b);
}

}  // namespace

Result<std::optional<std::strong_ordering>, JsonPathError> compare_datetime_values(const DateTimeValue& l,
                                                                                  const DateTimeValue& r,
                                                                                  const DatetimeEnv& env) {
  const TzHandle& zone = *env.zone;
  if (l.kind == r.kind) {
    switch (l.kind) {
      case DK::Date:
      case DK::Timestamp:
        return order_local_fields(l, r);
      case DK::Time: {
        const int c = l.text.compare(r.text);
        return Ordering(c < 0 ? std::strong_ordering::less
                              : c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
      }
      case DK::TimeTz: {
        std::optional<OffsetTime> a;
        if (auto split = split_offset_suffix(l.text)) {
          if (auto t = parse_time_of_day(split->first)) a = OffsetTime{*t, int64_t{split->second} * 1000000000};
        }
        return order_offset_times(a, time_text_to_offset_time(r.text, DK::TimeTz, zone, env.today));
      }
      case DK::TimestampTz: {
        std::optional<__int128> a;
        if (auto split = split_offset_suffix(l.text)) {
          if (auto v = timestamp_text_at_offset_to_utc(split->first, split->second)) a = *v;
        }
        return order_utc(a, date_text_to_utc_micros(r.text, DK::TimestampTz, zone));
      }
    }
  }
  const bool date_timestamp = (l.kind == DK::Date && r.kind == DK::Timestamp) ||
                              (l.kind == DK::Timestamp && r.kind == DK::Date);
  if (date_timestamp) return order_local_fields(l, r);
  const bool time_vs_local_date = (l.kind == DK::Time && (r.kind == DK::Date || r.kind == DK::Timestamp)) ||
                                  (r.kind == DK::Time && (l.kind == DK::Date || l.kind == DK::Timestamp));
  if (time_vs_local_date) return Ordering{};
  if (!env.tz_allowed) {
    const DK from = zoned(l.kind) ? r.kind : l.kind;
    const bool times = (l.kind == DK::Time && r.kind == DK::TimeTz) || (l.kind == DK::TimeTz && r.kind == DK::Time);
    return fail(JsonPathError::text(K::TimeZoneRequired, kind_name(from), times ? "timetz" : "timestamptz"));
  }
  if (time_like(l.kind) != time_like(r.kind)) return Ordering{};
  if (time_like(l.kind)) {
    return order_offset_times(time_text_to_offset_time(l.text, l.kind, zone, env.today),
                              time_text_to_offset_time(r.text, r.kind, zone, env.today));
  }
  return order_utc(date_text_to_utc_micros(l.text, l.kind, zone), date_text_to_utc_micros(r.text, r.kind, zone));
}

// ---- datetime item methods ----------------------------------------------------

namespace {

DK target_of(ItemMethod::Kind m) {
  switch (m) {
    case ItemMethod::Kind::Date: return DK::Date;
    case ItemMethod::Kind::Time: return DK::Time;
    case ItemMethod::Kind::TimeTz: return DK::TimeTz;
    case ItemMethod::Kind::Timestamp: return DK::Timestamp;
    default: return DK::TimestampTz;
  }
}

Result<void, JsonPathError> need_tz(bool allowed, DK from, DK to) {
  if (allowed) return {};
  return fail(JsonPathError::text(K::TimeZoneRequired, kind_name(from), kind_name(to)));
}

// Converts a recognised value to the method's kind; absent when the
// conversion has no result.
Result<std::optional<DateTimeValue>, JsonPathError> convert(const DateTimeValue& v, DK to, const DatetimeEnv& env) {
  using Out = std::optional<DateTimeValue>;
  const TzHandle& zone = *env.zone;
  const std::string& t = v.text;
  switch (v.kind) {
    case DK::Date:
      if (to == DK::Timestamp) {
        std::string ts = t + "T00:00:00";
        if (!parse_pg_timestamp_micros(ts)) return Out{};
        return Out{DateTimeValue{std::move(ts), to}};
      }
      if (to == DK::TimestampTz) {
        DZ_CHECK(need_tz(env.tz_allowed, DK::Date, DK::TimestampTz));
        auto off = zone_offset_suffix(zone, env.today, t);
        if (!off) return Out{};
        auto ts = format_date_as_timestamp(t, zone, *off);
        if (!ts) return Out{};
        return Out{DateTimeValue{std::move(*ts), to}};
      }
      return Out{};
    case DK::Time:
      if (to == DK::TimeTz) {
        DZ_CHECK(need_tz(env.tz_allowed, DK::Time, DK::TimeTz));
        auto off = zone_offset_suffix(zone, env.today, t);
        if (!off) return Out{};
        return Out{DateTimeValue{append_offset_suffix(t, *off), to}};
      }
      return Out{};
    case DK::TimeTz:
      if (to == DK::Time) {
        DZ_CHECK(need_tz(env.tz_allowed, DK::TimeTz, DK::Time));
        auto split = split_offset_suffix(t);
        if (!split) return Out{};
        return Out{DateTimeValue{std::string(split->first), to}};
      }
      return Out{};
    case DK::Timestamp: {
      const size_t sep = t.find('T');
      if (to == DK::Date) return Out{DateTimeValue{t.substr(0, sep), to}};
      if (to == DK::Time) return Out{DateTimeValue{sep == std::string::npos ? t : t.substr(sep + 1), to}};
      if (to == DK::TimestampTz) {
        DZ_CHECK(need_tz(env.tz_allowed, DK::Timestamp, DK::TimestampTz));
        auto off = zone_offset_suffix(zone, env.today, t);
        if (!off) return Out{};
        auto ts = timestamp_with_offset_suffix(t, zone, *off);
        if (!ts) return Out{};
        return Out{DateTimeValue{std::move(*ts), to}};
      }
      return Out{};
    }
    case DK::TimestampTz: {
      if (to != DK::TimeTz) DZ_CHECK(require_tz_usage(env.tz_allowed, to));
      auto local = timestamptz_text_to_local(t, zone);
      switch (to) {
        case DK::Date: {
          auto in_range = local_date_in_range(local);
          if (!in_range) return Out{};
          return Out{DateTimeValue{render_pg_date(in_range->local.date), to}};
        }
        case DK::Time:
          if (!local) return Out{};
          return Out{DateTimeValue{render_time_micros(local->local.time_micros), to}};
        case DK::TimeTz:
          if (!local) return Out{};
          return Out{DateTimeValue{render_time_with_offset(local->local.time_micros, local->offset), to}};
        case DK::Timestamp:
          if (!local || !pg_timestamp_in_range(local->local.date, local->local.time_micros)) return Out{};
          return Out{DateTimeValue{render_pg_timestamp(local->local.date, local->local.time_micros), to}};
        default:
          return Out{};
      }
    }
  }
  return Out{};
}

}  // namespace

Result<DateTimeValue, JsonPathError> eval_datetime_method(const ItemMethod& m, const json::JsonValue* json,
                                                          const DatetimeEnv& env) {
  if (m.kind == ItemMethod::Kind::Datetime) {
    if (json == nullptr || !json->is_string()) return fail(JsonPathError::of(K::DatetimeNeedsString));
    if (m.template_text) return parse_datetime_with_template(json->as_string(), *m.template_text);
    return parse_iso_datetime(json->as_string());
  }
  const char* name = method_name(m.kind);
  if (json == nullptr || !json->is_string()) return fail(JsonPathError::text(K::MethodNeedsString, name));
  std::optional<int> precision;
  if (m.precision) {
    const int64_t p = *m.precision;
    if (p < INT32_MIN || p > INT32_MAX) return fail(JsonPathError::text(K::TimePrecisionNotInteger, name));
    precision = static_cast<int>(std::clamp<int64_t>(p, 0, 6));
  }
  const std::string& text = json->as_string();
  const auto not_recognized = [&] { return JsonPathError::text(K::FormatNotRecognized, name, text); };
  auto recognised = parse_iso_datetime(text);
  if (!recognised) return fail(not_recognized());
  const DK target = target_of(m.kind);
  DateTimeValue value = std::move(*recognised);
  if (value.kind != target) {
    auto converted = convert(value, target, env);
    if (!converted) return fail(std::move(converted).error());
    if (!*converted) return fail(not_recognized());
    value = std::move(**converted);
  }
  if (precision) return apply_time_precision(value, *precision);
  return value;
}

}  // namespace dz::jsonpath

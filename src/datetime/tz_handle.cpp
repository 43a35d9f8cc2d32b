#include "datetime/tz_handle.hpp"

#include <date/tz.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <limits>
#include <mutex>
#include <unordered_map>

#include "datetime/civil.hpp"
#include "datetime/posix_rule.hpp"

namespace dz::datetime {

namespace {
constexpr int64_t kMinSeconds = std::numeric_limits<int64_t>::min() / 2;
constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 2;
// An instant in year 9999: the zone files' tables end well before it.
constexpr int64_t kFarFuture = 253402300799;
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";

std::string render_fixed_name(int32_t off) {
  const char sign = off < 0 ? '-' : '+';
  const int32_t s = off < 0 ? -off : off;
  char buf[16];
  if (s % 60 != 0) {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d:%02d", sign, s / 3600, s % 3600 / 60, s % 60);
  } else {
    std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, s / 3600, s % 3600 / 60);
  }
  return buf;
}
}  // namespace

struct TzHandle::State {
  Kind kind = Kind::Utc;
  std::string name = "UTC";
  int32_t fixed_offset = 0;
  const date::time_zone* zone = nullptr;
  // The rule after the zone file's last transition, when it has daylight time.
  std::optional<PosixRule> footer;
  int64_t last_transition = kMaxSeconds;

  ZoneRule table_rule(int64_t t) const {
    const auto info = zone->get_info(date::sys_seconds{std::chrono::seconds{t}});
    ZoneRule r;
    r.offset = static_cast<int32_t>(info.offset.count());
    r.abbrev = info.abbrev;
    r.begin = std::max<int64_t>(info.begin.time_since_epoch().count(), kMinSeconds);
    r.end = std::min<int64_t>(info.end.time_since_epoch().count(), kMaxSeconds);
    r.dst = info.save != std::chrono::minutes{0};
    return r;
  }

  ZoneRule footer_rule(int64_t t) const {
    const PosixRule& p = *footer;
    const int64_t year = civil_from_days(floor_div(t + p.std_offset, 86400)).year;
    std::array<std::pair<int64_t, bool>, 6> tr{};
    size_t n = 0;
    for (int64_t y = year - 1; y <= year + 1; ++y) {
      tr[n++] = {p.dst_start_utc(y), true};
      tr[n++] = {p.dst_end_utc(y), false};
    }
    std::sort(tr.begin(), tr.end());
    size_t cur = 0;
    for (size_t i = 0; i < n; ++i) {
      if (tr[i].first <= t) cur = i;
    }
    ZoneRule r;
    const bool dst = tr[cur].second;
    r.offset = dst ? p.dst_offset : p.std_offset;
    r.abbrev = dst ? *p.dst_abbrev : p.std_abbrev;
    r.begin = std::max(tr[cur].first, last_transition);
    r.end = cur + 1 < n ? tr[cur + 1].first : kMaxSeconds;
    r.dst = dst;
    return r;
  }

  ZoneRule rule(int64_t t) const {
    switch (kind) {
      case Kind::Utc:
      case Kind::Fixed:
        return ZoneRule{fixed_offset, name, kMinSeconds, kMaxSeconds};
      case Kind::Named:
        if (footer && t >= last_transition) return footer_rule(t);
        return table_rule(t);
    }
    return {};
  }
};

TzHandle::TzHandle(std::shared_ptr<const State> state) : state_(std::move(state)) {}

TzHandle::TzHandle() : TzHandle(utc()) {}

TzHandle TzHandle::utc() {
  static const std::shared_ptr<const State> kUtc = std::make_shared<const State>();
  return TzHandle(kUtc);
}

std::optional<TzHandle> TzHandle::fixed(int32_t offset_seconds) {
  if (offset_seconds <= -360000 || offset_seconds >= 360000) return std::nullopt;
  auto s = std::make_shared<State>();
  s->kind = Kind::Fixed;
  s->fixed_offset = offset_seconds;
  s->name = render_fixed_name(offset_seconds);
  return TzHandle(std::move(s));
}

std::optional<TzHandle> TzHandle::named(std::string_view name) {
  // Zones are immutable once loaded: every handle of one name shares them.
  static std::mutex cache_mutex;
  static std::unordered_map<std::string, std::shared_ptr<const State>> cache;
  {
    std::lock_guard lock(cache_mutex);
    if (auto it = cache.find(std::string(name)); it != cache.end()) return TzHandle(it->second);
  }
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone(name);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (zone == nullptr) return std::nullopt;
  auto s = std::make_shared<State>();
  s->kind = Kind::Named;
  s->name = std::string(name);
  s->zone = zone;
  s->last_transition = s->table_rule(kFarFuture).begin;
  if (auto footer = read_zone_file_footer(kZoneDir + std::string(zone->name()))) {
    if (auto rule = PosixRule::parse(*footer); rule && rule->has_rules) s->footer = std::move(rule);
  }
  std::lock_guard lock(cache_mutex);
  return TzHandle(cache.try_emplace(std::string(name), std::move(s)).first->second);
}

TzHandle::Kind TzHandle::kind() const { return state_->kind; }
const std::string& TzHandle::name() const { return state_->name; }

ZoneRule TzHandle::rule_at(int64_t unix_seconds) const { return state_->rule(unix_seconds); }

LocalResolution TzHandle::resolve_local(int64_t local_seconds) const {
  const State& s = *state_;
  if (s.kind != Kind::Named) {
    return {LocalResolution::Kind::Unique, s.fixed_offset, s.fixed_offset};
  }
  // Transitions are at least days apart in every zone: the offsets a day
  // before and a day after are the only candidates.
  const int32_t a = offset_at(local_seconds - 86400);
  const int32_t b = offset_at(local_seconds + 86400);
  const bool a_ok = offset_at(local_seconds - a) == a;
  const bool b_ok = offset_at(local_seconds - b) == b;
  if (a == b || (a_ok && !b_ok)) return {LocalResolution::Kind::Unique, a, a};
  if (b_ok && !a_ok) return {LocalResolution::Kind::Unique, b, b};
  if (a_ok && b_ok) return {LocalResolution::Kind::Fold, a, b};
  return {LocalResolution::Kind::Gap, a, b};
}

int32_t TzHandle::offset_for_local(int64_t local_seconds) const {
  const LocalResolution r = resolve_local(local_seconds);
  switch (r.kind) {
    case LocalResolution::Kind::Unique: return r.before;
    case LocalResolution::Kind::Gap: return r.before;
    case LocalResolution::Kind::Fold: return r.after;
  }
  return r.before;
}

}  // namespace dz::datetime

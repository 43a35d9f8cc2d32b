// A time-zone handle: UTC, a fixed offset, or a zone of the operating
// system's time-zone database. Handles are shared and reference counted, so
// copying one is cheap and any thread may use it (the zone data is read-only).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace dz::datetime {

// The rule in force at an instant: its offset east of UTC in seconds, its
// abbreviation and the instants (Unix seconds) where it begins and ends.
struct ZoneRule {
  int32_t offset = 0;
  std::string abbrev;
  int64_t begin = 0;
  int64_t end = 0;
  bool dst = false;  // daylight-saving time is in effect
};

// How a local (wall-clock) time maps onto the zone. In a gap the local time
// does not exist; in a fold it occurs twice. `before` and `after` are the
// offsets in force before and after the transition (equal when unique).
struct LocalResolution {
  enum class Kind : uint8_t { Unique, Gap, Fold };
  Kind kind = Kind::Unique;
  int32_t before = 0;
  int32_t after = 0;
};

class TzHandle {
 public:
  enum class Kind : uint8_t { Utc, Fixed, Named };

  TzHandle();  // UTC
  static TzHandle utc();
  // A fixed offset east of UTC; absent beyond +-99:59:59.
  static std::optional<TzHandle> fixed(int32_t offset_seconds);
  // A zone of the time-zone database by its name ("Europe/Berlin"); absent
  // when the database does not know it.
  static std::optional<TzHandle> named(std::string_view name);

  Kind kind() const;
  // "UTC", the offset as "+05:30", or the database name.
  const std::string& name() const;

  // The rule in force at a UTC instant in Unix seconds.
  ZoneRule rule_at(int64_t unix_seconds) const;
  int32_t offset_at(int64_t unix_seconds) const { return rule_at(unix_seconds).offset; }

  // Resolves a local time given as seconds since 1970-01-01T00:00:00 local.
  LocalResolution resolve_local(int64_t local_seconds) const;
  // The offset for a local time: unique as is, the offset before the
  // transition in a gap, the offset after it in a fold.
  int32_t offset_for_local(int64_t local_seconds) const;

  bool same_zone(const TzHandle& other) const { return state_ == other.state_; }

 private:
  struct State;
  explicit TzHandle(std::shared_ptr<const State> state);
  std::shared_ptr<const State> state_;
};

}  // namespace dz::datetime

#include "jsonpath/datetime/iso.hpp"

#include <limits>
#include <string>

#include "jsonpath/datetime/pg.hpp"
#include "jsonpath/datetime/zone_abbreviations.hpp"
#include "jsonpath/unicode.hpp"

namespace dz::jsonpath {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// ---- the recognition patterns ----------------------------------------------

struct Matched {
  CivilDateTime c;
  int32_t offset = 0;
};

// One pattern over the whole text. Directives: Y year, m d H M S two digits,
// f fraction digits (read to microseconds), z offset "+hh:mm".
std::optional<Matched> match_pattern(std::string_view pattern, std::string_view s) {
  Matched out;
  int64_t year = 0;
  size_t i = 0;
  const auto two = [&](uint32_t& field) {
    auto v = i + 2 <= s.size() ? parse_two_digits(s.substr(i, 2)) : std::nullopt;
    if (!v) return false;
    field = static_cast<uint32_t>(*v);
    i += 2;
    return true;
  };
  for (char p : pattern) {
    switch (p) {
      case 'Y': {
        bool negative = false, signed_year = false;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
          negative = s[i] == '-';
          signed_year = true;
          ++i;
        }
        const size_t start = i;
        while (i < s.size() && is_digit(s[i]) && i - start < 6) year = year * 10 + (s[i++] - '0');
        const size_t n = i - start;
        if (n == 0 || (!signed_year && n != 4)) return std::nullopt;
        if (negative) year = -year;
        break;
      }
      case 'm': if (!two(out.c.month)) return std::nullopt; break;
      case 'd': if (!two(out.c.day)) return std::nullopt; break;
      case 'H': if (!two(out.c.hour)) return std::nullopt; break;
      case 'M': if (!two(out.c.minute)) return std::nullopt; break;
      case 'S': if (!two(out.c.second)) return std::nullopt; break;
      case 'f': {
        const size_t start = i;
        uint32_t micros = 0;
        while (i < s.size() && is_digit(s[i]) && i - start < 9) {
          if (i - start < 6) micros = micros * 10 + static_cast<uint32_t>(s[i] - '0');
          ++i;
        }
        const size_t n = i - start;
        if (n == 0) return std::nullopt;
        for (size_t k = n; k < 6; ++k) micros *= 10;
        out.c.nanos = micros * 1000;
        break;
      }
      case 'z': {
        if (i + 6 > s.size() || (s[i] != '+' && s[i] != '-') || s[i + 3] != ':') return std::nullopt;
        auto h = parse_two_digits(s.substr(i + 1, 2)), m = parse_two_digits(s.substr(i + 4, 2));
        if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
        out.offset = (*h * 3600 + *m * 60) * (s[i] == '-' ? -1 : 1);
        i += 6;
        break;
      }
      default:
        if (i >= s.size() || s[i] != p) return std::nullopt;
        ++i;
    }
  }
  if (i != s.size()) return std::nullopt;
  if (year < -9999 || year > 9999) return std::nullopt;
  out.c.year = static_cast<int32_t>(year);
  return out;
}

struct Pattern {
  const char* shape;
  DateTimeKind kind;
  bool has_date;
};

const Pattern kPatterns[] = {
    {"Y-m-d", DateTimeKind::Date, true},
    {"H:M:S.fz", DateTimeKind::TimeTz, false},
    {"H:M:Sz", DateTimeKind::TimeTz, false},
    {"H:M:S.f", DateTimeKind::Time, false},
    {"H:M:S", DateTimeKind::Time, false},
    {"Y-m-d H:M:S.fz", DateTimeKind::TimestampTz, true},
    {"Y-m-d H:M:Sz", DateTimeKind::TimestampTz, true},
    {"Y-m-dTH:M:S.fz", DateTimeKind::TimestampTz, true},
    {"Y-m-dTH:M:Sz", DateTimeKind::TimestampTz, true},
    {"Y-m-d H:M:S.f", DateTimeKind::Timestamp, true},
    {"Y-m-d H:M:S", DateTimeKind::Timestamp, true},
    {"Y-m-dTH:M:S.f", DateTimeKind::Timestamp, true},
    {"Y-m-dTH:M:S", DateTimeKind::Timestamp, true},
};

std::optional<DateTimeValue> try_patterns(std::string_view s) {
  for (const Pattern& p : kPatterns) {
    auto m = match_pattern(p.shape, s);
    if (!m) continue;
    CivilDateTime c = m->c;
    if (!p.has_date) {
      c.year = 2000;
      c.month = c.day = 1;
    }
    if (!civil_valid(c)) continue;
    const std::string text = render_civil(m->c, p.kind, m->offset);
    bool valid = true;
    switch (p.kind) {
      case DateTimeKind::Date: valid = parse_pg_date(text).has_value(); break;
      case DateTimeKind::Timestamp: valid = parse_pg_timestamp_micros(text).has_value(); break;
      case DateTimeKind::TimestampTz: {
        auto split = split_offset_suffix(text);
        valid = split && timestamp_text_at_offset_to_utc(split->first, split->second);
        break;
      }
      default: break;
    }
    if (valid) return DateTimeValue{text, p.kind};
  }
  return std::nullopt;
}

// ---- the steps before the patterns --------------------------------------------

// "-0044-03-15" (44 BC) becomes "-43-03-15" in astronomical numbering.
std::string before_christ(std::string_view s) {
  if (s.empty() || s[0] != '-') return std::string(s);
  const size_t second = s.find('-', 1);
  if (second == std::string_view::npos) return std::string(s);
  std::string_view y = s.substr(1, second - 1);
  bool negative = false;
  if (!y.empty() && (y[0] == '+' || y[0] == '-')) {
    negative = y[0] == '-';
    y.remove_prefix(1);
  }
  if (y.empty()) return std::string(s);
  int64_t year = 0;
  for (char c : y) {
    if (!is_digit(c)) return std::string(s);
    year = year * 10 + (c - '0');
    if (year > 2147483648LL) return std::string(s);
  }
  if (negative) year = -year;
  if (year > std::numeric_limits<int32_t>::max() || year < std::numeric_limits<int32_t>::min()) return std::string(s);
  const int64_t astronomical = 1 - year;
  std::string out = astronomical >= 0 ? render_year(astronomical) : "-" + std::to_string(year - 1);
  out += s.substr(second);
  return out;
}

// The local date-time before a glued zone abbreviation.
std::optional<CivilDateTime> local_before_abbreviation(std::string_view p) {
  if (auto c = read_iso_local_datetime(p)) return c;
  std::string with_t(p);
  for (char& ch : with_t) {
    if (ch == ' ') ch = 'T';
  }
  if (auto c = read_iso_local_datetime(with_t)) return c;
  if (auto ts = parse_pg_timestamp(p)) {
    if (auto c = pg_timestamp_to_civil(*ts)) return c;
  }
  if (auto t = read_iso_time_of_day(p)) {
    CivilDateTime c = *t;
    c.year = 0;
    c.month = c.day = 1;
    return c;
  }
  return std::nullopt;
}

// The offset a date-dependent abbreviation stands for at a local time: the
// latest earlier rule of its zone with that abbreviation, else the earliest
// later one, else the zone's offset there.
std::optional<int32_t> zone_abbreviation_offset(std::string_view zone_name, std::string_view word,
                                                const CivilDateTime& local) {
  auto zone = TzHandle::named(zone_name);
  if (!zone) return std::nullopt;
  const int32_t resolved = resolve_civil_offset(*zone, local);
  const int64_t instant = civil_local_seconds(local) - resolved;
  constexpr int kMaxSteps = 4000;
  datetime::ZoneRule r = zone->rule_at(instant);
  for (int step = 0; step < kMaxSteps; ++step) {
    if (r.begin < instant && ascii_iequal(r.abbrev, word)) return r.offset;
    if (r.begin <= std::numeric_limits<int64_t>::min() / 2) break;
    r = zone->rule_at(r.begin - 1);
  }
  r = zone->rule_at(instant);
  for (int step = 0; step < kMaxSteps; ++step) {
    if (r.end >= std::numeric_limits<int64_t>::max() / 2) break;
    r = zone->rule_at(r.end);
    if (ascii_iequal(r.abbrev, word)) return r.offset;
  }
  return resolved;
}

enum class OffsetStep { None, Rewritten, Invalid };

// Offsets written "+5", "-0330" or " 05:30" become "+hh:mm".
OffsetStep normalize_numeric_offset(std::string& s) {
  size_t sign_at = std::string::npos;
  for (size_t i = s.size(); i-- > 8;) {
    if (s[i] != '+' && s[i] != '-') continue;
    if (i + 1 >= s.size()) continue;
    if (s.substr(0, i).find(':') == std::string::npos) continue;
    if (!is_digit(s[i - 1]) && s[i - 1] != ' ') continue;
    bool ok = true;
    for (size_t k = i + 1; k < s.size(); ++k) ok = ok && (is_digit(s[k]) || s[k] == ':');
    if (!ok) continue;
    sign_at = i;
    break;
  }
  char sign = '+';
  std::string before, digits;
  if (sign_at != std::string::npos) {
    sign = s[sign_at];
    before = s.substr(0, sign_at);
    digits = s.substr(sign_at + 1);
  } else {
    size_t blank = std::string::npos;
    for (size_t i = s.size(); i-- > 0;) {
      if (is_blank(s[i])) {
        blank = i;
        break;
      }
    }
    if (blank == std::string::npos || blank < 8 || s.substr(0, blank).find(':') == std::string::npos) {
      return OffsetStep::None;
    }
    const std::string word = s.substr(blank + 1);
    int colons = 0;
    bool ok = !word.empty();
    for (char c : word) {
      if (c == ':') ++colons;
      else if (!is_digit(c)) ok = false;
    }
    if (!ok || colons > 1) return OffsetStep::None;
    before = s.substr(0, blank);
    digits = word;
  }
  const size_t colon = digits.find(':');
  const std::string hours = digits.substr(0, colon);
  const std::string minutes = colon == std::string::npos ? "0" : digits.substr(colon + 1);
  if (hours.empty() || minutes.empty() || minutes.find(':') != std::string::npos) return OffsetStep::Invalid;
  for (char c : hours + minutes) {
    if (!is_digit(c)) return OffsetStep::Invalid;
  }
  if (hours.size() > 4 || minutes.size() > 4) return OffsetStep::Invalid;
  const int h = std::stoi(hours), m = std::stoi(minutes);
  if (h > 15 || m > 59) return OffsetStep::Invalid;
  while (!before.empty() && is_blank(before.back())) before.pop_back();
  char buf[32];
  std::snprintf(buf, sizeof buf, "%c%02d:%02d", sign, h, m);
  s = before + buf;
  return OffsetStep::Rewritten;
}

std::optional<DateTimeValue> expanded_year(std::string_view s) {
  size_t i = 0;
  const bool has_sign = !s.empty() && (s[0] == '+' || s[0] == '-');
  if (has_sign) ++i;
  const size_t dash = s.find('-', i);
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view year = s.substr(i, dash - i);
  for (char c : year) {
    if (!is_digit(c)) return std::nullopt;
  }
  if (year.size() < (has_sign ? 1u : 5u)) return std::nullopt;
  if (s.find_first_of("T ") == std::string_view::npos) {
    auto d = parse_pg_date(s);
    if (!d) return std::nullopt;
    return DateTimeValue{render_pg_date(*d), DateTimeKind::Date};
  }
  if (auto split = split_offset_suffix(s)) {
    auto ts = parse_pg_timestamp(split->first);
    if (!ts || !timestamp_text_at_offset_to_utc(split->first, split->second)) return std::nullopt;
    return DateTimeValue{render_pg_timestamp(ts->date, ts->time_micros) + std::string(s.substr(split->first.size())),
                         DateTimeKind::TimestampTz};
  }
  auto ts = parse_pg_timestamp(s);
  if (!ts || !pg_timestamp_in_range(ts->date, ts->time_micros)) return std::nullopt;
  return DateTimeValue{render_pg_timestamp(ts->date, ts->time_micros), DateTimeKind::Timestamp};
}

}  // namespace

Result<DateTimeValue, JsonPathError> parse_iso_datetime(std::string_view input) {
  const std::string_view trimmed = trim_unicode_space(input);
  const auto not_recognized = [&] {
    return JsonPathError::text(JsonPathError::Kind::DatetimeFormatNotRecognized, "\"" + std::string(trimmed) + "\"");
  };
  std::string s = before_christ(trimmed);
  s = std::string(trim_unicode_space_end(s));

  bool offset_done = false;
  // A zone abbreviation glued to the end.
  size_t run = s.size();
  while (run > 0 && is_letter(s[run - 1])) --run;
  if (run < s.size() && run > 0 && !is_blank(s[run - 1])) {
    const std::string p = s.substr(0, run), w = s.substr(run);
    if (auto local = local_before_abbreviation(p)) {
      std::optional<int32_t> offset = fixed_abbreviation_offset(w);
      if (!offset) {
        if (auto zone = abbreviation_zone(w)) offset = zone_abbreviation_offset(*zone, w, *local);
      }
      if (offset) {
        s = p + render_offset(*offset);
        offset_done = true;
      }
    }
  }
  if (!offset_done) {
    if (normalize_numeric_offset(s) == OffsetStep::Invalid) return fail(not_recognized());
  }
  if (auto v = try_patterns(s)) return *v;
  if (auto v = expanded_year(s)) return *v;
  return fail(not_recognized());
}

}  // namespace dz::jsonpath

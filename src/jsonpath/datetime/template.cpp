#include "jsonpath/datetime/template.hpp"

#include <cstdio>
#include <string>
#include <vector>

#include "datetime/civil.hpp"
#include "jsonpath/datetime/pg.hpp"
#include "jsonpath/unicode.hpp"

namespace dz::jsonpath {

namespace {

using K = JsonPathError::Kind;

// What a directive reads and sets; rows of the directive table that differ
// only in case or in the I, R or 12 variants share one.
enum class Field : uint8_t {
  Year4, Year3, Year2, Year1, Month2, MonthName, MonthAbbrev, RomanMonth, Day2,
  Digits3, Digits1, Digits2, WeekdayName, Julian, Era2, Era4, Hour12, Hour24, Minute, Second,
  SecondsOfDay, Millis, Micros, Frac1, Frac2, Frac3, Frac4, Frac5, Frac6, Meridiem2, Meridiem4, TzHours, TzMinutes,
  TzOffset,
};

enum class Group : uint8_t { Date, Time, Zone };

struct Directive {
  const char* name;
  Field field;
  Group group;
  bool flag = false;  // BC for eras, PM for meridiem markers
};

const Directive kDirectives[] = {
    {"FF1", Field::Frac1, Group::Time}, {"FF2", Field::Frac2, Group::Time}, {"FF3", Field::Frac3, Group::Time},
    {"FF4", Field::Frac4, Group::Time}, {"FF5", Field::Frac5, Group::Time}, {"FF6", Field::Frac6, Group::Time},
    {"ff1", Field::Frac1, Group::Time}, {"ff2", Field::Frac2, Group::Time}, {"ff3", Field::Frac3, Group::Time},
    {"ff4", Field::Frac4, Group::Time}, {"ff5", Field::Frac5, Group::Time}, {"ff6", Field::Frac6, Group::Time},
    {"IYYY", Field::Year4, Group::Date}, {"IYY", Field::Year3, Group::Date}, {"IY", Field::Year2, Group::Date},
    {"iyyy", Field::Year4, Group::Date}, {"iyy", Field::Year3, Group::Date}, {"iy", Field::Year2, Group::Date},
    {"RRRR", Field::Year4, Group::Date}, {"rrrr", Field::Year4, Group::Date},
    {"YYYY", Field::Year4, Group::Date}, {"YYY", Field::Year3, Group::Date}, {"YY", Field::Year2, Group::Date},
    {"yyyy", Field::Year4, Group::Date}, {"yyy", Field::Year3, Group::Date}, {"yy", Field::Year2, Group::Date},
    {"RR", Field::Year2, Group::Date}, {"rr", Field::Year2, Group::Date},
    {"MONTH", Field::MonthName, Group::Date}, {"Month", Field::MonthName, Group::Date},
    {"month", Field::MonthName, Group::Date}, {"MON", Field::MonthAbbrev, Group::Date},
    {"Mon", Field::MonthAbbrev, Group::Date}, {"mon", Field::MonthAbbrev, Group::Date},
    {"RM", Field::RomanMonth, Group::Date}, {"rm", Field::RomanMonth, Group::Date},
    {"MM", Field::Month2, Group::Date}, {"MI", Field::Minute, Group::Time}, {"mm", Field::Month2, Group::Date},
    {"mi", Field::Minute, Group::Time},
    {"IDDD", Field::Digits3, Group::Date}, {"DDD", Field::Digits3, Group::Date},
    {"iddd", Field::Digits3, Group::Date}, {"ddd", Field::Digits3, Group::Date},
    {"DAY", Field::WeekdayName, Group::Date}, {"Day", Field::WeekdayName, Group::Date},
    {"day", Field::WeekdayName, Group::Date}, {"DY", Field::WeekdayName, Group::Date},
    {"Dy", Field::WeekdayName, Group::Date}, {"dy", Field::WeekdayName, Group::Date},
    {"DD", Field::Day2, Group::Date}, {"ID", Field::Digits1, Group::Date}, {"dd", Field::Day2, Group::Date},
    {"id", Field::Digits1, Group::Date},
    {"IW", Field::Digits2, Group::Date}, {"WW", Field::Digits2, Group::Date}, {"CC", Field::Digits2, Group::Date},
    {"iw", Field::Digits2, Group::Date}, {"ww", Field::Digits2, Group::Date}, {"cc", Field::Digits2, Group::Date},
    {"HH24", Field::Hour24, Group::Time}, {"HH12", Field::Hour12, Group::Time}, {"HH", Field::Hour12, Group::Time},
    {"hh24", Field::Hour24, Group::Time}, {"hh12", Field::Hour12, Group::Time}, {"hh", Field::Hour12, Group::Time},
    {"SSSSS", Field::SecondsOfDay, Group::Time}, {"SSSS", Field::SecondsOfDay, Group::Time},
    {"sssss", Field::SecondsOfDay, Group::Time}, {"ssss", Field::SecondsOfDay, Group::Time},
    {"MS", Field::Millis, Group::Time}, {"US", Field::Micros, Group::Time}, {"SS", Field::Second, Group::Time},
    {"ms", Field::Millis, Group::Time}, {"us", Field::Micros, Group::Time}, {"ss", Field::Second, Group::Time},
    {"TZH", Field::TzHours, Group::Zone}, {"TZM", Field::TzMinutes, Group::Zone}, {"OF", Field::TzOffset, Group::Zone},
    {"TZ", Field::TzOffset, Group::Zone}, {"tzh", Field::TzHours, Group::Zone}, {"tzm", Field::TzMinutes, Group::Zone},
    {"of", Field::TzOffset, Group::Zone}, {"tz", Field::TzOffset, Group::Zone},
    {"A.M.", Field::Meridiem4, Group::Time, false}, {"P.M.", Field::Meridiem4, Group::Time, true},
    {"a.m.", Field::Meridiem4, Group::Time, false}, {"p.m.", Field::Meridiem4, Group::Time, true},
    {"AM", Field::Meridiem2, Group::Time, false}, {"PM", Field::Meridiem2, Group::Time, true},
    {"am", Field::Meridiem2, Group::Time, false}, {"pm", Field::Meridiem2, Group::Time, true},
    {"A.D.", Field::Era4, Group::Date, false}, {"B.C.", Field::Era4, Group::Date, true},
    {"a.d.", Field::Era4, Group::Date, false}, {"b.c.", Field::Era4, Group::Date, true},
    {"AD", Field::Era2, Group::Date, false}, {"BC", Field::Era2, Group::Date, true},
    {"ad", Field::Era2, Group::Date, false}, {"bc", Field::Era2, Group::Date, true},
    {"D", Field::Digits1, Group::Date}, {"Q", Field::Digits2, Group::Date}, {"W", Field::Digits2, Group::Date},
    {"Y", Field::Year1, Group::Date}, {"I", Field::Year1, Group::Date}, {"J", Field::Julian, Group::Date},
};

struct Token {
  enum class Kind : uint8_t { Separator, Literal, Directive } kind;
  std::string text;                     // separator character or literal text
  const Directive* directive = nullptr;
  bool fill_mode = false;
  bool ordinal = false;
};

bool is_separator(char c) { return std::string_view(" ',-./:;").find(c) != std::string_view::npos; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

JsonPathError invalid_input(std::string what) { return JsonPathError::text(K::InvalidDatetimeInput, std::move(what)); }

Result<std::vector<Token>, JsonPathError> tokenize(std::string_view t) {
  std::vector<Token> out;
  size_t i = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '"') {
      std::string lit;
      ++i;
      bool closed = false;
      while (i < t.size()) {
        if (t[i] == '\\') {
          if (i + 1 >= t.size()) break;
          lit.push_back(t[i + 1]);
          i += 2;
          continue;
        }
        if (t[i] == '"') {
          closed = true;
          ++i;
          break;
        }
        lit.push_back(t[i++]);
      }
      if (!closed) return fail(JsonPathError::text(K::InvalidTemplate, "unterminated literal"));
      out.push_back(Token{Token::Kind::Literal, std::move(lit)});
      continue;
    }
    if (is_separator(c)) {
      out.push_back(Token{Token::Kind::Separator, std::string(1, c)});
      ++i;
      continue;
    }
    Token tok{Token::Kind::Directive, {}};
    const std::string_view rest = t.substr(i);
    if (rest.starts_with("FM") || rest.starts_with("fm") || rest.starts_with("FX") || rest.starts_with("fx")) {
      tok.fill_mode = rest[1] == 'M' || rest[1] == 'm';
      i += 2;
    }
    const std::string_view after = t.substr(i);
    for (const char* bad : {"SP", "sp", "TM", "tm"}) {
      if (after.starts_with(bad)) return fail(JsonPathError::text(K::UnsupportedTemplateDirective, bad));
    }
    for (const Directive& d : kDirectives) {
      if (after.starts_with(d.name)) {
        tok.directive = &d;
        break;
      }
    }
    if (tok.directive == nullptr) {
      const std::string shown = after.empty() ? std::string("?") : std::string(1, after[0]);
      return fail(JsonPathError::text(K::InvalidFormatSeparator, "\"" + shown + "\""));
    }
    i += std::string_view(tok.directive->name).size();
    if (t.substr(i).starts_with("TH") || t.substr(i).starts_with("th")) {
      tok.ordinal = true;
      i += 2;
    }
    out.push_back(std::move(tok));
  }
  return out;
}

struct State {
  int64_t year = 1970;
  bool year_given = false;
  bool bc = false;
  int64_t month = 1, day = 1;
  int64_t hour = 0, minute = 0, second = 0;
  bool hour_given = false;
  int meridiem = 0;  // 0 none, 1 AM, 2 PM
  int64_t fraction = 0;
  int32_t tz_hours = 0, tz_minutes = 0;
  int tz_sign = 0;  // 0: none given yet
};

class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  std::string_view rest() const { return in_.substr(pos_); }
  bool empty() const { return pos_ >= in_.size(); }

  Result<int64_t, JsonPathError> fixed_digits(size_t width, const char* field) {
    if (in_.size() - pos_ < width) return fail(JsonPathError::of(K::InputTooShort));
    int64_t v = 0;
    for (size_t k = 0; k < width; ++k) {
      const char c = in_[pos_ + k];
      if (!is_digit(c)) {
        return fail(JsonPathError::text(K::InvalidFieldValue, "\"" + std::string(in_.substr(pos_, width)) + "\"",
                                        "\"" + std::string(field) + "\""));
      }
      v = v * 10 + (c - '0');
    }
    pos_ += width;
    return v;
  }

  // Skips `n` characters (bytes that end on a character boundary); false when
  // too few remain or the skip would end inside a character.
  bool skip(size_t n) {
    if (in_.size() - pos_ < n) return false;
    if (pos_ + n < in_.size() && (static_cast<uint8_t>(in_[pos_ + n]) & 0xC0) == 0x80) return false;
    pos_ += n;
    return true;
  }
  void skip_all() { pos_ = in_.size(); }
  void advance(size_t n) { pos_ += n; }
  char peek(size_t k = 0) const { return pos_ + k < in_.size() ? in_[pos_ + k] : '\0'; }

 private:
  std::string_view in_;
  size_t pos_ = 0;
};

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

const char* kMonths[] = {"january", "february", "march", "april", "may", "june", "july",
                         "august", "september", "october", "november", "december"};
const char* kMonthAbbrevs[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* kWeekdays[] = {"monday", "tuesday", "wednesday", "thursday", "friday", "saturday", "sunday"};
const char* kWeekdayAbbrevs[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

Result<void, JsonPathError> read_directive(Reader& r, const Directive& d, State& st) {
  switch (d.field) {
    case Field::Year4: st.year = DZ_TRY(r.fixed_digits(4, d.name[0] == 'I' || d.name[0] == 'i' ? "IYYY"
                                                       : d.name[0] == 'R' || d.name[0] == 'r' ? "RRRR" : "YYYY"));
      st.year_given = true; return {};
    case Field::Year3: st.year = 2000 + DZ_TRY(r.fixed_digits(3, "YYY")); st.year_given = true; return {};
    case Field::Year2: st.year = 2000 + DZ_TRY(r.fixed_digits(2, "YY")); st.year_given = true; return {};
    case Field::Year1: st.year = 2020 + DZ_TRY(r.fixed_digits(1, "Y")); st.year_given = true; return {};
    case Field::Month2: st.month = DZ_TRY(r.fixed_digits(2, "MM")); return {};
    case Field::Day2: st.day = DZ_TRY(r.fixed_digits(2, "DD")); return {};
    case Field::Digits3: DZ_TRY(r.fixed_digits(3, "field")); return {};
    case Field::Digits1: DZ_TRY(r.fixed_digits(1, "field")); return {};
    case Field::Digits2: DZ_TRY(r.fixed_digits(2, "field")); return {};
    case Field::Hour12: st.hour = DZ_TRY(r.fixed_digits(2, "HH")); st.hour_given = true; return {};
    case Field::Hour24: st.hour = DZ_TRY(r.fixed_digits(2, "HH24")); st.hour_given = true; return {};
    case Field::Minute: st.minute = DZ_TRY(r.fixed_digits(2, "MI")); return {};
    case Field::Second: st.second = DZ_TRY(r.fixed_digits(2, "SS")); return {};
    case Field::SecondsOfDay: {
      const int64_t n = DZ_TRY(r.fixed_digits(5, "field"));
      st.hour = n / 3600;
      st.minute = n % 3600 / 60;
      st.second = n % 60;
      st.hour_given = true;
      return {};
    }
    case Field::Millis: st.fraction = DZ_TRY(r.fixed_digits(3, "field")) * 1000; return {};
    case Field::Micros: st.fraction = DZ_TRY(r.fixed_digits(6, "field")); return {};
    case Field::Frac1: case Field::Frac2: case Field::Frac3:
    case Field::Frac4: case Field::Frac5: case Field::Frac6: {
      const int k = static_cast<int>(d.field) - static_cast<int>(Field::Frac1) + 1;
      int64_t scale = 1;
      for (int i = k; i < 6; ++i) scale *= 10;
      st.fraction = DZ_TRY(r.fixed_digits(static_cast<size_t>(k), "field")) * scale;
      return {};
    }
    case Field::MonthName: {
      const std::string rest = lower_ascii(r.rest());
      for (int m = 0; m < 12; ++m) {
        if (rest.starts_with(kMonths[m])) {
          st.month = m + 1;
          r.advance(std::string_view(kMonths[m]).size());
          return {};
        }
      }
      std::string_view shown = r.rest().substr(0, 10);
      return fail(invalid_input("unknown month: " + std::string(shown)));
    }
    case Field::MonthAbbrev: {
      const std::string_view rest = r.rest();
      if (rest.size() < 3 || (rest.size() > 3 && (static_cast<uint8_t>(rest[3]) & 0xC0) == 0x80)) {
        return fail(invalid_input("expected month name"));
      }
      const std::string three = lower_ascii(rest.substr(0, 3));
      for (int m = 0; m < 12; ++m) {
        if (three == kMonthAbbrevs[m]) {
          st.month = m + 1;
          r.advance(3);
          return {};
        }
      }
      return fail(invalid_input("unknown month: " + std::string(rest.substr(0, 3))));
    }
    case Field::RomanMonth: {
      static const std::pair<const char*, int> kRoman[] = {{"xii", 12}, {"xi", 11}, {"x", 10}, {"ix", 9},
                                                           {"viii", 8}, {"vii", 7}, {"vi", 6},  {"v", 5},
                                                           {"iv", 4},   {"iii", 3}, {"ii", 2},  {"i", 1}};
      const std::string rest = lower_ascii(r.rest());
      for (const auto& [numeral, month] : kRoman) {
        if (rest.starts_with(numeral)) {
          st.month = month;
          r.advance(std::string_view(numeral).size());
          return {};
        }
      }
      return fail(invalid_input("invalid roman month"));
    }
    case Field::WeekdayName: {
      const std::string rest = lower_ascii(r.rest());
      for (const char* name : kWeekdays) {
        if (rest.starts_with(name)) {
          r.advance(std::string_view(name).size());
          return {};
        }
      }
      for (const char* name : kWeekdayAbbrevs) {
        if (rest.starts_with(name)) {
          r.advance(3);
          return {};
        }
      }
      return fail(invalid_input("unknown weekday"));
    }
    case Field::Julian: {
      size_t n = 0;
      uint64_t v = 0;
      while (is_digit(r.peek(n))) {
        const uint64_t digit = static_cast<uint64_t>(r.peek(n) - '0');
        if (v > (UINT64_MAX - digit) / 10) return fail(invalid_input("Julian day number is too large"));
        v = v * 10 + digit;
        ++n;
      }
      if (n == 0) return fail(invalid_input("expected digits"));
      r.advance(n);
      return {};
    }
    case Field::Era2:
    case Field::Era4:
      if (!r.skip(d.field == Field::Era2 ? 2 : 4)) r.skip_all();
      st.bc = d.flag;
      return {};
    case Field::Meridiem2:
    case Field::Meridiem4:
      if (!r.skip(d.field == Field::Meridiem2 ? 2 : 4)) {
        return fail(invalid_input(d.flag ? "expected PM marker" : "expected AM marker"));
      }
      st.meridiem = d.flag ? 2 : 1;
      return {};
    case Field::TzHours: {
      int sign = 1;
      if (r.peek() == '+' || r.peek() == '-') {
        sign = r.peek() == '-' ? -1 : 1;
        r.advance(1);
      }
      if (!is_digit(r.peek())) return fail(JsonPathError::of(K::InputTooShort));
      int32_t h = r.peek() - '0';
      r.advance(1);
      if (is_digit(r.peek())) {
        h = h * 10 + (r.peek() - '0');
        r.advance(1);
      }
      st.tz_hours = h;
      st.tz_sign = sign;
      return {};
    }
    case Field::TzMinutes: {
      if (!is_digit(r.peek())) return fail(JsonPathError::of(K::InputTooShort));
      int32_t m = r.peek() - '0';
      r.advance(1);
      if (is_digit(r.peek())) {
        m = m * 10 + (r.peek() - '0');
        r.advance(1);
      }
      st.tz_minutes = m;
      if (st.tz_sign == 0) st.tz_sign = 1;
      return {};
    }
    case Field::TzOffset: {
      int sign = 1;
      if (r.peek() == '+' || r.peek() == '-') {
        sign = r.peek() == '-' ? -1 : 1;
        r.advance(1);
      }
      st.tz_hours = static_cast<int32_t>(DZ_TRY(r.fixed_digits(2, "field")));
      st.tz_minutes = 0;
      if (r.peek() == ':') {
        r.advance(1);
        st.tz_minutes = static_cast<int32_t>(DZ_TRY(r.fixed_digits(2, "field")));
      }
      st.tz_sign = sign;
      return {};
    }
  }
  return {};
}

std::string two_digits(int64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(v));
  return buf;
}

std::string template_date_text(int64_t year, int64_t month, int64_t day) {
  char buf[32];
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%06lld", static_cast<long long>(-year));
  } else {
    std::snprintf(buf, sizeof buf, "%04lld", static_cast<long long>(year));
  }
  return std::string(buf) + "-" + two_digits(month) + "-" + two_digits(day);
}

}  // namespace

Result<DateTimeValue, JsonPathError> parse_datetime_with_template(std::string_view input, std::string_view tmpl) {
  const std::vector<Token> tokens = DZ_TRY(tokenize(tmpl));
  bool has_date = false, has_time = false, has_zone = false;
  for (const Token& t : tokens) {
    if (t.kind != Token::Kind::Directive) continue;
    has_date |= t.directive->group == Group::Date;
    has_time |= t.directive->group == Group::Time;
    has_zone |= t.directive->group == Group::Zone;
  }
  DateTimeKind kind;
  if (has_date && has_time) {
    kind = has_zone ? DateTimeKind::TimestampTz : DateTimeKind::Timestamp;
  } else if (has_time) {
    kind = has_zone ? DateTimeKind::TimeTz : DateTimeKind::Time;
  } else if (has_date) {
    if (has_zone) return fail(JsonPathError::of(K::ZonedButNotTimed));
    kind = DateTimeKind::Date;
  } else {
    return fail(JsonPathError::text(K::InvalidTemplate, "template has no date or time fields"));
  }

  Reader r(trim_unicode_space(input));
  State st;
  for (const Token& t : tokens) {
    switch (t.kind) {
      case Token::Kind::Separator:
        if (r.empty()) return fail(JsonPathError::of(K::InputTooShort));
        if (r.peek() != t.text[0]) return fail(JsonPathError::text(K::UnmatchedFormatCharacter, "\"" + t.text + "\""));
        r.advance(1);
        break;
      case Token::Kind::Literal:
        if (!r.rest().starts_with(t.text)) {
          return fail(JsonPathError::text(K::UnmatchedFormatCharacter, "\"" + t.text.substr(0, 1) + "\""));
        }
        r.advance(t.text.size());
        break;
      case Token::Kind::Directive:
        DZ_CHECK(read_directive(r, *t.directive, st));
        break;
    }
  }
  if (!r.empty()) return fail(JsonPathError::of(K::TrailingCharacters));

  const int64_t year = st.year_given && st.bc ? 1 - st.year : st.year;
  int64_t hour = st.hour;
  if (!st.hour_given) {
    hour = st.meridiem == 2 ? 12 : 0;
  } else if (st.meridiem == 1 && hour == 12) {
    hour = 0;
  } else if (st.meridiem == 2 && hour < 12) {
    hour += 12;
  }
  const bool date_ok = year >= -9999 && year <= 9999 && st.month >= 1 && st.month <= 12 && st.day >= 1 &&
                       st.day <= static_cast<int64_t>(datetime::days_in_month(year, static_cast<uint32_t>(st.month)));
  const bool time_ok = hour >= 0 && hour <= 23 && st.minute >= 0 && st.minute <= 59 && st.second >= 0 &&
                       st.second <= 59 && st.fraction < 1000000;
  const auto date_problem = [&] {
    if (year < -9999 || year > 9999) return std::string("year out of range");
    if (st.month < 1 || st.month > 12) return std::string("month out of range");
    return std::string("day out of range");
  };
  const auto time_problem = [&] {
    if (hour > 23) return std::string("hour out of range");
    if (st.minute > 59) return std::string("minute out of range");
    return std::string("second out of range");
  };
  std::string text;
  const std::string time_text = render_time_nanos((hour * 3600 + st.minute * 60 + st.second) * 1000000000LL +
                                                  st.fraction * 1000);
  switch (kind) {
    case DateTimeKind::Date:
      if (!date_ok) return fail(invalid_input("date: " + date_problem()));
      text = template_date_text(year, st.month, st.day);
      break;
    case DateTimeKind::Time:
    case DateTimeKind::TimeTz:
      if (!time_ok) return fail(invalid_input("time: " + time_problem()));
      text = time_text;
      break;
    case DateTimeKind::Timestamp:
    case DateTimeKind::TimestampTz:
      if (!date_ok) return fail(invalid_input("timestamp: " + date_problem()));
      if (!time_ok) return fail(invalid_input("timestamp: " + time_problem()));
      text = template_date_text(year, st.month, st.day) + "T" + time_text;
      break;
  }
  if (kind == DateTimeKind::TimeTz || kind == DateTimeKind::TimestampTz) {
    const int64_t total = static_cast<int64_t>(st.tz_hours) * 3600 + static_cast<int64_t>(st.tz_minutes) * 60;
    const bool negative = st.tz_sign < 0 && total != 0;
    const int64_t hours = total / 3600, minutes = total % 3600 / 60;
    // "-00:30" keeps its sign; "-00:00" reads as "+00:00".
    text += (negative ? "-" : "+") + two_digits(hours) + ":" + two_digits(minutes);
  }
  return DateTimeValue{text, kind};
}

}  // namespace dz::jsonpath

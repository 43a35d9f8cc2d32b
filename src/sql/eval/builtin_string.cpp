// The string built-ins and RANDOM. Non-TEXT arguments take part through
// their text form.
#include <algorithm>
#include <cstring>

#include "base/cancel_flag.hpp"
#include "sql/eval/binary_op.hpp"
#include "sql/eval/functions.hpp"
#include "sql/eval/like.hpp"
#include "sql/eval/value_text.hpp"
#include "sql/fts/fts_steps.hpp"
#include "sql/fts/sql_functions.hpp"
#include "sql/fts/tsvector.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

Result<std::string, SqlError> text_of(const Value& v, const CancelFlag* cancel) {
  if (v.is(K::Text)) return std::string(v.as_text());
  return render_value_text(v, cancel);
}

bool is_continuation(unsigned char c) { return (c & 0xC0) == 0x80; }

int64_t char_count(std::string_view s) {
  int64_t n = 0;
  for (unsigned char c : s) n += is_continuation(c) ? 0 : 1;
  return n;
}

// The byte offset where character `k` (0-based) begins.
size_t char_offset(std::string_view s, int64_t k) {
  size_t i = 0;
  for (int64_t seen = 0; i < s.size(); ++i) {
    if (!is_continuation(static_cast<unsigned char>(s[i]))) {
      if (seen == k) return i;
      ++seen;
    }
  }
  return s.size();
}

Result<int64_t, SqlError> int_arg(const Value& v) {
  if (!v.is(K::Integer)) return fail(SqlError::type_mismatch("INTEGER", v.data_type().display()));
  return v.as_integer();
}

Result<Value, SqlError> tsvector_lexeme_count(std::span<const uint8_t> bytes, const CancelFlag* cancel) {
  if (cancel != nullptr && !cancel->empty() && cancel->is_cancelled()) return fail(SqlError::interrupted());
  auto header = fts::check_tsvector_header(bytes);
  if (!header) return fail(fts::to_sql_error(header.error()));
  fts::TsVectorReader reader(bytes, header->count);
  fts::FtsSteps steps(cancel);
  int64_t count = 0;
  while (reader.left() > 0) {
    auto entry = reader.next();
    if (!entry) return fail(fts::to_sql_error(entry.error()));
    if (!*entry) break;
    ++count;
    if (auto s = steps.step(); !s) return fail(fts::to_sql_error(s.error()));
  }
  if (auto s = steps.check(); !s) return fail(fts::to_sql_error(s.error()));
  return Value::integer(count);
}

Result<Value, SqlError> trim_fn(Fn fn, std::span<const Value> a, const CancelFlag* cancel) {
  const std::string s = DZ_TRY(text_of(a[0], cancel));
  std::vector<char32_t> set = {U' '};
  if (a.size() == 2) {
    const std::string chars = DZ_TRY(text_of(a[1], cancel));
    like_collect_chars(chars, set);
  }
  std::vector<char32_t> cps;
  like_collect_chars(s, cps);
  auto member = [&](char32_t c) { return std::find(set.begin(), set.end(), c) != set.end(); };
  size_t lo = 0, hi = cps.size();
  if (fn != Fn::RTRIM) {
    while (lo < hi && member(cps[lo])) ++lo;
  }
  if (fn != Fn::LTRIM) {
    while (hi > lo && member(cps[hi - 1])) --hi;
  }
  const size_t begin = char_offset(s, static_cast<int64_t>(lo));
  const size_t end = char_offset(s, static_cast<int64_t>(hi));
  return Value::text(std::string_view(s).substr(begin, end - begin));
}

std::string str_replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  if (to.size() >= from.size()) out.reserve(s.size());
  size_t pos = 0;
  while (true) {
    const size_t hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s.substr(pos, hit - pos)).append(to);
    pos = hit + from.size();
  }
  out.append(s.substr(pos));
  return out;
}

constexpr const char* kTypeNames[kValueKindCount] = {"null", "integer", "real",     "text",    "blob",  "boolean",
                                                     "time", "date",    "timestamp", "interval", "json", "jsonb",
                                                     "tsvector", "tsquery", "array", "vector"};

}  // namespace

std::pair<int64_t, int64_t> substr_range(int64_t n, int64_t s, std::optional<int64_t> length) {
  __int128 len = length ? *length : INT64_MAX;
  __int128 skip = 0;
  if (s > 0) {
    skip = s - 1;
  } else if (s == 0) {
    if (len > 0) len -= 1;
  } else {
    skip = static_cast<__int128>(n) + s;
    if (skip < 0) {
      if (len < 0) return {0, 0};
      len += skip;
      skip = 0;
    }
  }
  if (len < 0) {
    const __int128 m = std::min<__int128>(-len, skip);
    skip -= m;
    len = m;
  }
  skip = std::min<__int128>(skip, n);
  const __int128 take = std::min<__int128>(n - skip, len);
  return {static_cast<int64_t>(skip), static_cast<int64_t>(std::max<__int128>(take, 0))};
}

Result<Value, SqlError> eval_string_builtin(Fn fn, const BuiltinCall& call) {
  const auto a = call.args;
  const std::string_view name = call.name;
  const CancelFlag* cancel = call.ctx.session.cancel;
  switch (fn) {
    case Fn::RANDOM:
      DZ_CHECK(check_arg_count(name, a.size(), 0));
      return Value::integer(sql_random());
    case Fn::TYPEOF:
      DZ_CHECK(check_arg_count(name, a.size(), 1));
      return Value::text(kTypeNames[static_cast<int>(a[0].kind())]);
    case Fn::CONCAT: {
      std::string out;
      for (const Value& v : a) {
        if (!v.is_null()) out += DZ_TRY(text_of(v, cancel));
      }
      return Value::text(out);
    }
    case Fn::HEX:
    case Fn::UPPER:
    case Fn::LOWER:
    case Fn::LENGTH: {
      DZ_CHECK(check_arg_count(name, a.size(), 1));
      const Value& v = a[0];
      if (v.is_null()) return Value::null();
      if (fn == Fn::LENGTH) {
        if (v.is(K::Blob)) return Value::integer(static_cast<int64_t>(v.as_bytes().size()));
        if (v.is(K::TsVector)) return tsvector_lexeme_count(v.as_bytes(), cancel);
        if (v.is(K::Text)) return Value::integer(char_count(v.as_text()));
        return Value::integer(char_count(DZ_TRY(text_of(v, cancel))));
      }
      if (fn == Fn::HEX) {
        if (v.is(K::Blob) || v.is(K::Text)) return Value::text(hex_upper(v.as_bytes()));
        const std::string t = DZ_TRY(text_of(v, cancel));
        return Value::text(hex_upper({reinterpret_cast<const uint8_t*>(t.data()), t.size()}));
      }
      std::string t = DZ_TRY(text_of(v, cancel));
      for (char& c : t) {
        if (fn == Fn::UPPER && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
        if (fn == Fn::LOWER && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      }
      return Value::text(t);
    }
    case Fn::TRIM:
    case Fn::LTRIM:
    case Fn::RTRIM:
      if (a.empty() || a.size() > 2) return fail(SqlError::invalid_value(std::string(name) + " requires 1 or 2 arguments"));
      for (const Value& v : a) {
        if (v.is_null()) return Value::null();
      }
      return trim_fn(fn, a, cancel);
    case Fn::SUBSTR:
    case Fn::SUBSTRING: {
      if (a.size() < 2 || a.size() > 3) {
        return fail(SqlError::invalid_value(std::string(name) + " requires 2 or 3 arguments"));
      }
      for (const Value& v : a) {
        if (v.is_null()) return Value::null();
      }
      const int64_t start = DZ_TRY(int_arg(a[1]));
      std::optional<int64_t> len;
      if (a.size() == 3) len = DZ_TRY(int_arg(a[2]));
      if (a[0].is(K::Blob)) {
        const auto b = a[0].as_bytes();
        const auto [skip, take] = substr_range(static_cast<int64_t>(b.size()), start, len);
        return Value::blob(b.subspan(static_cast<size_t>(skip), static_cast<size_t>(take)));
      }
      const std::string s = DZ_TRY(text_of(a[0], cancel));
      const auto [skip, take] = substr_range(char_count(s), start, len);
      const size_t begin = char_offset(s, skip);
      const size_t end = char_offset(s, skip + take);
      return Value::text(std::string_view(s).substr(begin, end - begin));
    }
    case Fn::INSTR: {
      DZ_CHECK(check_arg_count(name, a.size(), 2));
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      const std::string s = DZ_TRY(text_of(a[0], cancel));
      const std::string t = DZ_TRY(text_of(a[1], cancel));
      const size_t hit = s.find(t);
      if (hit == std::string::npos) return Value::integer(0);
      return Value::integer(char_count(std::string_view(s).substr(0, hit)) + 1);
    }
    case Fn::REPLACE: {
      DZ_CHECK(check_arg_count(name, a.size(), 3));
      if (a[0].is_null() || a[1].is_null()) return Value::null();
      const std::string s = DZ_TRY(text_of(a[0], cancel));
      const std::string from = DZ_TRY(text_of(a[1], cancel));
      if (from.empty()) return Value::text(s);
      if (a[2].is_null()) return Value::null();
      const std::string to = DZ_TRY(text_of(a[2], cancel));
      return Value::text(str_replace_all(s, from, to));
    }
    default: break;
  }
  return fail(SqlError::unsupported("scalar function: " + std::string(name)));
}

}  // namespace dz::sql

#include "sql/eval/like.hpp"

namespace dz::sql {

namespace {

// Code points of a sequence: char32_t as is, bytes of an all-ASCII text.
char32_t code(char32_t c) { return c; }
char32_t code(char c) { return static_cast<unsigned char>(c); }

template <class C>
char32_t fold(C ch) {
  const char32_t c = code(ch);
  return c >= 'A' && c <= 'Z' ? c + 32 : c;
}

template <class Seq>
bool is_escape_pair(const Seq& p, size_t i, int64_t escape) {
  return escape >= 0 && i + 1 < p.size() && code(p[i]) == static_cast<char32_t>(escape);
}

bool is_ascii(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

// Per-thread buffers: matching allocates nothing once they have grown.
thread_local std::vector<char32_t> t_text, t_pattern;

}  // namespace

SqlError like_escape_error() { return SqlError::invalid_value("ESCAPE must be a single character"); }

void like_collect_chars(std::string_view s, std::vector<char32_t>& out) {
  out.clear();
  const auto* b = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  for (size_t i = 0; i < n;) {
    const unsigned char c = b[i];
    if (c < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > n) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    char32_t cp = c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (b[i + k] & 0x3F);
    out.push_back(cp);
    i += len;
  }
}

template <class Seq>
bool match_sequence(const Seq& t, const Seq& p, int64_t escape) {
  const size_t tn = t.size(), pn = p.size();
  size_t pi = 0, ti = 0;
  bool star = false;
  size_t sp = 0, st = 0;
  while (ti < tn) {
    bool mismatch = false;
    if (pi < pn && is_escape_pair(p, pi, escape)) {
      if (fold(p[pi + 1]) == fold(t[ti])) {
        pi += 2;
        ++ti;
      } else {
        mismatch = true;
      }
    } else if (pi < pn && code(p[pi]) == '%') {
      star = true;
      sp = pi;
      st = ti;
      ++pi;
    } else if (pi < pn && code(p[pi]) == '_') {
      ++pi;
      ++ti;
    } else if (pi < pn && fold(p[pi]) == fold(t[ti])) {
      ++pi;
      ++ti;
    } else {
      mismatch = true;
    }
    if (!mismatch) continue;
    if (!star) return false;
    // Move the backtrack point one character on.
    ++st;
    if (st >= tn || sp + 1 >= pn) {
      pi = sp + 1;
      break;
    }
    const size_t c = sp + 1;
    if (is_escape_pair(p, c, escape)) {
      ti = st;
      pi = sp + 1;
    } else if (code(p[c]) == '%') {
      sp = c;
      ti = st;
      pi = sp + 1;
    } else if (code(p[c]) == '_') {
      ti = st + 1;
      pi = sp + 2;
    } else {
      size_t k = st;
      const char32_t want = fold(p[c]);
      while (k < tn && fold(t[k]) != want) ++k;
      if (k >= tn) {
        pi = sp + 1;
        break;
      }
      st = k;
      ti = k + 1;
      pi = sp + 2;
    }
  }
  while (pi < pn && code(p[pi]) == '%') ++pi;
  return pi == pn;
}

bool like_match_code_points(const std::vector<char32_t>& t, const std::vector<char32_t>& p, int64_t escape) {
  return match_sequence(t, p, escape);
}

Result<Value, SqlError> sql_like_match(const Value& operand, const Value& pattern, const Value* escape, bool negated) {
  if (operand.is_null() || pattern.is_null()) return Value::null();
  if (!operand.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", operand.data_type().display()));
  if (!pattern.is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", pattern.data_type().display()));
  const std::string_view p = pattern.as_text();
  if (p.size() > kLikePatternMaxBytes) {
    return fail(SqlError::invalid_value("LIKE pattern too long (" + std::to_string(p.size()) + " chars, max " +
                                        std::to_string(kLikePatternMaxBytes) + ")"));
  }
  int64_t esc = -1;
  if (escape != nullptr) {
    if (escape->is_null()) return Value::null();
    if (!escape->is(ValueKind::Text)) return fail(SqlError::type_mismatch("TEXT", "non-text"));
    std::vector<char32_t> e;
    like_collect_chars(escape->as_text(), e);
    if (e.size() != 1) return fail(like_escape_error());
    esc = e[0];
  }
  const std::string_view t = operand.as_text();
  bool m = false;
  if (is_ascii(t) && is_ascii(p)) {
    // All ASCII: bytes are the code points, nothing to decode.
    m = match_sequence(t, p, esc);
  } else {
    like_collect_chars(t, t_text);
    like_collect_chars(p, t_pattern);
    m = match_sequence(t_text, t_pattern, esc);
  }
  return Value::boolean(m != negated);
}

}  // namespace dz::sql

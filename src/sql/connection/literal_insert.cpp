#include "sql/connection/literal_insert.hpp"

#include <charconv>
#include <cstdlib>

#include "base/utf8.hpp"

namespace dz::sql {

namespace {

bool is_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }
bool is_ident(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool word_at(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  for (size_t k = 0; k < word.size(); ++k) {
    if (lower(s[i + k]) != word[k]) return false;
  }
  return true;
}

size_t skip_space(std::string_view s, size_t i) {
  while (i < s.size() && is_space(s[i])) ++i;
  return i;
}

// One literal at `i`; advances `i` past it.
std::optional<Value> read_literal(std::string_view s, size_t& i) {
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '\'') {
    std::string text;
    size_t k = i + 1;
    while (true) {
      if (k >= s.size()) return std::nullopt;
      if (s[k] == '\'') {
        if (k + 1 < s.size() && s[k + 1] == '\'') {
          text.push_back('\'');
          k += 2;
          continue;
        }
        break;
      }
      text.push_back(s[k++]);
    }
    // The parse that refuses text that is not UTF-8 never sees the values
    // taken out here: such a text takes the normal road to meet it.
    if (!utf8_valid(text)) return std::nullopt;
    i = k + 1;
    return Value::text(text);
  }
  if (s[i] == '-' || is_digit(s[i])) {
    const size_t start = i;
    size_t k = i + (s[i] == '-' ? 1 : 0);
    const size_t digits = k;
    while (k < s.size() && is_digit(s[k])) ++k;
    if (k < s.size() && s[k] == '.') {
      ++k;
      while (k < s.size() && is_digit(s[k])) ++k;
      const std::string token(s.substr(start, k - start));
      char* end = nullptr;
      const double d = std::strtod(token.c_str(), &end);
      if (end != token.c_str() + token.size() || token == "-." || token == "." || token == "-") return std::nullopt;
      i = k;
      return Value::real(d);
    }
    if (k == digits) return std::nullopt;  // "-" alone
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data() + start, s.data() + k, v);
    if (ec != std::errc() || end != s.data() + k) return std::nullopt;
    i = k;
    return Value::integer(v);
  }
  for (auto [word, value] : {std::pair{std::string_view("null"), Value::null()},
                             std::pair{std::string_view("true"), Value::boolean(true)},
                             std::pair{std::string_view("false"), Value::boolean(false)}}) {
    if (word_at(s, i, word) && (i + word.size() >= s.size() || !is_ident(s[i + word.size()]))) {
      i += word.size();
      return value;
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<LiteralInsert> scan_literal_insert(std::string_view s) {
  if (s.empty() || lower(s[0]) != 'i' || !word_at(s, 0, "insert")) return std::nullopt;
  size_t i = 6;
  if (i >= s.size() || !is_space(s[i])) return std::nullopt;
  i = skip_space(s, i);
  if (!word_at(s, i, "into")) return std::nullopt;
  i += 4;
  if (i >= s.size() || !is_space(s[i])) return std::nullopt;
  // The first standalone word "values" after INTO.
  size_t v = std::string_view::npos;
  for (size_t k = i; k + 6 <= s.size(); ++k) {
    if (word_at(s, k, "values") && !is_ident(s[k - 1]) && (k + 6 == s.size() || !is_ident(s[k + 6]))) {
      v = k;
      break;
    }
  }
  if (v == std::string_view::npos || v + 6 >= s.size()) return std::nullopt;
  i = skip_space(s, v + 6);
  if (i >= s.size() || s[i] != '(') return std::nullopt;
  ++i;
  LiteralInsert out;
  out.normalized.assign(s.substr(0, v + 6));
  out.normalized += " (";
  while (true) {
    i = skip_space(s, i);
    if (!out.values.empty()) out.normalized += ", ";
    auto value = read_literal(s, i);
    if (!value) return std::nullopt;
    out.values.push_back(std::move(*value));
    out.normalized += "$" + std::to_string(out.values.size());
    i = skip_space(s, i);
    if (i >= s.size()) return std::nullopt;
    if (s[i] == ',') {
      ++i;
      continue;
    }
    if (s[i] != ')') return std::nullopt;
    ++i;
    break;
  }
  out.normalized += ")";
  for (; i < s.size(); ++i) {
    if (!is_space(s[i]) && s[i] != ';') return std::nullopt;
  }
  return out;
}

namespace {

bool is_unicode_space_byte_run(std::string_view s, size_t i, size_t& n) {
  const auto b = static_cast<unsigned char>(s[i]);
  if ((b >= 0x09 && b <= 0x0D) || b == 0x20) return n = 1, true;
  // U+0085 and U+00A0 (C2 85, C2 A0), U+1680 (E1 9A 80), U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F (E2 80/81 xx), U+3000 (E3 80 80).
  if (b == 0xC2 && i + 1 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]);
    if (c == 0x85 || c == 0xA0) return n = 2, true;
  }
  if (i + 2 < s.size()) {
    const auto c = static_cast<unsigned char>(s[i + 1]), d = static_cast<unsigned char>(s[i + 2]);
    if ((b == 0xE1 && c == 0x9A && d == 0x80) || (b == 0xE3 && c == 0x80 && d == 0x80) ||
        (b == 0xE2 && c == 0x80 && ((d >= 0x80 && d <= 0x8A) || d == 0xA8 || d == 0xA9 || d == 0xAF)) ||
        (b == 0xE2 && c == 0x81 && d == 0x9F)) {
      return n = 3, true;
    }
  }
  return false;
}

std::string_view trim(std::string_view s) {
  size_t n = 0;
  while (!s.empty() && is_unicode_space_byte_run(s, 0, n)) s.remove_prefix(n);
  // Trailing runs: scan forward, remembering the end of the last non-space.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    if (is_unicode_space_byte_run(s, i, n)) {
      i += n;
    } else {
      ++i;
      end = i;
    }
  }
  return s.substr(0, end);
}

std::string_view trim_semicolons(std::string_view s) {
  s = trim(s);
  while (!s.empty() && s.back() == ';') s.remove_suffix(1);
  return trim(s);
}

constexpr std::string_view kTriggersSelect =
    "SELECT trigger_name, event_object_table AS table_name, action_timing, event_manipulation, action_orientation, "
    "action_statement FROM information_schema.triggers";

}  // namespace

std::optional<std::string> rewrite_show_command(std::string_view sql) {
  // Most texts are not SHOW commands: look at the first word before
  // building the matching form.
  size_t n = 0;
  std::string_view head = sql;
  while (!head.empty() && is_unicode_space_byte_run(head, 0, n)) head.remove_prefix(n);
  if (!word_at(head, 0, "show")) return std::nullopt;
  std::string form(trim_semicolons(sql));
  for (char& c : form) c = lower(c);
  constexpr std::string_view kShowTriggers = "show triggers";
  if (form.starts_with(kShowTriggers)) {
    std::string_view rest = std::string_view(form).substr(kShowTriggers.size());
    while (!rest.empty() && is_unicode_space_byte_run(rest, 0, n)) rest.remove_prefix(n);
    if (rest.empty()) return std::string(kTriggersSelect) + " ORDER BY trigger_name";
    if (!rest.starts_with("on ")) return std::nullopt;
    const std::string_view name = trim_semicolons(rest.substr(3));
    if (name.empty()) return std::nullopt;
    std::string quoted;
    for (char c : name) {
      quoted.push_back(c);
      if (c == '\'') quoted.push_back('\'');
    }
    return std::string(kTriggersSelect) + " WHERE LOWER(event_object_table) = LOWER('" + quoted +
           "') ORDER BY trigger_name";
  }
  if (form == "show materialized views") {
    return std::string("SELECT matviewname, ispopulated, hasindexes, definition FROM pg_matviews ORDER BY matviewname");
  }
  return std::nullopt;
}

}  // namespace dz::sql

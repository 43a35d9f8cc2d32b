#include "sql/parser/keywords.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

namespace dz::sql::parser {
namespace {

constexpr std::string_view kNames[] = {
    "",
#define DZ_KW_NAME(name) #name,
    DZ_SQL_KEYWORDS(DZ_KW_NAME)
#undef DZ_KW_NAME
};
constexpr size_t kCount = sizeof(kNames) / sizeof(kNames[0]);

// The enumerator's name, less the underscore that keeps NULL_ clear of the
// NULL macro.
std::string_view spelling(size_t i) {
  std::string_view s = kNames[i];
  if (!s.empty() && s.back() == '_') s.remove_suffix(1);
  return s;
}

struct Table {
  std::array<std::pair<std::string_view, Kw>, kCount - 1> sorted;
  Table() {
    for (size_t i = 1; i < kCount; ++i) sorted[i - 1] = {spelling(i), static_cast<Kw>(i)};
    std::sort(sorted.begin(), sorted.end());
  }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

Kw keyword_of(std::string_view word) {
  // No keyword is longer than this; longer words are identifiers.
  constexpr size_t kMax = 32;
  if (word.empty() || word.size() > kMax) return Kw::None;
  char upper[kMax];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper[i] = c;
  }
  std::string_view key(upper, word.size());
  const auto& s = table().sorted;
  auto it = std::lower_bound(s.begin(), s.end(), key,
                             [](const std::pair<std::string_view, Kw>& e, std::string_view k) { return e.first < k; });
  if (it != s.end() && it->first == key) return it->second;
  return Kw::None;
}

std::string_view keyword_text(Kw kw) {
  auto i = static_cast<size_t>(kw);
  return i < kCount ? spelling(i) : std::string_view();
}

}  // namespace dz::sql::parser

#include "sql/parser/keywords.hpp"

#include <array>
#include <utility>
#include <vector>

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

// Keywords bucketed by length and first letter: a lookup compares a word
// with the few keywords of its own length and initial only.
struct Table {
  static constexpr size_t kMaxLen = 32;
  std::array<std::vector<std::pair<std::string_view, Kw>>, (kMaxLen + 1) * 26> buckets;
  Table() {
    for (size_t i = 1; i < kCount; ++i) {
      std::string_view name = spelling(i);
      buckets[slot(name.size(), name[0])].emplace_back(name, static_cast<Kw>(i));
    }
  }
  static size_t slot(size_t len, char first) { return len * 26 + static_cast<size_t>(first - 'A'); }
};

const Table& table() {
  static const Table t;
  return t;
}

}  // namespace

Kw keyword_of(std::string_view word) {
  if (word.empty() || word.size() > Table::kMaxLen) return Kw::None;
  char upper[Table::kMaxLen];
  for (size_t i = 0; i < word.size(); ++i) {
    char c = word[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    upper[i] = c;
  }
  if (upper[0] < 'A' || upper[0] > 'Z') return Kw::None;
  std::string_view key(upper, word.size());
  for (const auto& [name, kw] : table().buckets[Table::slot(key.size(), key[0])])
    if (name == key) return kw;
  return Kw::None;
}

std::string_view keyword_text(Kw kw) {
  auto i = static_cast<size_t>(kw);
  return i < kCount ? spelling(i) : std::string_view();
}

}  // namespace dz::sql::parser

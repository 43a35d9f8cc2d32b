#include "mem/recall/term_count_cache.hpp"

#include <algorithm>

#include "base/secure.hpp"
#include "mem/atoms/scrub.hpp"

namespace dz::mem {
namespace {


}  // namespace

TermCountCache::~TermCountCache() {
  secure_zero(entries_.data(), entries_.capacity() * sizeof(entries_[0]));
  // Keys of a hash map are const: wiped in place before the map frees them.
  for (auto& [word, number] : numbers_) secure_zero(const_cast<char*>(word.data()), word.capacity());
}

CachedTextTerms TermCountCache::add(std::string_view text) { return *add(text, CancelFlag()); }

std::optional<CachedTextTerms> TermCountCache::add(std::string_view text, const CancelFlag& cancel) {
  CachedTextTerms out;
  out.first = static_cast<uint32_t>(entries_.size());
  const std::optional<uint64_t> words = count_keyword_words(text, cancel, [&](const std::string& word) {
    auto [at, fresh] = numbers_.try_emplace(word, static_cast<uint32_t>(numbers_.size()));
    const uint32_t number = at->second;
    auto mine = std::span(entries_).subspan(out.first);
    auto seen = std::find_if(mine.begin(), mine.end(), [&](const auto& e) { return e.first == number; });
    if (seen == mine.end()) {
      entries_.emplace_back(number, 1);
    } else {
      ++seen->second;
    }
  });
  if (!words) {
    // Words numbered meanwhile stay numbered: no kept text refers to them.
    secure_zero(entries_.data() + out.first, (entries_.size() - out.first) * sizeof(entries_[0]));
    entries_.resize(out.first);
    return std::nullopt;
  }
  std::sort(entries_.begin() + out.first, entries_.end());
  out.words = static_cast<uint32_t>(*words);
  out.distinct = static_cast<uint32_t>(entries_.size() - out.first);
  return out;
}

CachedTextTerms TermCountCache::adopt(const TermCountCache& other, const CachedTextTerms& text,
                                      std::span<const std::string_view> other_words) {
  CachedTextTerms out;
  out.words = text.words;
  out.first = static_cast<uint32_t>(entries_.size());
  out.distinct = text.distinct;
  for (const auto& [number, occurrences] : std::span(other.entries_).subspan(text.first, text.distinct)) {
    auto at = numbers_.try_emplace(std::string(other_words[number]), static_cast<uint32_t>(numbers_.size())).first;
    entries_.emplace_back(at->second, occurrences);
  }
  std::sort(entries_.begin() + out.first, entries_.end());
  return out;
}

std::vector<std::string_view> TermCountCache::words_by_number() const {
  std::vector<std::string_view> out(numbers_.size());
  for (const auto& [word, number] : numbers_) out[number] = word;
  return out;
}

std::vector<std::optional<uint32_t>> TermCountCache::numbers_of(const QueryTerms& terms) const {
  std::vector<std::optional<uint32_t>> out;
  out.reserve(terms.size());
  for (const std::string& term : terms.terms()) {
    auto at = numbers_.find(term);
    out.push_back(at == numbers_.end() ? std::nullopt : std::optional<uint32_t>(at->second));
  }
  return out;
}

void TermCountCache::count(const CachedTextTerms& text, std::span<const std::optional<uint32_t>> numbers,
                           PoolTermCounts& pool) const {
  pool.open(text.words);
  const auto mine = std::span(entries_).subspan(text.first, text.distinct);
  for (uint32_t t = 0; t < numbers.size(); ++t) {
    if (!numbers[t]) continue;
    auto at = std::lower_bound(mine.begin(), mine.end(), *numbers[t],
                               [](const auto& e, uint32_t n) { return e.first < n; });
    if (at != mine.end() && at->first == *numbers[t]) pool.push(t, at->second);
  }
}

}  // namespace dz::mem

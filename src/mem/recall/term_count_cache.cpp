#include "mem/recall/term_count_cache.hpp"

#include <algorithm>
#include <atomic>

#include "base/secure.hpp"
#include "base/thread_pool.hpp"
#include "mem/atoms/scrub.hpp"

namespace dz::mem {
namespace {

// Texts segmented together by one pool index. Few enough that a region's
// texts spread over every thread; enough that a run's own word numbers are
// mostly repeats, so the serial merge sees each word a few times per run.
constexpr size_t kTextsPerRun = 64;

std::atomic<uint64_t> g_texts_segmented{0};

// Counts one occurrence of `word` in the text whose entries start at
// `first`, numbering the word when it is new.
void tally_word(absl::flat_hash_map<std::string, uint32_t>& numbers, std::vector<std::pair<uint32_t, uint32_t>>& entries,
                uint32_t first, const std::string& word) {
  const uint32_t number = numbers.try_emplace(word, static_cast<uint32_t>(numbers.size())).first->second;
  auto mine = std::span(entries).subspan(first);
  auto seen = std::find_if(mine.begin(), mine.end(), [&](const auto& e) { return e.first == number; });
  if (seen == mine.end()) {
    entries.emplace_back(number, 1);
  } else {
    ++seen->second;
  }
}

// One run of consecutive texts: its words numbered in the order they first
// occur in the run, and per text its (run word number, occurrences) pairs.
struct RunTerms {
  absl::flat_hash_map<std::string, uint32_t> numbers;
  std::vector<std::pair<uint32_t, uint32_t>> entries;
  std::vector<CachedTextTerms> texts;  // `first` into this run's entries

  RunTerms() = default;
  RunTerms(RunTerms&&) = default;
  ~RunTerms() {
    secure_zero(entries.data(), entries.capacity() * sizeof(entries[0]));
    for (auto& [word, number] : numbers) secure_zero(const_cast<char*>(word.data()), word.capacity());
  }

  // Segments `text` as TermCountCache::add does, numbering its words here.
  bool add(std::string_view text, const CancelFlag& cancel) {
    CachedTextTerms out;
    out.first = static_cast<uint32_t>(entries.size());
    const std::optional<uint64_t> words = count_keyword_words(
        text, cancel, [&](const std::string& word) { tally_word(numbers, entries, out.first, word); });
    if (!words) return false;
    out.words = static_cast<uint32_t>(*words);
    out.distinct = static_cast<uint32_t>(entries.size() - out.first);
    texts.push_back(out);
    return true;
  }

  std::vector<std::string_view> words_by_number() const {
    std::vector<std::string_view> out(numbers.size());
    for (const auto& [word, number] : numbers) out[number] = word;
    return out;
  }
};

// Grows `entries` to `size`, wiping the buffer a move to a larger one leaves.
void grow_wiped(std::vector<std::pair<uint32_t, uint32_t>>& entries, size_t size) {
  if (size > entries.capacity()) {
    std::vector<std::pair<uint32_t, uint32_t>> larger;
    larger.reserve(size);
    larger.assign(entries.begin(), entries.end());
    secure_zero(entries.data(), entries.capacity() * sizeof(entries[0]));
    entries.swap(larger);
  }
  entries.resize(size);
}

}  // namespace

TermCountCache::~TermCountCache() {
  secure_zero(entries_.data(), entries_.capacity() * sizeof(entries_[0]));
  // Keys of a hash map are const: wiped in place before the map frees them.
  for (auto& [word, number] : numbers_) secure_zero(const_cast<char*>(word.data()), word.capacity());
}

CachedTextTerms TermCountCache::add(std::string_view text) { return *add(text, CancelFlag()); }

uint64_t TermCountCache::texts_segmented() { return g_texts_segmented.load(std::memory_order_relaxed); }

std::optional<CachedTextTerms> TermCountCache::add(std::string_view text, const CancelFlag& cancel) {
  g_texts_segmented.fetch_add(1, std::memory_order_relaxed);
  CachedTextTerms out;
  out.first = static_cast<uint32_t>(entries_.size());
  const std::optional<uint64_t> words = count_keyword_words(
      text, cancel, [&](const std::string& word) { tally_word(numbers_, entries_, out.first, word); });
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

std::optional<std::vector<CachedTextTerms>> TermCountCache::add_all(std::span<const std::string_view> texts,
                                                                   const CancelFlag& cancel) {
  g_texts_segmented.fetch_add(texts.size(), std::memory_order_relaxed);
  ThreadPool& pool = ThreadPool::global();
  std::vector<RunTerms> runs((texts.size() + kTextsPerRun - 1) / kTextsPerRun);
  std::atomic<bool> cancelled{false};
  pool.run(
      runs.size(),
      [&](size_t r) {
        const size_t end = std::min(texts.size(), (r + 1) * kTextsPerRun);
        runs[r].texts.reserve(end - r * kTextsPerRun);
        for (size_t i = r * kTextsPerRun; i < end; ++i) {
          if (!runs[r].add(texts[i], cancel)) {
            cancelled.store(true, std::memory_order_relaxed);
            return;
          }
        }
      },
      [&](size_t) { return cancelled.load(std::memory_order_relaxed); });
  if (cancelled.load() || cancel.is_cancelled()) return std::nullopt;

  // Numbering the runs' words run by run, each run's in its own order, gives
  // every word the number its first occurrence would get from `add` called
  // text by text.
  std::vector<std::vector<uint32_t>> renumber(runs.size());
  std::vector<uint32_t> first_entry(runs.size());
  uint32_t next_entry = static_cast<uint32_t>(entries_.size());
  for (size_t r = 0; r < runs.size(); ++r) {
    for (const std::string_view word : runs[r].words_by_number()) {
      auto at = numbers_.find(absl::string_view(word.data(), word.size()));
      if (at == numbers_.end()) at = numbers_.emplace(std::string(word), static_cast<uint32_t>(numbers_.size())).first;
      renumber[r].push_back(at->second);
    }
    first_entry[r] = next_entry;
    next_entry += static_cast<uint32_t>(runs[r].entries.size());
  }
  grow_wiped(entries_, next_entry);

  std::vector<CachedTextTerms> out(texts.size());
  pool.run(
      runs.size(),
      [&](size_t r) {
        const RunTerms& run = runs[r];
        for (size_t t = 0; t < run.texts.size(); ++t) {
          CachedTextTerms text = run.texts[t];
          const auto from = std::span(run.entries).subspan(text.first, text.distinct);
          text.first += first_entry[r];
          const auto to = std::span(entries_).subspan(text.first, text.distinct);
          for (size_t e = 0; e < from.size(); ++e) to[e] = {renumber[r][from[e].first], from[e].second};
          std::sort(to.begin(), to.end());
          out[r * kTextsPerRun + t] = text;
        }
      },
      [](size_t) { return false; });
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

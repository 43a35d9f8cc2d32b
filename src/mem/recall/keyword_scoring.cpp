#include "mem/recall/keyword_scoring.hpp"

#include <algorithm>
#include <cmath>

#include "base/secure.hpp"
#include "mem/atoms/scrub.hpp"
#include "sql/fts/unicode_text.hpp"
#include "sql/fts/word_segmenter.hpp"

namespace dz::mem {
namespace {

template <class T>
void wipe_vector(std::vector<T>& v) {
  secure_zero(v.data(), v.capacity() * sizeof(T));
}

}  // namespace

void wipe_word(std::string& word) { scrub_text(word); }

std::vector<std::pair<uint32_t, uint32_t>> keyword_segments(std::string_view text) {
  std::vector<std::pair<uint32_t, uint32_t>> kept;
  for (const sql::fts::Segment& s : sql::fts::segment_words(text)) {
    if (sql::fts::has_letter_or_digit(text.substr(s.begin, s.end - s.begin))) kept.emplace_back(s.begin, s.end);
  }
  return kept;
}

std::string lower_word(std::string_view segment) { return sql::fts::lower_full(segment); }

QueryTerms::~QueryTerms() {
  for (auto& term : terms_) scrub_text(term);
}

std::optional<uint32_t> QueryTerms::index_of(std::string_view word) const {
  // The terms are sorted by their bytes, as std::string orders them.
  auto at = std::lower_bound(terms_.begin(), terms_.end(), word,
                             [](const std::string& term, std::string_view w) { return std::string_view(term) < w; });
  if (at == terms_.end() || std::string_view(*at) != word) return std::nullopt;
  return static_cast<uint32_t>(at - terms_.begin());
}

QueryTerms query_terms(std::optional<std::string_view> text) {
  QueryTerms out;
  if (!text) return out;
  for (auto [begin, end] : keyword_segments(*text)) {
    out.terms_.push_back(lower_word(text->substr(begin, end - begin)));
  }
  std::sort(out.terms_.begin(), out.terms_.end());
  auto last = std::unique(out.terms_.begin(), out.terms_.end());
  for (auto it = last; it != out.terms_.end(); ++it) scrub_text(*it);
  out.terms_.erase(last, out.terms_.end());
  return out;
}

PoolTermCounts::~PoolTermCounts() {
  wipe_vector(words_);
  wipe_vector(begin_);
  wipe_vector(entries_);
}

void PoolTermCounts::reserve(size_t candidates) {
  words_.reserve(candidates);
  begin_.reserve(candidates);
}

void PoolTermCounts::open(uint32_t words) {
  words_.push_back(words);
  begin_.push_back(static_cast<uint32_t>(entries_.size()));
}

bool PoolTermCounts::count_text(std::string_view text, const QueryTerms& terms, const CancelFlag& cancel) {
  // Occurrences by term index; a text holds few distinct terms.
  std::vector<std::pair<uint32_t, uint32_t>> found;
  const std::optional<uint64_t> words = count_keyword_words(text, cancel, [&](const std::string& word) {
    if (std::optional<uint32_t> t = terms.index_of(word)) {
      auto at = std::find_if(found.begin(), found.end(), [&](const auto& e) { return e.first == *t; });
      if (at == found.end()) {
        found.emplace_back(*t, 1);
      } else {
        ++at->second;
      }
    }
  });
  if (!words) {
    wipe_vector(found);
    return false;
  }
  std::sort(found.begin(), found.end());
  open(static_cast<uint32_t>(*words));
  for (auto [t, n] : found) push(t, n);
  wipe_vector(found);
  return true;
}

Result<std::vector<float>, MemoryError> bm25_scores(const PoolTermCounts& counts, size_t term_count,
                                                    const CancelFlag& cancel) {
  const size_t n_candidates = counts.size();
  const float n = static_cast<float>(n_candidates);
  float total = 0.0f;
  for (size_t i = 0; i < n_candidates; ++i) total = total + static_cast<float>(counts.words(i));
  float avgdl = total / n;
  if (std::isnan(avgdl) || avgdl < 1.0f) avgdl = 1.0f;

  std::vector<uint64_t> df(term_count, 0);
  for (size_t i = 0; i < n_candidates; ++i) {
    for (auto [t, tf] : counts.entries(i)) ++df[t];
  }
  std::vector<float> idf(term_count);
  for (size_t t = 0; t < term_count; ++t) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const float d = static_cast<float>(df[t]);
    idf[t] = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
  }

  std::vector<float> scores(n_candidates);
  for (size_t i = 0; i < n_candidates; ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const float dl = static_cast<float>(counts.words(i));
    float score = 0.0f;
    for (auto [t, count] : counts.entries(i)) {
      const float tf = static_cast<float>(count);
      score = score + (idf[t] * (tf * 2.2f)) / ((((dl * 0.75f) / avgdl + 0.25f) * 1.2f) + tf);
    }
    scores[i] = score;
  }
  return scores;
}

namespace {

template <class Candidate>
Result<void, MemoryError> keyword_scores_of(std::span<Candidate> candidates, const QueryTerms& terms,
                                            const CancelFlag& cancel) {
  if (candidates.empty() || terms.empty()) return {};
  PoolTermCounts counts;
  counts.reserve(candidates.size());
  for (const Candidate& c : candidates) {
    if (cancel.is_cancelled() || !counts.count_text(c.text_view(), terms, cancel)) return fail(MemoryError::interrupted());
  }
  std::vector<float> scores = DZ_TRY(bm25_scores(counts, terms.size(), cancel));
  for (size_t i = 0; i < candidates.size(); ++i) candidates[i].keyword_score = scores[i];
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace

Result<void, MemoryError> keyword_scores(std::span<OpenedAtom> candidates, const QueryTerms& terms,
                                         const CancelFlag& cancel) {
  return keyword_scores_of(candidates, terms, cancel);
}

Result<void, MemoryError> keyword_scores(std::span<NarrowCandidate> candidates, const QueryTerms& terms,
                                         const CancelFlag& cancel) {
  return keyword_scores_of(candidates, terms, cancel);
}

}  // namespace dz::mem

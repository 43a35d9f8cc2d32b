#include "mem/recall/keyword_scoring.hpp"

#include <algorithm>
#include <cmath>

#include <absl/container/flat_hash_map.h>

#include "mem/atoms/scrub.hpp"
#include "sql/fts/unicode_text.hpp"
#include "sql/fts/word_segmenter.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kWordPollInterval = 64;

// A candidate's term counts, by ascending term index.
struct CandidateStats {
  std::vector<std::pair<uint32_t, uint32_t>> counts;  // (term index, tf)
  float dl = 0.0f;
};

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

Result<void, MemoryError> keyword_scores(std::span<OpenedAtom> candidates, const QueryTerms& query,
                                         const CancelFlag& cancel) {
  const std::vector<std::string>& terms = query.terms();
  if (candidates.empty() || terms.empty()) return {};
  absl::flat_hash_map<std::string_view, uint32_t> index;
  for (uint32_t t = 0; t < terms.size(); ++t) index.emplace(terms[t], t);

  std::vector<CandidateStats> stats(candidates.size());
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    absl::flat_hash_map<uint32_t, uint32_t> counts;
    uint64_t words = 0;
    bool interrupted = false;
    for_each_keyword_word(candidates[i].text, [&](const std::string& word) {
      if (words % kWordPollInterval == 0 && cancel.is_cancelled()) {
        interrupted = true;
        return false;
      }
      ++words;
      if (auto hit = index.find(word); hit != index.end()) ++counts[hit->second];
      return true;
    });
    if (interrupted) return fail(MemoryError::interrupted());
    stats[i].counts.assign(counts.begin(), counts.end());
    std::sort(stats[i].counts.begin(), stats[i].counts.end());
    stats[i].dl = static_cast<float>(words);
  }

  const float n = static_cast<float>(candidates.size());
  float total = 0.0f;
  for (const auto& s : stats) total = total + s.dl;
  float avgdl = total / n;
  if (std::isnan(avgdl) || avgdl < 1.0f) avgdl = 1.0f;

  std::vector<uint64_t> df(terms.size(), 0);
  for (const auto& s : stats) {
    for (auto [t, tf] : s.counts) ++df[t];
  }
  std::vector<float> idf(terms.size());
  for (size_t t = 0; t < terms.size(); ++t) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const float d = static_cast<float>(df[t]);
    idf[t] = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
  }

  for (size_t i = 0; i < candidates.size(); ++i) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const CandidateStats& s = stats[i];
    float score = 0.0f;
    for (auto [t, count] : s.counts) {
      const float tf = static_cast<float>(count);
      score = score + (idf[t] * (tf * 2.2f)) / ((((s.dl * 0.75f) / avgdl + 0.25f) * 1.2f) + tf);
    }
    candidates[i].keyword_score = score;
  }
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return {};
}

}  // namespace dz::mem

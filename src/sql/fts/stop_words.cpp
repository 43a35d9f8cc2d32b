#include "sql/fts/stop_words.hpp"

#include <array>

namespace dz::sql::fts {
namespace {

// Sorted by bytes; searched by exact byte equality.
constexpr std::array<std::string_view, 127> kStopWords = {
    "a",       "about",   "above",     "after",      "again",   "against", "all",      "am",
    "an",      "and",     "any",       "are",        "as",      "at",      "be",       "because",
    "been",    "before",  "being",     "below",      "between", "both",    "but",      "by",
    "can",     "did",     "do",        "does",       "doing",   "don",     "down",     "during",
    "each",    "few",     "for",       "from",       "further", "had",     "has",      "have",
    "having",  "he",      "her",       "here",       "hers",    "herself", "him",      "himself",
    "his",     "how",     "i",         "if",         "in",      "into",    "is",       "it",
    "its",     "itself",  "just",      "me",         "more",    "most",    "my",       "myself",
    "no",      "nor",     "not",       "now",        "of",      "off",     "on",       "once",
    "only",    "or",      "other",     "our",        "ours",    "ourselves", "out",    "over",
    "own",     "s",       "same",      "she",        "should",  "so",      "some",     "such",
    "t",       "than",    "that",      "the",        "their",   "theirs",  "them",     "themselves",
    "then",    "there",   "these",     "they",       "this",    "those",   "through",  "to",
    "too",     "under",   "until",     "up",         "very",    "was",     "we",       "were",
    "what",    "when",    "where",     "which",      "while",   "who",     "whom",     "why",
    "will",    "with",    "you",       "your",       "yours",   "yourself", "yourselves",
};

constexpr bool sorted_and_distinct() {
  for (size_t i = 1; i < kStopWords.size(); ++i)
    if (!(kStopWords[i - 1] < kStopWords[i])) return false;
  return true;
}
static_assert(sorted_and_distinct());

}  // namespace

bool is_english_stop_word(std::string_view word) {
  // Fixed-step binary search: the same number of comparisons for every word.
  size_t base = 0;
  size_t len = kStopWords.size();
  while (len > 1) {
    size_t half = len / 2;
    base = (kStopWords[base + half] <= word) ? base + half : base;
    len -= half;
  }
  return kStopWords[base] == word;
}

}  // namespace dz::sql::fts

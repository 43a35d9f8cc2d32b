// Texts of a few words drawn from a small vocabulary, for the seeded recall
// tests: shared words, accented ones and a stop word, so that keyword
// counts repeat across atoms.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace dz::mem::testing {

inline std::string random_words(std::mt19937_64& rng, size_t max_words) {
  static const char* const kWords[] = {"river", "stone", "cloud", "garden", "orbit", "lantern", "ember",
                                       "quartz", "café",  "naïve", "x1",     "the",    "harbor",  "ledger"};
  constexpr size_t kWordCount = sizeof(kWords) / sizeof(kWords[0]);
  std::string text;
  for (size_t w = 0, n = 1 + rng() % max_words; w < n; ++w) {
    text += std::string(w ? " " : "") + kWords[rng() % kWordCount];
  }
  return text;
}

}  // namespace dz::mem::testing

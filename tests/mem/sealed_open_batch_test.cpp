// Opening many sealed atoms at once (runs of sixteen whose tags are hashed
// together) answers as opening them one by one: the same content for every
// row, or the error of the first failing row, with every row before it
// opened and checked. Seeded batches with faults at random rows: a changed
// byte, a key wrapped under another key, a blob too short for a tag, a
// check that refuses a row.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_open_batch.hpp"
#include "storage/crypto/keys.hpp"

namespace dz::mem {
namespace {

struct Batch {
  std::vector<SealedPayload> sealed;
  std::vector<int64_t> ids;

  std::vector<SealedOpenInput> inputs() const {
    std::vector<SealedOpenInput> out;
    for (size_t i = 0; i < ids.size(); ++i) out.push_back({ids[i], &sealed[i].wrapped_key, sealed[i].sealed});
    return out;
  }
};

Batch seal_batch(const Key32& wrap, size_t n, std::mt19937_64& rng) {
  Batch b;
  std::uniform_real_distribution<float> d(-1, 1);
  for (size_t i = 0; i < n; ++i) {
    const int64_t id = static_cast<int64_t>(rng() % 100000) - 50000;
    std::vector<float> embedding(1 + rng() % 40);
    for (float& x : embedding) x = d(rng);
    const std::string text(rng() % 300, static_cast<char>('a' + i % 26));
    b.ids.push_back(id);
    b.sealed.push_back(seal_atom(wrap, id, embedding, text, "{\"n\":" + std::to_string(i) + "}"));
  }
  return b;
}

TEST(SealedOpenBatch, OpensAsOneByOne) {
  const Key32 wrap = storage::random_key32();
  const Key32 other = storage::random_key32();
  std::mt19937_64 rng(23);
  for (int trial = 0; trial < 40; ++trial) {
    const size_t n = 1 + rng() % 70;
    Batch b = seal_batch(wrap, n, rng);
    // Up to three faults at random rows; a refusing check at another.
    const size_t faults = trial % 4;
    for (size_t f = 0; f < faults; ++f) {
      const size_t row = rng() % n;
      switch (rng() % 3) {
        case 0: b.sealed[row].sealed[rng() % b.sealed[row].sealed.size()] ^= 0x10; break;
        case 1: b.sealed[row].wrapped_key = seal_atom(other, 1, {}, "", "{}").wrapped_key; break;
        default: b.sealed[row].sealed.resize(rng() % 48); break;
      }
    }
    const size_t refused = trial % 3 == 0 ? rng() % n : SIZE_MAX;
    // The check runs on the pool's threads, several runs at once.
    std::mutex checked_mu;
    std::set<size_t> checked;
    SealedOpenCheck check = [&](size_t i, SealedContent&) -> Result<void, MemoryError> {
      {
        std::lock_guard lock(checked_mu);
        checked.insert(i);
      }
      if (i == refused) return fail(MemoryError::invalid_data("refused"));
      return {};
    };

    // The oracle: row after row, stopping at the first failure.
    std::vector<SealedContent> expected;
    std::optional<std::string> expected_error;
    size_t first_failure = n;
    for (size_t i = 0; i < n && !expected_error; ++i) {
      auto opened = open_sealed_atom_with_embedding(wrap, b.sealed[i].wrapped_key, b.ids[i], b.sealed[i].sealed);
      if (!opened) {
        expected_error = opened.error().display();
      } else if (i == refused) {
        expected_error = "refused";
      } else {
        expected.push_back(std::move(*opened));
      }
      if (expected_error) first_failure = i;
    }

    const uint64_t runs = sealed_open_runs();
    auto got = open_sealed_atoms(wrap, b.inputs(), nullptr, check);
    SCOPED_TRACE("trial " + std::to_string(trial));
    if (expected_error) {
      ASSERT_FALSE(got);
      EXPECT_NE(got.error().display().find(*expected_error), std::string::npos)
          << got.error().display() << " vs " << *expected_error;
      for (size_t i = 0; i < first_failure; ++i) EXPECT_TRUE(checked.count(i)) << i;
      continue;
    }
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(sealed_open_runs() - runs, (n + 15) / 16);
    ASSERT_EQ(got->size(), n);
    EXPECT_EQ(checked.size(), n);
    for (size_t i = 0; i < n; ++i) {
      EXPECT_EQ((*got)[i].text, expected[i].text) << i;
      EXPECT_EQ((*got)[i].payload, expected[i].payload) << i;
      EXPECT_EQ((*got)[i].embedding, expected[i].embedding) << i;
    }
  }
}

// A wrapped key with a changed bit inside a run of sixteen (never at a
// run's edge): the open fails with exactly the one-by-one error, at the
// same row: every row before it opened and checked, none after it in its
// run.
TEST(SealedOpenBatch, TamperedKeyInsideARunFailsAsOneByOne) {
  const Key32 wrap = storage::random_key32();
  std::mt19937_64 rng(59);
  for (int trial = 0; trial < 30; ++trial) {
    const size_t n = 20 + rng() % 40;
    Batch b = seal_batch(wrap, n, rng);
    const size_t row = 16 * (rng() % (n / 16)) + 1 + rng() % 14;
    ASSERT_LT(row, n);
    b.sealed[row].wrapped_key[rng() % b.sealed[row].wrapped_key.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    SCOPED_TRACE("trial " + std::to_string(trial) + " row " + std::to_string(row));

    auto one_by_one = open_sealed_atom_with_embedding(wrap, b.sealed[row].wrapped_key, b.ids[row], b.sealed[row].sealed);
    ASSERT_FALSE(one_by_one);
    std::mutex checked_mu;
    std::set<size_t> checked;
    SealedOpenCheck check = [&](size_t i, SealedContent&) -> Result<void, MemoryError> {
      std::lock_guard lock(checked_mu);
      checked.insert(i);
      return {};
    };
    auto got = open_sealed_atoms(wrap, b.inputs(), nullptr, check);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), one_by_one.error().display());
    for (size_t i = 0; i < row; ++i) EXPECT_TRUE(checked.count(i)) << i;
    for (size_t i = row; i < std::min(n, row / 16 * 16 + 16); ++i) EXPECT_FALSE(checked.count(i)) << i;
  }
}

// The keys of a batch, unwrapped together and derived together, are row
// for row each row's keys alone: the same content keys, or the same error
// for the rows whose wrapped key has a changed bit (the middle row always).
TEST(SealedOpenBatch, KeysOfABatchAreEachRowsKeys) {
  const Key32 wrap = storage::random_key32();
  std::mt19937_64 rng(591);
  for (int trial = 0; trial < 20; ++trial) {
    const size_t n = 1 + rng() % 40;
    Batch b = seal_batch(wrap, n, rng);
    for (size_t f = 0; f < static_cast<size_t>(trial % 4); ++f) {
      const size_t row = f == 0 ? n / 2 : rng() % n;
      b.sealed[row].wrapped_key[rng() % b.sealed[row].wrapped_key.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
    }
    SCOPED_TRACE("trial " + std::to_string(trial));
    std::vector<const WrappedKey*> wrapped;
    for (const SealedPayload& p : b.sealed) wrapped.push_back(&p.wrapped_key);
    std::vector<Result<storage::DataMacKeys, MemoryError>> together(n);
    sealed_atoms_keys(wrap, wrapped, together);
    for (size_t i = 0; i < n; ++i) {
      auto alone = sealed_atom_keys(wrap, b.sealed[i].wrapped_key);
      ASSERT_EQ(together[i].has_value(), alone.has_value()) << i;
      if (!alone) {
        EXPECT_EQ(together[i].error().display(), alone.error().display()) << i;
        continue;
      }
      EXPECT_TRUE(std::equal(together[i]->enc_key.span().begin(), together[i]->enc_key.span().end(),
                             alone->enc_key.span().begin())) << i;
      EXPECT_TRUE(std::equal(together[i]->mac_key.span().begin(), together[i]->mac_key.span().end(),
                             alone->mac_key.span().begin())) << i;
    }
    if (trial % 4 != 0) EXPECT_FALSE(together[n / 2]);
  }
}

}  // namespace
}  // namespace dz::mem

// Zeroizing's growth for a fill by the pool: every new element reads as a
// value-initialised one whatever the memory held before, the kept elements
// keep their values, and release wipes the whole capacity (checked by this
// program's operator delete, just before the memory goes back).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <vector>

#include "base/large_pages.hpp"
#include "vector/orvex/zeroizing.hpp"

namespace {

// The block the next sized delete of it inspects: 1 when all its bytes were
// zero, 0 when one was not, -1 until it is freed.
thread_local const void* g_watched = nullptr;
thread_local int g_watched_was_zero = -1;

bool all_zero(const void* p, size_t bytes) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < bytes; ++i)
    if (b[i] != 0) return false;
  return true;
}

}  // namespace

// This program's allocation functions, on malloc and free as the library's
// are, with the sized delete looking at the watched block first.
void* operator new(std::size_t bytes) {
  if (void* p = std::malloc(bytes == 0 ? 1 : bytes)) return p;
  throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }

void operator delete(void* p, std::size_t bytes) noexcept {
  if (p != nullptr && p == g_watched) {
    g_watched_was_zero = all_zero(p, bytes) ? 1 : 0;
    g_watched = nullptr;
  }
  std::free(p);
}

namespace dz::orvex {
namespace {

constexpr size_t kLargeFloats = kLargePage / sizeof(float);

bool same_bits(const ZeroizedFloats& got, const std::vector<float>& want) {
  return got.size() == want.size() && std::memcmp(got.data(), want.data(), want.size() * sizeof(float)) == 0;
}

// Seeded walks of growth, shrinking and pool growth against a plain vector:
// elements a shrink dropped, and memory a dropped buffer held, never show up
// in place of the zeros a growth gives.
TEST(ZeroizingPoolGrowth, NewElementsAreZeroAndKeptOnesKeepTheirValues) {
  std::mt19937_64 rng(2026);
  const size_t sizes[] = {0, 1, 1000, kLargeFloats - 1, kLargeFloats, kLargeFloats + 3, 3 * kLargeFloats + 1021,
                          10000 * 384 + 7};
  for (int walk = 0; walk < 12; ++walk) {
    {
      // A buffer of nonzero bytes released first: its memory may be the next one's.
      ZeroizedFloats before(sizes[rng() % std::size(sizes)], -1.5f);
    }
    ZeroizedFloats got;
    std::vector<float> want;
    for (int step = 0; step < 6; ++step) {
      const size_t n = sizes[rng() % std::size(sizes)];
      if (rng() % 2 == 0) {
        got.resize_faulted_on_pool(n);
      } else {
        got.resize(n);
      }
      want.resize(n);
      ASSERT_TRUE(same_bits(got, want)) << "walk " << walk << " step " << step << " size " << n;
      for (size_t i = 0; i < n; ++i) {
        const float x = static_cast<float>(rng() % 1000) + 0.25f;
        got[i] = x;
        want[i] = x;
      }
    }
  }
}

// The whole capacity is zero when the memory is freed: after a full fill,
// after a fill that stopped midway, after a shrink, and through wipe() and a
// move assignment.
TEST(ZeroizingPoolGrowth, ReleaseWipesTheWholeCapacity) {
  enum class Release { Destroy, Wipe, MovedOver };
  struct Case {
    const char* name;
    size_t size;
    size_t filled;  // elements written before the release
    size_t shrunk_to;
    Release release;
  };
  const size_t big = 3 * kLargeFloats + 1021;
  const Case cases[] = {
      {"full fill", big, big, big, Release::Destroy},
      {"fill stopped midway", big, big / 2 + 5, big, Release::Destroy},
      {"nothing filled", big, 0, big, Release::Destroy},
      {"shrunk after the fill", big, big, 17, Release::Destroy},
      {"wipe", big, big, big, Release::Wipe},
      {"moved over", big, big / 3, big, Release::MovedOver},
      {"small", 100, 100, 100, Release::Destroy},
  };
  for (const Case& c : cases) {
    g_watched_was_zero = -1;
    {
      ZeroizedFloats v;
      v.resize_faulted_on_pool(c.size);
      for (size_t i = 0; i < c.filled; ++i) v[i] = 0.5f + static_cast<float>(i % 97);
      v.resize(c.shrunk_to);
      g_watched = v.data();
      switch (c.release) {
        case Release::Destroy: break;
        case Release::Wipe: v.wipe(); break;
        case Release::MovedOver: v = ZeroizedFloats(4, 1.0f); break;
      }
    }
    EXPECT_EQ(g_watched_was_zero, 1) << c.name;
    g_watched = nullptr;
  }
}

}  // namespace
}  // namespace dz::orvex

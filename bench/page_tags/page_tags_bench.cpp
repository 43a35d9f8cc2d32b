// Tags of whole page frames (page id, IV and ciphertext under the page MAC
// key) by batch size: HmacSha256 one by one, the road every batch took
// where the processor has no side-by-side road, against
// HmacLanes::tag_many, which picks the road this processor has. The two
// run interleaved, batch after batch, over fresh frames; the figures are
// the median thread CPU time per tag and tags per second.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "base/le.hpp"
#include "storage/crypto/hmac_lanes.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/crypto/sha256_batch.hpp"

namespace {

using namespace dz::storage;

constexpr size_t kRounds = 400;
constexpr size_t kSizes[] = {1, 2, 3, 4, 5, 8, 16, 20};

double thread_ns() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e9 + t.tv_nsec;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::mt19937_64 rng(5);
  Key32 mac_key;
  for (size_t i = 0; i < mac_key.size(); ++i) mac_key.data()[i] = static_cast<uint8_t>(rng());
  const HmacLanes lanes = PageCipher::page_mac_lanes(mac_key, 7);
  const PageMacState state = hmac_sha256_begin_with_u32(mac_key, 7);
  std::printf("%6s %6s %14s %14s %12s %12s %8s\n", "n", "width", "alone ns/tag", "batch ns/tag", "alone tag/s",
              "batch tag/s", "ratio");
  for (size_t n : kSizes) {
    std::vector<std::vector<uint8_t>> frames(n, std::vector<uint8_t>(kFrameTagOffset));
    for (auto& f : frames) {
      for (auto& b : f) b = static_cast<uint8_t>(rng());
    }
    std::vector<std::array<uint8_t, 4>> heads(n);
    std::vector<HmacLanes::Parts> messages(n);
    std::vector<Tag32> tags(n);
    std::vector<double> alone, batch;
    for (size_t r = 0; r < kRounds; ++r) {
      for (size_t i = 0; i < n; ++i) {
        frames[i][rng() % kFrameTagOffset] ^= 1;
        dz::store_u32(heads[i].data(), static_cast<uint32_t>(rng()));
        messages[i] = {heads[i], frames[i]};
      }
      const double t0 = thread_ns();
      for (size_t i = 0; i < n; ++i) tags[i] = PageMacState(state).update(heads[i]).update(frames[i]).finalize();
      const double t1 = thread_ns();
      lanes.tag_many(messages, tags);
      const double t2 = thread_ns();
      alone.push_back((t1 - t0) / n);
      batch.push_back((t2 - t1) / n);
    }
    const double a = median(alone), b = median(batch);
    std::printf("%6zu %6zu %14.0f %14.0f %12.0f %12.0f %8.2f\n", n, dz::storage::sha256_batch::width_for(n), a, b,
                1e9 / a, 1e9 / b, a / b);
  }
}

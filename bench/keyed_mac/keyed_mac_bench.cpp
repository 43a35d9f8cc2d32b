// Tags of n messages, each under its own 32-byte key, by batch size and
// message length: HmacSha256 one by one (SHA instructions where the
// processor has them) against hmac_sha256_each_in_lanes. The two roads
// run interleaved, batch after batch, over fresh keys and messages; the
// figures are the median thread CPU time per tag.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "storage/crypto/hmac_keyed_lanes.hpp"

namespace {

using namespace dz::storage;

constexpr size_t kRounds = 300;
constexpr size_t kSizes[] = {1, 2, 3, 4, 5, 6, 8, 12, 16, 32, 64};
// A 200-byte text, and an atom of a 256-dimension vector and that text
// with its context and IV (8 + 16 + 10 + 1024 + 200 + 2 bytes).
constexpr size_t kLengths[] = {200, 1260};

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
  std::mt19937_64 rng(3);
  std::printf("%8s %6s %14s %14s %8s\n", "length", "n", "alone ns/tag", "lanes ns/tag", "ratio");
  for (size_t length : kLengths) {
    for (size_t n : kSizes) {
      std::vector<std::vector<uint8_t>> keys(n, std::vector<uint8_t>(32)), bodies(n, std::vector<uint8_t>(length));
      std::vector<KeyedMessage> messages(n);
      std::vector<Tag32> tags(n);
      std::vector<double> alone, lanes;
      for (size_t r = 0; r < kRounds; ++r) {
        for (size_t i = 0; i < n; ++i) {
          for (auto& b : keys[i]) b = static_cast<uint8_t>(rng());
          bodies[i][rng() % length] ^= 1;
          messages[i] = {keys[i], {}, bodies[i]};
        }
        double t0 = thread_ns();
        for (size_t i = 0; i < n; ++i) tags[i] = HmacSha256(keys[i]).update(bodies[i]).finalize();
        double t1 = thread_ns();
        hmac_sha256_each_in_lanes(messages, tags);
        double t2 = thread_ns();
        alone.push_back((t1 - t0) / n);
        lanes.push_back((t2 - t1) / n);
      }
      const double a = median(alone), l = median(lanes);
      std::printf("%8zu %6zu %14.0f %14.0f %8.2f\n", length, n, a, l, a / l);
    }
  }
}

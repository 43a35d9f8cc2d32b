// Tags of n messages, each under its own 32-byte key, by batch size and
// message length: HmacSha256 one by one (SHA instructions where the
// processor has them) against hmac_sha256_each_in_lanes. The two roads
// run interleaved, batch after batch, over fresh keys and messages; the
// figures are the median thread CPU time per tag. Then the sealing of a
// batch of atoms (fresh key, its derivation and wrapping, encryption, tag)
// atom by atom against runs of sixteen atoms sealed together, as a batch
// remember seals them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

#include "mem/sealed/sealed_atom.hpp"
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

  // 1,000 atoms of a 256-dimension vector and a 200-byte text.
  constexpr size_t kAtoms = 1000, kRun = 16;
  dz::storage::Key32 wrap = dz::storage::random_key32();
  std::vector<float> embedding(256, 0.5f);
  const std::string text(200, 'w');
  std::vector<double> alone, together;
  for (size_t r = 0; r < 15; ++r) {
    std::vector<dz::mem::SealedPayload> a(kAtoms), b(kAtoms);
    double t0 = thread_ns();
    for (size_t i = 0; i < kAtoms; ++i) a[i] = dz::mem::seal_atom(wrap, static_cast<int64_t>(i), embedding, text, "{}");
    double t1 = thread_ns();
    for (size_t first = 0; first < kAtoms; first += kRun) {
      const size_t count = std::min(kRun, kAtoms - first);
      std::vector<dz::mem::AtomToSeal> run(count);
      for (size_t i = 0; i < count; ++i) run[i] = {static_cast<int64_t>(first + i), embedding, text, "{}"};
      dz::mem::seal_atoms(wrap, run, std::span<dz::mem::SealedPayload>(b).subspan(first, count));
    }
    double t2 = thread_ns();
    alone.push_back((t1 - t0) / kAtoms);
    together.push_back((t2 - t1) / kAtoms);
  }
  const double a = median(alone), t = median(together);
  std::printf("\nsealing %zu atoms: one by one %.0f ns/atom, in runs of %zu %.0f ns/atom, ratio %.2f\n", kAtoms, a, kRun,
              t, a / t);
}

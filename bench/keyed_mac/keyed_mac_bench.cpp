// Tags of n messages, each under its own 32-byte key, by batch size and
// message length: HmacSha256 one by one (SHA instructions where the
// processor has them) against hmac_sha256_each_in_lanes. The two roads
// run interleaved, batch after batch, over fresh keys and messages; the
// figures are the median thread CPU time per tag. Then the sealing of a
// batch of atoms (fresh key, its derivation and wrapping, encryption, tag)
// atom by atom against runs of sixteen atoms sealed together, as a batch
// remember seals them; and their opening atom by atom against runs of
// sixteen opened together, as a region's load opens them.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/thread_pool.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_open_batch.hpp"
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

double process_ns() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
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

  // Opening them again, embeddings included: atom by atom on this thread,
  // atom by atom on the pool (each row its own task), and open_sealed_atoms
  // (runs of sixteen on the pool, tags hashed together); process CPU per
  // atom, the pool's threads counted.
  std::vector<dz::mem::SealedPayload> sealed(kAtoms);
  for (size_t i = 0; i < kAtoms; ++i) sealed[i] = dz::mem::seal_atom(wrap, static_cast<int64_t>(i), embedding, text, "{}");
  std::vector<dz::mem::SealedOpenInput> inputs(kAtoms);
  for (size_t i = 0; i < kAtoms; ++i) inputs[i] = {static_cast<int64_t>(i), &sealed[i].wrapped_key, sealed[i].sealed};
  auto open_one = [&](size_t i) -> dz::Result<void, dz::mem::MemoryError> {
    auto c = dz::mem::open_sealed_atom_with_embedding(wrap, sealed[i].wrapped_key, static_cast<int64_t>(i),
                                                      sealed[i].sealed);
    if (!c) return dz::fail(std::move(c).error());
    return {};
  };
  std::vector<double> open_alone, open_pool, open_runs, thread_alone, thread_runs;
  for (size_t r = 0; r < 15; ++r) {
    // On this thread: a run of sixteen handed over alone is opened by its
    // caller.
    double s0 = thread_ns();
    for (size_t i = 0; i < kAtoms; ++i) {
      if (!open_one(i)) std::abort();
    }
    double s1 = thread_ns();
    for (size_t first = 0; first < kAtoms; first += kRun) {
      const size_t count = std::min(kRun, kAtoms - first);
      if (!dz::mem::open_sealed_atoms(wrap, std::span(inputs).subspan(first, count), nullptr)) std::abort();
    }
    double s2 = thread_ns();
    thread_alone.push_back((s1 - s0) / kAtoms);
    thread_runs.push_back((s2 - s1) / kAtoms);
    double t0 = process_ns();
    for (size_t i = 0; i < kAtoms; ++i) {
      if (!open_one(i)) std::abort();
    }
    double t1 = process_ns();
    if (!dz::parallel_for<dz::mem::MemoryError>(kAtoms, open_one, nullptr, dz::mem::MemoryError::interrupted())) {
      std::abort();
    }
    double t2 = process_ns();
    if (!dz::mem::open_sealed_atoms(wrap, inputs, nullptr)) std::abort();
    double t3 = process_ns();
    open_alone.push_back((t1 - t0) / kAtoms);
    open_pool.push_back((t2 - t1) / kAtoms);
    open_runs.push_back((t3 - t2) / kAtoms);
  }
  const double ta = median(thread_alone), tr = median(thread_runs);
  std::printf("opening %zu atoms on one thread: one by one %.0f ns/atom, in runs of %zu %.0f ns/atom, ratio %.2f\n",
              kAtoms, ta, kRun, tr, ta / tr);
  const double oa = median(open_alone), op = median(open_pool), orun = median(open_runs);
  std::printf("opening %zu atoms: one by one %.0f ns/atom, one by one on the pool %.0f, open_sealed_atoms %.0f, "
              "ratio (pool / open_sealed_atoms) %.2f\n",
              kAtoms, oa, op, orun, op / orun);
}

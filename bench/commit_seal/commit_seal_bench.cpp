// Small commits by the number of pages they write: each replaces the values
// of k keys spread over a table of about 4,500 leaves, so it writes k
// leaves, the branches above them and the catalog. Prints, per k, the
// pages written and the median wall and process CPU time (all threads:
// the pool's wake-ups and spins count) of the commit alone. The sizes run
// interleaved, commit after commit. Over memory, syncs off but digests on.
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "base/le.hpp"
#include "bench_common.hpp"
#include "txn/write_txn.hpp"

namespace {

using namespace bench;
using namespace dz;

constexpr uint64_t kRows = 300000;
constexpr size_t kValue = 100;
constexpr size_t kDefaultRounds = 400;
constexpr size_t kDefaultSizes[] = {4, 8, 12, 16, 20, 28, 40, 56};

double cpu_us() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return t.tv_sec * 1e6 + t.tv_nsec / 1e3;
}

std::vector<uint8_t> row_key(uint64_t k) {
  std::vector<uint8_t> b(8);
  store_be64(b.data(), k);
  return b;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

// Arguments, all optional: the rounds, then the key counts (a profile
// takes a few rounds of one or two sizes).
int main(int argc, char** argv) {
  const size_t rounds = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : kDefaultRounds;
  std::vector<size_t> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes.assign(std::begin(kDefaultSizes), std::end(kDefaultSizes));
  const storage::Key32 data = bench::key_of(1), mac = bench::key_of(2);
  auto mgr = must(txn::TxnManager::create(std::make_unique<storage::MemoryIo>(), data, mac, 7, 1,
                                          storage::hmac_sha256_key_over_32(mac, data), 16384,
                                          txn::SyncMode::Normal));
  std::vector<uint8_t> value(kValue, 7);
  {
    txn::WriteTxn w = std::move(*must(mgr->begin_write()));
    must(w.create_table("t"));
    for (uint64_t k = 0; k < kRows; ++k) must(w.table_insert("t", row_key(k), value));
    must(std::move(w).commit());
  }
  std::mt19937_64 rng(9);
  const size_t n = sizes.size();
  std::vector<std::vector<double>> wall(n), cpu(n);
  std::vector<size_t> pages(n);
  for (size_t round = 0; round < rounds; ++round) {
    for (size_t s = 0; s < n; ++s) {
      txn::WriteTxn w = std::move(*must(mgr->begin_write()));
      value[0] = static_cast<uint8_t>(round);
      // Keys in separate stretches of the table: one leaf each.
      const uint64_t stretch = kRows / sizes[s];
      for (size_t i = 0; i < sizes[s]; ++i) must(w.table_insert("t", row_key(i * stretch + rng() % stretch), value));
      pages[s] = w.dirty_pages().size();
      const double c0 = cpu_us();
      const auto t0 = Clock::now();
      must(std::move(w).commit());
      wall[s].push_back(seconds_since(t0) * 1e6);
      cpu[s].push_back(cpu_us() - c0);
    }
  }
  std::printf("%8s %8s %12s %12s %14s\n", "keys", "pages", "wall us", "cpu us", "cpu us/page");
  for (size_t s = 0; s < n; ++s) {
    const double c = median(cpu[s]);
    std::printf("%8zu %8zu %12.1f %12.1f %14.2f\n", sizes[s], pages[s], median(wall[s]), c, c / pages[s]);
  }
}

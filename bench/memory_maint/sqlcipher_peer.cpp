// The encrypted peer of the maintenance benchmark's re-embed: the same
// SQLite code on SQLCipher with a key, in a program of its own because
// SQLCipher and SQLite export the same symbols. memory_maint_bench runs it
// as a child: `sqlcipher_peer ATOMS FROM_DIM TO_DIM NOW DIR` prints the
// timed seconds.
#include <cstdio>
#include <string>

#include "sqlite_peer.hpp"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s ATOMS FROM_DIM TO_DIM NOW DIR\n", argv[0]);
    return 2;
  }
  const size_t n = std::stoul(argv[1]);
  const auto from = static_cast<uint16_t>(std::stoul(argv[2]));
  const auto to = static_cast<uint16_t>(std::stoul(argv[3]));
  const std::vector<maint_bench::Row> rows = maint_bench::make_rows(n, std::stoll(argv[4]));
  sqlite3* db = maint_bench::open_filled(std::filesystem::path(argv[5]) / "peer.sqlcipher", "bench", rows, from);
  const auto start = bench::Clock::now();
  maint_bench::reembed(db, from, to);
  const double s = bench::seconds_since(start);
  sqlite3_close(db);
  std::printf("%.6f\n", s);
  return 0;
}

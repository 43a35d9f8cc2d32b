// Audit log benchmark, one run. Prints:
//  - durable appends per second (each entry fdatasync'ed) with 0- and 256-byte
//    details, against SQLite inserting one row per transaction in WAL mode
//    with synchronous=FULL, and the ratio ours/SQLite;
//  - the time of one rotation at the default 10,485,760-byte limit;
//  - verify_history throughput over three full rotated generations and the
//    live file, against one HMAC-SHA256 pass of OpenSSL over the same bytes.
//
//   audit_bench [DIR]   DIR holds the durable files (default: /tmp); the
//                       verification history is built in /dev/shm when it
//                       exists, since only its reading is measured.
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/format.hpp"

namespace fs = std::filesystem;
namespace audit = dz::core::audit;
using bench::Clock;
using bench::die;
using bench::seconds_since;

namespace {

constexpr uint64_t kFileId = 0x5eed'0000'0000'0001ULL;
constexpr double kAppendSeconds = 2.0;  // per append series

audit::AuditKey bench_key() {
  std::array<uint8_t, 32> raw{};
  std::mt19937_64 rng(7);
  for (auto& b : raw) b = static_cast<uint8_t>(rng());
  return audit::AuditKey(std::span<const uint8_t, 32>(raw));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

fs::path fresh_dir(const fs::path& parent, const char* name) {
  fs::path dir = parent / (std::string("dz-audit-bench-") + name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::unique_ptr<audit::AuditLog> new_log(const fs::path& dir, const audit::AuditSettings& settings) {
  auto log = audit::AuditLog::open_or_create(audit::audit_log_path(dir / "bench.db"), kFileId, bench_key(), settings,
                                             false, 2);
  if (!log) die("open: " + log.error().display());
  (*log)->confirm_first_event();
  return std::move(*log);
}

void append_or_die(audit::AuditLog& log, std::span<const uint8_t> detail) {
  auto r = log.append(static_cast<uint16_t>(audit::AuditEventKind::IntegrityCheckPerformed), detail);
  if (!r) die("append: " + r.error().display());
}

// Durable appends per second for a detail of `detail_size` bytes.
double our_appends_per_second(const fs::path& parent, size_t detail_size) {
  fs::path dir = fresh_dir(parent, "append");
  auto log = new_log(dir, audit::AuditSettings{});
  std::vector<uint8_t> detail(detail_size, 0x5a);
  append_or_die(*log, detail);  // warm the file and the directory entry
  uint64_t n = 0;
  auto start = Clock::now();
  while (seconds_since(start) < kAppendSeconds) {
    append_or_die(*log, detail);
    ++n;
  }
  double rate = static_cast<double>(n) / seconds_since(start);
  log.reset();
  fs::remove_all(dir);
  return rate;
}

void sqlite_exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "?";
    sqlite3_free(err);
    die(std::string("sqlite: ") + sql + ": " + msg);
  }
}

// One row per transaction (autocommit), WAL, synchronous=FULL: the same
// durability promise as one fdatasync'ed audit entry.
double sqlite_inserts_per_second(const fs::path& parent, size_t detail_size) {
  fs::path dir = fresh_dir(parent, "sqlite");
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "peer.sqlite").c_str(), &db) != SQLITE_OK) die("sqlite open");
  sqlite_exec(db, "PRAGMA journal_mode=WAL");
  sqlite_exec(db, "PRAGMA synchronous=FULL");
  sqlite_exec(db,
              "CREATE TABLE audit(seq INTEGER PRIMARY KEY, time INTEGER NOT NULL, type INTEGER NOT NULL,"
              " detail BLOB NOT NULL)");
  sqlite3_stmt* insert = nullptr;
  if (sqlite3_prepare_v2(db, "INSERT INTO audit(time, type, detail) VALUES (?1, 8, ?2)", -1, &insert, nullptr) !=
      SQLITE_OK)
    die("sqlite prepare");
  std::vector<uint8_t> detail(detail_size, 0x5a);
  auto insert_one = [&] {
    sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(audit::audit_now_ns()));
    // An empty detail still binds a zero-length blob, never NULL.
    static const uint8_t empty = 0;
    sqlite3_bind_blob(insert, 2, detail.empty() ? &empty : detail.data(), static_cast<int>(detail.size()),
                      SQLITE_STATIC);
    if (sqlite3_step(insert) != SQLITE_DONE) die(std::string("sqlite insert: ") + sqlite3_errmsg(db));
    sqlite3_reset(insert);
  };
  insert_one();
  uint64_t n = 0;
  auto start = Clock::now();
  while (seconds_since(start) < kAppendSeconds) {
    insert_one();
    ++n;
  }
  double rate = static_cast<double>(n) / seconds_since(start);
  sqlite3_finalize(insert);
  sqlite3_close(db);
  fs::remove_all(dir);
  return rate;
}

// Fills the live file up to the limit (a live file rotates on the append that
// finds it at or past the limit) with large details, then times the append
// that rotates (rotation plus one entry) next to the median of the
// plain appends of the same size just before it.
struct RotationTiming {
  double rotating_append = 0;
  double plain_append = 0;
};

std::vector<RotationTiming> rotation_timings(const fs::path& parent, int rotations) {
  fs::path dir = fresh_dir(parent, "rotate");
  auto log = new_log(dir, audit::AuditSettings{});
  const uint64_t limit = log->settings().max_file_size;
  std::vector<uint8_t> big(audit::kMaxDetail, 0x33), small(64, 0x44);
  std::vector<RotationTiming> out;
  for (int r = 0; r < rotations; ++r) {
    const fs::path live = log->path();
    const uint64_t room_for_small = 8 * (audit::kEntryOverhead + small.size());
    while (fs::file_size(live) + audit::kEntryOverhead + big.size() + room_for_small <= limit)
      append_or_die(*log, big);
    std::vector<double> plain;
    while (fs::file_size(live) < limit) {
      auto t = Clock::now();
      append_or_die(*log, small);
      plain.push_back(seconds_since(t));
    }
    auto t0 = Clock::now();
    append_or_die(*log, small);  // finds the file full: rotates first
    out.push_back({seconds_since(t0), median(plain)});
  }
  log.reset();
  fs::remove_all(dir);
  return out;
}

std::vector<uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void verify_benchmark(const fs::path& parent) {
  fs::path dir = fresh_dir(parent, "verify");
  audit::AuditSettings settings;  // 10 MiB files, three rotated generations kept
  auto log = new_log(dir, settings);
  std::vector<uint8_t> detail(256);
  std::mt19937_64 rng(11);
  const fs::path third = audit::generation_path(log->path(), 3);
  // Typical entries (256-byte details) until three full generations rotated,
  // then a live file filled to the same size.
  while (!fs::exists(third) || fs::file_size(log->path()) + audit::kEntryOverhead + detail.size() <=
                                   settings.max_file_size) {
    for (auto& b : detail) b = static_cast<uint8_t>(rng());
    append_or_die(*log, detail);
  }
  const fs::path db = dir / "bench.db";
  const audit::AuditKey key = bench_key();
  log.reset();

  uint64_t bytes = 0;
  std::vector<std::vector<uint8_t>> files;
  for (uint32_t g = 0; g <= 3; ++g) {
    files.push_back(read_all(audit::generation_path(audit::audit_log_path(db), g)));
    bytes += files.back().size();
  }

  std::vector<double> ours;
  for (int rep = 0; rep < 5; ++rep) {
    auto start = Clock::now();
    auto history = audit::AuditLog::read_history(db);
    if (!history) die("read_history: " + history.error().display());
    auto reports = audit::AuditLog::verify_history(*history, key, kFileId);
    if (!reports) die("verify_history: " + reports.error().display());
    ours.push_back(seconds_since(start));
    for (const auto& r : *reports)
      if (!r.chain_valid()) die("generation " + std::to_string(r.generation) + " does not verify");
    if (reports->size() != 4) die("expected four generations");
  }
  std::vector<double> peer;
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  for (int rep = 0; rep < 5; ++rep) {
    auto start = Clock::now();
    for (const auto& f : files)
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), f.data(), f.size(), out, &out_len);
    peer.push_back(seconds_since(start));
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  const double ours_rate = mb / median(ours), peer_rate = mb / median(peer);
  std::printf("verify_history  %.1f MB in 4 generations: ours %.0f MB/s, OpenSSL HMAC-SHA256 one pass %.0f MB/s, "
              "ratio %.2fx (target >= 0.8x)\n",
              mb, ours_rate, peer_rate, ours_rate / peer_rate);
  fs::remove_all(dir);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path durable = argc > 1 ? fs::path(argv[1]) : fs::path("/tmp");
  const fs::path scratch = fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : durable;
  std::printf("audit benchmark: durable files in %s (one run, shared machine: figures are noisy)\n",
              durable.c_str());

  for (size_t detail : {size_t{0}, size_t{256}}) {
    double ours = our_appends_per_second(durable, detail);
    double peer = sqlite_inserts_per_second(durable, detail);
    std::printf("append %3zu-byte detail: ours %.0f appends/s, SQLite WAL synchronous=FULL %.0f inserts/s, "
                "ratio %.2fx (target >= 1.0x)\n",
                detail, ours, peer, ours / peer);
  }

  for (const RotationTiming& t : rotation_timings(durable, 3))
    std::printf("rotation at 10485760 bytes: rotating append %.2f ms, plain append %.2f ms, "
                "rotation about %.2f ms\n",
                t.rotating_append * 1e3, t.plain_append * 1e3, (t.rotating_append - t.plain_append) * 1e3);

  verify_benchmark(scratch);
  return 0;
}

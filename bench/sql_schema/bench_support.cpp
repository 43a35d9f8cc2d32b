#include "bench_support.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>

#include "base/chacha.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/mmap_io.hpp"

namespace bench {

namespace {

constexpr uint32_t kMacDomain = 1;

// One pair of random keys per run: every file of the run uses them.
struct RunKeys {
  dz::storage::Key32 data = dz::storage::random_key32();
  dz::storage::Key32 mac = dz::storage::random_key32();
};
const RunKeys& run_keys() {
  static RunKeys keys;
  return keys;
}

std::unique_ptr<dz::storage::MmapIo> map_file(const std::string& path, bool create) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) die("cannot open " + path);
  auto io = dz::storage::MmapIo::open(dz::storage::UniqueFd(fd));
  if (!io) die("map " + path + ": " + io.error().display());
  return std::move(*io);
}

// A "Name:   123 kB" line of /proc/self/status, in bytes.
uint64_t status_field(const std::string& name) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, name.size() + 1, name + ":") == 0) return std::strtoull(line.c_str() + name.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

}  // namespace

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

const char* sqlite_sync_word(dz::txn::SyncMode sync) {
  switch (sync) {
    case dz::txn::SyncMode::Full: return "FULL";
    case dz::txn::SyncMode::Normal: return "NORMAL";
    case dz::txn::SyncMode::Off: return "OFF";
  }
  return "FULL";
}

const char* sync_name(dz::txn::SyncMode sync) {
  switch (sync) {
    case dz::txn::SyncMode::Full: return "full";
    case dz::txn::SyncMode::Normal: return "normal";
    case dz::txn::SyncMode::Off: return "off";
  }
  return "full";
}

bool reset_peak() {
  malloc_trim(0);
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  out.flush();
  return static_cast<bool>(out);
}

uint64_t current_rss() { return status_field("VmRSS"); }
uint64_t peak_rss() { return status_field("VmHWM"); }

RssSampler::RssSampler() {
  sample();
  start_total_ = peak_total_;
  start_anon_ = peak_anon_;
  thread_ = std::thread([this] {
    while (running_.load(std::memory_order_relaxed)) {
      sample();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
}

RssSampler::~RssSampler() { stop(); }

void RssSampler::stop() {
  if (!thread_.joinable()) return;
  running_.store(false, std::memory_order_relaxed);
  thread_.join();
  sample();
}

void RssSampler::sample() {
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return;
  unsigned long long size = 0, resident = 0, shared = 0;
  const int read = std::fscanf(f, "%llu %llu %llu", &size, &resident, &shared);
  std::fclose(f);
  if (read != 3) return;
  const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
  peak_total_ = std::max<uint64_t>(peak_total_, resident * page);
  peak_anon_ = std::max<uint64_t>(peak_anon_, (resident - std::min(resident, shared)) * page);
}

std::unique_ptr<dz::txn::TxnManager> create_engine(const std::string& path, const Options& o) {
  const RunKeys& keys = run_keys();
  const dz::storage::Tag32 check = dz::storage::hmac_sha256_key_over_32(keys.mac, keys.data);
  auto m = dz::txn::TxnManager::create(map_file(path, true), keys.data, keys.mac, kMacDomain, 1, check,
                                       o.cache_pages, o.sync);
  if (!m) die("create " + path + ": " + m.error().display());
  return std::move(*m);
}

std::unique_ptr<dz::txn::TxnManager> open_engine(const std::string& path, const Options& o) {
  const RunKeys& keys = run_keys();
  auto m = dz::txn::TxnManager::open(map_file(path, false), keys.data, keys.mac, kMacDomain, o.cache_pages, o.sync,
                                     true);
  if (!m) die("open " + path + ": " + m.error().display());
  return std::move(*m);
}

Sqlite::Sqlite(const std::string& path, const Options& o, bool create) {
  if (create) std::remove(path.c_str());
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
  if (sqlite3_open_v2(path.c_str(), &db_, flags, nullptr) != SQLITE_OK) die("SQLite open " + path);
  if (create) exec("PRAGMA page_size = 8192");
  exec("PRAGMA journal_mode = WAL");
  exec(std::string("PRAGMA synchronous = ") + sqlite_sync_word(o.sync));
  exec("PRAGMA cache_size = " + std::to_string(o.cache_pages));
}

Sqlite::~Sqlite() { sqlite3_close_v2(db_); }

void Sqlite::exec(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    const std::string text = msg ? msg : "?";
    sqlite3_free(msg);
    die("SQLite: " + sql.substr(0, 80) + ": " + text);
  }
}

sqlite3_stmt* Sqlite::prepare(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    die("SQLite prepare: " + sql.substr(0, 80) + ": " + sqlite3_errmsg(db_));
  }
  return stmt;
}

int64_t Sqlite::query_int(const std::string& sql) {
  sqlite3_stmt* stmt = prepare(sql);
  if (sqlite3_step(stmt) != SQLITE_ROW) die("SQLite: no row from " + sql);
  const int64_t v = sqlite3_column_int64(stmt, 0);
  sqlite3_finalize(stmt);
  return v;
}

void Sqlite::step_done(sqlite3_stmt* stmt) {
  if (sqlite3_step(stmt) != SQLITE_DONE) die(std::string("SQLite step: ") + sqlite3_errmsg(db_));
  sqlite3_reset(stmt);
}

Rows make_rows(size_t n, uint64_t seed) {
  Rows rows;
  rows.a.reserve(n);
  rows.b.reserve(16 * n);
  rows.c_end.reserve(n);
  dz::ChaCha12Rng rng = dz::ChaCha12Rng::from_u64(seed);
  static constexpr char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; ++i) {
    rows.a.push_back(static_cast<int64_t>(rng.next_below(static_cast<uint32_t>(n / 4 + 1))));
    // A bijection of the row number: sixteen hex digits, never repeated.
    const uint64_t unique = dz::splitmix64(i);
    for (int d = 15; d >= 0; --d) rows.b.push_back(kHex[(unique >> (4 * d)) & 0xF]);
    for (uint32_t len = 6 + rng.next_below(9); len > 0; --len) {
      const char letter = static_cast<char>('a' + rng.next_below(26));
      rows.c.push_back(rng.next_below(2) == 0 ? letter : static_cast<char>(letter - 'a' + 'A'));
    }
    rows.c_end.push_back(static_cast<uint32_t>(rows.c.size()));
  }
  return rows;
}

void fill_sqlite(Sqlite& db, const Rows& rows) {
  db.exec(kCreateIndexTable);
  sqlite3_stmt* insert = db.prepare("INSERT INTO t(id, a, b, c) VALUES(?, ?, ?, ?)");
  for (size_t from = 0; from < rows.size(); from += kRowsPerCommit) {
    db.exec("BEGIN");
    for (size_t i = from; i < std::min(rows.size(), from + kRowsPerCommit); ++i) {
      const std::string_view b = rows.b_at(i), c = rows.c_at(i);
      sqlite3_bind_int64(insert, 1, static_cast<sqlite3_int64>(i + 1));
      sqlite3_bind_int64(insert, 2, rows.a[i]);
      sqlite3_bind_text(insert, 3, b.data(), static_cast<int>(b.size()), SQLITE_STATIC);
      sqlite3_bind_text(insert, 4, c.data(), static_cast<int>(c.size()), SQLITE_STATIC);
      db.step_done(insert);
    }
    db.exec("COMMIT");
  }
  sqlite3_finalize(insert);
}

}  // namespace bench

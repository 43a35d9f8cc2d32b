// What both halves of the catalog benchmark share: options, timing, memory
// figures, our file-backed engine and a thin SQLite wrapper.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench_common.hpp"
#include "txn/manager.hpp"
#include "txn/types.hpp"

namespace bench {

struct Options {
  size_t tables = 1000;
  size_t rows = 1'000'000;
  int reps = 7;
  size_t cache_pages = 2048;  // both engines, 8 KiB pages
  dz::txn::SyncMode sync = dz::txn::SyncMode::Full;
  std::string dir;
  bool catalog = true;
  bool index = true;
};

double median(std::vector<double> v);

// SQLite's synchronous level matching ours.
const char* sqlite_sync_word(dz::txn::SyncMode sync);
const char* sync_name(dz::txn::SyncMode sync);

// Resident set figures of this process, in bytes. `reset_peak` starts a new
// high-water mark (after handing freed heap back to the system) and reports
// whether the kernel allowed it; without it the peak covers the whole run.
bool reset_peak();
uint64_t current_rss();
uint64_t peak_rss();

// The rise of the resident set while it runs, sampled every millisecond
// from /proc/self/statm: in total, and of anonymous memory alone (heap,
// page caches; file pages of a mapping are left out, as the kernel's file
// cache a read-and-write engine uses is).
class RssSampler {
 public:
  RssSampler();
  ~RssSampler();
  RssSampler(const RssSampler&) = delete;
  RssSampler& operator=(const RssSampler&) = delete;
  // Stops sampling; the rises in bytes over the resident set at the start.
  void stop();
  uint64_t total_rise() const { return peak_total_ - start_total_; }
  uint64_t anon_rise() const { return peak_anon_ - start_anon_; }

 private:
  void sample();
  std::atomic<bool> running_{true};
  uint64_t start_total_ = 0, start_anon_ = 0;
  uint64_t peak_total_ = 0, peak_anon_ = 0;
  std::thread thread_;
};

// Our engine on a file: created empty, or opened as it was left.
std::unique_ptr<dz::txn::TxnManager> create_engine(const std::string& path, const Options& o);
std::unique_ptr<dz::txn::TxnManager> open_engine(const std::string& path, const Options& o);

// A SQLite connection in WAL mode with 8 KiB pages, the same cache in pages
// and the same sync level as ours; dies on any error.
class Sqlite {
 public:
  Sqlite(const std::string& path, const Options& o, bool create);
  ~Sqlite();
  Sqlite(const Sqlite&) = delete;
  Sqlite& operator=(const Sqlite&) = delete;

  sqlite3* db() const { return db_; }
  void exec(const std::string& sql);
  sqlite3_stmt* prepare(const std::string& sql);
  int64_t query_int(const std::string& sql);
  void step_done(sqlite3_stmt* stmt);

 private:
  sqlite3* db_ = nullptr;
};

// The index benchmarks' table t(id, a, b, c NOCASE), column by column:
// a draws from n/4 + 1 values, b is 16 distinct hex digits a row, c 6 to 14
// mixed-case letters; texts back to back in one buffer each.
struct Rows {
  std::vector<int64_t> a;
  std::string b;  // 16 bytes per row
  std::string c;
  std::vector<uint32_t> c_end;

  size_t size() const { return a.size(); }
  std::string_view b_at(size_t i) const { return std::string_view(b).substr(16 * i, 16); }
  std::string_view c_at(size_t i) const {
    const uint32_t from = i == 0 ? 0 : c_end[i - 1];
    return std::string_view(c).substr(from, c_end[i] - from);
  }
};

inline constexpr size_t kRowsPerCommit = 100'000;
inline constexpr const char* kCreateIndexTable =
    "CREATE TABLE t(id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT COLLATE NOCASE)";

Rows make_rows(size_t n, uint64_t seed);
// Creates t in SQLite and fills it with ids 1..n, kRowsPerCommit rows a commit.
void fill_sqlite(Sqlite& db, const Rows& rows);

}  // namespace bench

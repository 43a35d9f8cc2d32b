// Storage operations benchmark, one run: our engine (mapped file, sync
// full, 8-byte big-endian keys, 100-byte values) against SQLite (WAL, 8 KiB
// pages, synchronous FULL, integer primary key) loaded with the same rows.
// Times random deletes of 10% of the keys (10,000 per transaction), an
// in-place rewrite of every value (range modification vs UPDATE of equal
// length), a batch put of 100,000 existing keys (vs UPDATE by key), the
// integrity check (vs PRAGMA integrity_check), a backup (vs the online
// backup API) and a compaction (vs VACUUM INTO). Prints figures and ratios;
// it checks nothing.
#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "base/le.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/mmap_io.hpp"
#include "txn/integrity/issue.hpp"
#include "txn/manager.hpp"
#include "txn/write_txn.hpp"

namespace {

using namespace dz;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr size_t kValue = 100;
constexpr uint64_t kDeleteBatch = 10000;
constexpr uint64_t kPutBatch = 100000;

[[noreturn]] void fatal(const std::string& what) {
  std::fprintf(stderr, "storage_ops_bench: %s\n", what.c_str());
  std::exit(1);
}

template <class T>
T ok(Result<T, storage::StorageError> r, const char* what) {
  if (!r) fatal(std::string("ours: ") + what + ": " + r.error().display());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

double seconds(const std::function<void()>& f) {
  auto start = Clock::now();
  f();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<uint8_t> value_of(uint64_t k, uint8_t salt) {
  std::vector<uint8_t> v(kValue);
  for (size_t i = 0; i < kValue; ++i) v[i] = static_cast<uint8_t>(k * 131 + i * 7 + salt);
  return v;
}

std::vector<uint8_t> key_of(uint64_t k) {
  std::vector<uint8_t> b(8);
  store_be64(b.data(), k);
  return b;
}

std::unique_ptr<storage::MmapIo> map_file(const std::string& path, bool create) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_TRUNC : 0), 0600);
  if (fd < 0) fatal("cannot open " + path);
  return ok(storage::MmapIo::open(storage::UniqueFd(fd)), "map file");
}

struct Figures {
  double deletes = 0, rewrite = 0, batch = 0, check = 0, backup = 0, compact = 0;
  double mb = 0;  // live data: pages the integrity check verified, or the file
};

// The work of one run, the same keys for both engines.
struct Plan {
  uint64_t rows;
  std::vector<uint64_t> deleted;   // 10% of the keys, shuffled
  std::vector<uint64_t> rewritten; // 100,000 surviving keys, shuffled
};

Plan make_plan(uint64_t rows) {
  Plan p{rows, {}, {}};
  std::vector<uint64_t> keys(rows);
  for (uint64_t i = 0; i < rows; ++i) keys[i] = i;
  std::mt19937_64 rng(42);
  std::shuffle(keys.begin(), keys.end(), rng);
  p.deleted.assign(keys.begin(), keys.begin() + rows / 10);
  const uint64_t n = std::min<uint64_t>(kPutBatch, rows - rows / 10);
  p.rewritten.assign(keys.begin() + rows / 10, keys.begin() + rows / 10 + n);
  return p;
}

Figures run_ours(const Plan& plan, const std::string& dir) {
  Figures f;
  const std::string path = dir + "/ours.db";
  storage::Key32 data = storage::random_key32(), mac = storage::random_key32();
  storage::Tag32 check = storage::hmac_sha256_key_over_32(mac, data);
  auto mgr = ok(txn::TxnManager::create(map_file(path, true), data, mac, 1, 1, check, 16384,
                                        txn::SyncMode::Full),
                "create");
  auto write = [&] { return std::move(*ok(mgr->begin_write(), "begin")); };
  {
    txn::WriteTxn w = write();
    ok(w.create_table("t"), "create table");
    for (uint64_t k = 0; k < plan.rows; ++k) ok(w.table_insert("t", key_of(k), value_of(k, 0)), "insert");
    ok(std::move(w).commit(), "commit");
  }
  f.deletes = seconds([&] {
    for (size_t at = 0; at < plan.deleted.size(); at += kDeleteBatch) {
      txn::WriteTxn w = write();
      for (size_t i = at; i < std::min(plan.deleted.size(), at + kDeleteBatch); ++i) {
        ok(w.table_delete("t", key_of(plan.deleted[i])), "delete");
      }
      ok(std::move(w).commit(), "commit");
    }
  });
  f.rewrite = seconds([&] {
    txn::WriteTxn w = write();
    ok(w.table_modify_range("t", {}, [](txn::ByteView, std::span<uint8_t> v)
                                          -> Result<txn::ModifyDecision, storage::StorageError> {
         for (uint8_t& b : v) b ^= 0x5A;
         return txn::ModifyDecision::Changed;
       }),
       "modify");
    ok(std::move(w).commit(), "commit");
  });
  f.batch = seconds([&] {
    txn::WriteTxn w = write();
    std::vector<txn::KvPair> batch;
    batch.reserve(plan.rewritten.size());
    for (uint64_t k : plan.rewritten) batch.emplace_back(key_of(k), value_of(k, 9));
    ok(w.table_put_batch("t", batch), "batch put");
    ok(std::move(w).commit(), "commit");
  });
  uint64_t pages = 0;
  f.check = seconds([&] {
    txn::IntegrityReport r = ok(mgr->integrity_check(), "integrity check");
    if (!r.findings.empty()) fatal("ours: integrity check: " + r.findings.front().display());
    pages = r.pages_checked;
  });
  // The file grows ahead in steps; the data is what a check verifies.
  f.mb = static_cast<double>(pages * storage::kFrameSize) / 1048576.0;
  // A copy left by an earlier run in the same directory is removed before
  // the clock starts: truncating it would be timed as part of the copy.
  fs::remove(dir + "/ours.backup");
  f.backup = seconds([&] {
    auto target = map_file(dir + "/ours.backup", true);
    ok(mgr->write_backup_copy(*target), "backup");
  });
  fs::remove(dir + "/ours.compact");
  f.compact = seconds([&] {
    auto target = map_file(dir + "/ours.compact", true);
    ok(mgr->write_compacted_copy(*target), "compaction");
  });
  return f;
}

struct Sqlite {
  sqlite3* db = nullptr;
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      fatal("SQLite: " + sql + ": " + (err ? err : "?"));
    }
  }
  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &s, nullptr) != SQLITE_OK) fatal(std::string("SQLite: ") + sqlite3_errmsg(db));
    return s;
  }
  void run(sqlite3_stmt* s) {
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) fatal(std::string("SQLite: ") + sqlite3_errmsg(db));
    sqlite3_reset(s);
  }
};

Figures run_sqlite(const Plan& plan, const std::string& dir) {
  Figures f;
  const std::string path = dir + "/sqlite.db";
  fs::remove(path);
  Sqlite s;
  if (sqlite3_open(path.c_str(), &s.db) != SQLITE_OK) fatal("SQLite: cannot open " + path);
  s.exec("PRAGMA page_size=8192; PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; PRAGMA cache_size=-131072;");
  s.exec("CREATE TABLE t(k INTEGER PRIMARY KEY, v BLOB)");
  {
    s.exec("BEGIN");
    sqlite3_stmt* ins = s.prepare("INSERT INTO t VALUES(?, ?)");
    for (uint64_t k = 0; k < plan.rows; ++k) {
      std::vector<uint8_t> v = value_of(k, 0);
      sqlite3_bind_int64(ins, 1, static_cast<int64_t>(k));
      sqlite3_bind_blob(ins, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      s.run(ins);
    }
    sqlite3_finalize(ins);
    s.exec("COMMIT");
  }
  f.deletes = seconds([&] {
    sqlite3_stmt* del = s.prepare("DELETE FROM t WHERE k = ?");
    for (size_t at = 0; at < plan.deleted.size(); at += kDeleteBatch) {
      s.exec("BEGIN");
      for (size_t i = at; i < std::min(plan.deleted.size(), at + kDeleteBatch); ++i) {
        sqlite3_bind_int64(del, 1, static_cast<int64_t>(plan.deleted[i]));
        s.run(del);
      }
      s.exec("COMMIT");
    }
    sqlite3_finalize(del);
  });
  f.rewrite = seconds([&] {
    std::vector<uint8_t> v = value_of(7, 3);
    sqlite3_stmt* up = s.prepare("UPDATE t SET v = ?");
    sqlite3_bind_blob(up, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    s.exec("BEGIN");
    s.run(up);
    s.exec("COMMIT");
    sqlite3_finalize(up);
  });
  f.batch = seconds([&] {
    sqlite3_stmt* up = s.prepare("UPDATE t SET v = ? WHERE k = ?");
    s.exec("BEGIN");
    for (uint64_t k : plan.rewritten) {
      std::vector<uint8_t> v = value_of(k, 9);
      sqlite3_bind_blob(up, 1, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_bind_int64(up, 2, static_cast<int64_t>(k));
      s.run(up);
    }
    s.exec("COMMIT");
    sqlite3_finalize(up);
  });
  s.exec("PRAGMA wal_checkpoint(TRUNCATE)");
  f.mb = static_cast<double>(fs::file_size(path)) / 1048576.0;
  f.check = seconds([&] { s.exec("PRAGMA integrity_check"); });
  const std::string backup_target = dir + "/sqlite.backup";
  fs::remove(backup_target);
  f.backup = seconds([&] {
    const std::string& target = backup_target;
    sqlite3* out = nullptr;
    if (sqlite3_open(target.c_str(), &out) != SQLITE_OK) fatal("SQLite: cannot open " + target);
    sqlite3_backup* b = sqlite3_backup_init(out, "main", s.db, "main");
    if (b == nullptr) fatal(std::string("SQLite: backup: ") + sqlite3_errmsg(out));
    sqlite3_backup_step(b, -1);
    sqlite3_backup_finish(b);
    sqlite3_close(out);
  });
  const std::string compact_target = dir + "/sqlite.compact";
  fs::remove(compact_target);
  f.compact = seconds([&] {
    const std::string& target = compact_target;
    s.exec("VACUUM INTO '" + target + "'");
  });
  sqlite3_close(s.db);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  uint64_t rows = 1000000;
  std::string dir;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--rows") {
      rows = std::strtoull(argv[i + 1], nullptr, 10);
    } else if (a == "--dir") {
      dir = argv[i + 1];
    } else {
      std::fprintf(stderr, "usage: storage_ops_bench [--rows N] [--dir DIR]\n");
      return 2;
    }
  }
  if (rows < 20) fatal("--rows must be at least 20");
  bool own_dir = dir.empty();
  if (own_dir) {
    char tmpl[] = "/tmp/storage_ops_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) fatal("cannot make a scratch directory");
    dir = tmpl;
  }
  const Plan plan = make_plan(rows);
  const Figures ours = run_ours(plan, dir);
  const Figures lite = run_sqlite(plan, dir);
  std::printf("storage operations, %llu rows of %zu-byte values (SQLite %s)\n",
              static_cast<unsigned long long>(rows), kValue, sqlite3_libversion());
  std::printf("%-40s %14s %14s %8s\n", "figure", "ours", "SQLite", "ratio");
  auto rate = [](const char* name, double n, double a, double b, const char* unit) {
    std::printf("%-40s %10.0f %-3s %10.0f %-3s %7.2fx\n", name, n / a, unit, n / b, unit, b / a);
  };
  rate("random deletes, 10,000 per txn", static_cast<double>(plan.deleted.size()), ours.deletes, lite.deletes, "r/s");
  rate("rewrite every value in place", static_cast<double>(rows - plan.deleted.size()), ours.rewrite, lite.rewrite, "r/s");
  rate("batch put of existing keys", static_cast<double>(plan.rewritten.size()), ours.batch, lite.batch, "r/s");
  std::printf("%-40s %10.1f MB/s %9.1f MB/s %7.2fx\n", "integrity check", ours.mb / ours.check,
              lite.mb / lite.check, lite.check / ours.check);
  std::printf("%-40s %10.1f MB/s %9.1f MB/s %7.2fx\n", "backup", ours.mb / ours.backup, lite.mb / lite.backup,
              lite.backup / ours.backup);
  std::printf("%-40s %10.3f s    %10.3f s    %7.2fx\n", "compaction (VACUUM INTO)", ours.compact, lite.compact,
              lite.compact / ours.compact);
  std::printf("ratio: SQLite time / our time (above 1: we are faster); MB: %.1f verified by our check (both\n"
              "slots when they differ), %.1f MB SQLite file\n", ours.mb, lite.mb);
  if (own_dir) fs::remove_all(dir);
  return 0;
}

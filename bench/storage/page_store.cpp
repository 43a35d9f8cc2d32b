// Page store throughput, one run: frames opened per second through
// BufferPool::load_page (tag, decrypt, checksum, checked decode) from a
// mapped file already in the OS cache, frames sealed per second, SieveCache
// hits, the raw AES-256-CTR and SHA-256 rates and the open rate they bound, and, when built
// with SQLCipher, its cold-cache scan of a table of the same size in pages.
// KDF times are printed apart.
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "storage/buffer/pool.hpp"
#include "storage/buffer/sieve.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/page/leaf_node.hpp"

#ifdef DZ_HAVE_SQLCIPHER
#include <sqlcipher/sqlite3.h>
#endif

using namespace dz::storage;
using bench::Clock;
using bench::seconds_since;

namespace {

constexpr PageId kPages = 4096;  // 32 MiB of frames

// A leaf page full of 100-byte values, as a table scan would meet it.
Page filled_leaf(PageId id, std::mt19937_64& rng) {
  Page p = Page::create(id, PageType::Leaf, 1);
  std::vector<uint8_t> key(8), value(100);
  for (uint64_t n = 0;; ++n) {
    dz::store_be64(key.data(), (static_cast<uint64_t>(id) << 32) | n);
    for (auto& b : value) b = static_cast<uint8_t>(rng());
    if (!leaf_node::insert_append_direct(p.bytes(), key, ValueKind::Inline, value)) break;
  }
  page::update_checksum(p.bytes());
  return p;
}

double raw_ctr_rate() {
  Key32 key = random_key32();
  Iv16 iv{};
  std::vector<uint8_t> buf(kPageBodySize, 1);
  auto start = Clock::now();
  size_t rounds = 0;
  while (seconds_since(start) < 0.5) {
    for (int i = 0; i < 256; ++i) (void)aes256_ctr_apply(key, iv, buf);
    rounds += 256;
  }
  return rounds * kPageBodySize / seconds_since(start) / 1e6;
}

double raw_sha256_rate() {
  std::vector<uint8_t> buf(kPageBodySize, 1);
  uint8_t out[32];
  auto start = Clock::now();
  size_t rounds = 0;
  while (seconds_since(start) < 0.5) {
    for (int i = 0; i < 256; ++i) {
      unsigned len = 0;
      EVP_Digest(buf.data(), buf.size(), out, &len, EVP_sha256(), nullptr);
    }
    rounds += 256;
  }
  return rounds * kPageBodySize / seconds_since(start) / 1e6;
}

#ifdef DZ_HAVE_SQLCIPHER
bool exec(sqlite3* db, const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    std::fprintf(stderr, "sqlcipher: %s: %s\n", sql, err ? err : "?");
    sqlite3_free(err);
    return false;
  }
  return true;
}

const char* kKeyPragma =
    "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"";

// Pages per second of a full scan with a two-page cache, or 0.
double sqlcipher_scan_rate(const std::string& path, PageId target_pages, int64_t* pages_out) {
  ::unlink(path.c_str());
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) return 0;
  bool ok = exec(db, kKeyPragma) && exec(db, "PRAGMA cipher_page_size = 8192") &&
            exec(db, "CREATE TABLE t (k INTEGER PRIMARY KEY, v BLOB)") && exec(db, "BEGIN");
  sqlite3_stmt* ins = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "INSERT INTO t (v) VALUES (randomblob(100))", -1, &ins,
                                nullptr) == SQLITE_OK;
  // About 70 rows of 100 bytes fill an 8 KiB page.
  for (int64_t i = 0; ok && i < static_cast<int64_t>(target_pages) * 70; ++i) {
    ok = sqlite3_step(ins) == SQLITE_DONE && sqlite3_reset(ins) == SQLITE_OK;
  }
  sqlite3_finalize(ins);
  ok = ok && exec(db, "COMMIT");
  sqlite3_close(db);
  if (!ok) return 0;

  ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK && exec(db, kKeyPragma) &&
       exec(db, "PRAGMA cipher_page_size = 8192") && exec(db, "PRAGMA cache_size = 2");
  sqlite3_stmt* scan = nullptr;
  sqlite3_stmt* count = nullptr;
  ok = ok && sqlite3_prepare_v2(db, "SELECT sum(length(v)) FROM t", -1, &scan, nullptr) == SQLITE_OK &&
       sqlite3_prepare_v2(db, "PRAGMA page_count", -1, &count, nullptr) == SQLITE_OK &&
       sqlite3_step(count) == SQLITE_ROW;
  int64_t pages = ok ? sqlite3_column_int64(count, 0) : 0;
  double best = 0;
  for (int pass = 0; ok && pass < 3; ++pass) {
    auto start = Clock::now();
    ok = sqlite3_step(scan) == SQLITE_ROW;
    double t = seconds_since(start);
    sqlite3_reset(scan);
    if (ok) best = std::max(best, pages / t);
  }
  sqlite3_finalize(scan);
  sqlite3_finalize(count);
  sqlite3_close(db);
  ::unlink(path.c_str());
  *pages_out = pages;
  return ok ? best : 0;
}
#endif

}  // namespace

int main() {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR")) dir = t;
  std::string path = dir + "/dz_page_store_bench." + std::to_string(::getpid());

  Key32 data_key = random_key32();
  Key32 mac_key = random_key32();
  PageMacState mac = hmac_sha256_begin_with_u32(mac_key, 1);
  std::mt19937_64 rng(1);

  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  auto opened = MmapIo::open(UniqueFd(fd));
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().display().c_str());
    return 1;
  }
  MmapIo& io = **opened;

  // Sealing: encrypt and tag every page, written in batches of 64 frames.
  std::vector<Page> pages;
  pages.reserve(kPages);
  for (PageId id = 0; id < kPages; ++id) pages.push_back(filled_leaf(id, rng));
  std::vector<FrameItem> batch(64);
  auto seal_start = Clock::now();
  for (PageId id = 0; id < kPages; ++id) {
    FrameItem& item = batch[id % 64];
    item.offset = frame_offset(id);
    PageCipher::encrypt_page(data_key, mac, id, pages[id].bytes(), item.frame);
  }
  double seal_rate = kPages / seconds_since(seal_start);
  for (PageId id = 0; id < kPages; id += 64) {
    for (PageId j = 0; j < 64; ++j) {
      batch[j].offset = frame_offset(id + j);
      PageCipher::encrypt_page(data_key, mac, id + j, pages[id + j].bytes(), batch[j].frame);
    }
    if (!io.write_pages(batch)) return 1;
  }

  // Opening: every frame through the full verified load, a few passes.
  double open_rate = 0;
  for (int pass = 0; pass < 3; ++pass) {
    auto start = Clock::now();
    for (PageId id = 0; id < kPages; ++id) {
      auto page = BufferPool::load_page(io, id, frame_offset(id), data_key, mac);
      if (!page) {
        std::fprintf(stderr, "load: %s\n", page.error().display().c_str());
        return 1;
      }
    }
    open_rate = std::max(open_rate, kPages / seconds_since(start));
  }

  // Cache hits.
  SieveCache cache = SieveCache::with_capacity(1024);
  for (PageId id = 0; id < 1024; ++id) cache.insert(id, std::make_shared<Page>(pages[id]));
  const size_t lookups = 20000000;
  auto hit_start = Clock::now();
  size_t hits = 0;
  for (size_t i = 0; i < lookups; ++i) hits += cache.get(static_cast<PageId>(i & 1023)) != nullptr;
  double hit_ns = seconds_since(hit_start) * 1e9 / lookups;

  std::printf("page store, %u frames of %zu bytes (file in the OS cache)\n", kPages, kFrameSize);
  std::printf("  frames opened (load_page):  %10.0f /s\n", open_rate);
  std::printf("  frames sealed (encrypt):    %10.0f /s\n", seal_rate);
  std::printf("  SieveCache::get hit:        %10.1f ns (%zu hits)\n", hit_ns, hits);
  const double ctr_rate = raw_ctr_rate();
  const double sha_rate = raw_sha256_rate();
  // An open must tag the page id, IV and ciphertext and decrypt the body
  // whatever else it skips: the raw primitive rates bound the open rate.
  const double crypto_us = (4.0 + 16.0 + kPageBodySize) / sha_rate + kPageBodySize / ctr_rate;
  const double open_ceiling = 1e6 / crypto_us;
  std::printf("  raw AES-256-CTR:            %10.0f MB/s\n", ctr_rate);
  std::printf("  raw SHA-256:                %10.0f MB/s\n", sha_rate);
  std::printf("  tag + decrypt alone:        %10.2f us per frame, at most %.0f opens/s\n", crypto_us,
              open_ceiling);
  ::unlink(path.c_str());

#ifdef DZ_HAVE_SQLCIPHER
  int64_t sq_pages = 0;
  double sq_rate = sqlcipher_scan_rate(path + ".sqlcipher", kPages, &sq_pages);
  std::printf("  SQLCipher cold scan:        %10.0f pages/s (%lld pages of 8192 bytes)\n", sq_rate,
              static_cast<long long>(sq_pages));
  if (sq_rate > 0) {
    std::printf("  ratio (opens / SQLCipher):  %10.2f (target at least 2)\n", open_rate / sq_rate);
    std::printf("  ratio at the crypto bound:  %10.2f\n", open_ceiling / sq_rate);
  }
#else
  std::printf("  SQLCipher: not built in\n");
#endif

  std::printf("key derivation (not timed against a target)\n");
  std::array<uint8_t, 16> salt = random_salt16();
  const uint8_t pass[] = "benchmark passphrase";
  auto kdf_start = Clock::now();
  auto pb = pbkdf2_hmac_sha256(pass, salt, 600000);
  std::printf("  PBKDF2-HMAC-SHA256 600000:  %10.3f s\n", seconds_since(kdf_start));
  kdf_start = Clock::now();
  auto ar = argon2id_derive(pass, salt, 19456, 2, 1);
  std::printf("  Argon2id 19456 KiB t2 p1:   %10.3f s\n", seconds_since(kdf_start));
  return pb && ar ? 0 : 1;
}

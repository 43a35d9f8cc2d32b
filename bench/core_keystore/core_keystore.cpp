// Durable key-store writes per second (single keys, live batches and
// tombstone batches of 16 and 256) against SQLCipher writing the same
// 40-byte blobs with one transaction per operation or batch and
// synchronous=FULL; then the open time of a store of 100,000 slots and the
// open latency of a database per Argon2id profile, with the KDF timed apart.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atom_store.hpp"
#include "core/builder.hpp"
#include "core/key_stores.hpp"
#include "storage/crypto/kdf.hpp"

#ifdef DZ_HAVE_SQLCIPHER
#include <sqlcipher/sqlite3.h>
#endif

namespace fs = std::filesystem;
using namespace dz;
using namespace dz::core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

fs::path scratch() {
  std::string tmpl = (fs::temp_directory_path() / "dz-keystore-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  return tmpl;
}

storage::WrappedKey blob(uint64_t i) {
  storage::WrappedKey w{};
  for (size_t j = 0; j < w.size(); ++j) w[j] = static_cast<uint8_t>(i * 31 + j);
  return w;
}

// Keys written per second; `batch` keys per durable operation.
struct Rates {
  double single = 0, live16 = 0, live256 = 0, tomb16 = 0, tomb256 = 0;
};

Rates bench_store(const fs::path& dir) {
  Rates r;
  KeyStores ks((dir / "db.vantrel-keys").string(), 1, storage::RegionStoreKeys{storage::random_key32(),
                                                                              storage::random_key32()});
  constexpr int kSingles = 300;
  auto t = Clock::now();
  for (int i = 0; i < kSingles; ++i)
    if (!ks.store_atom_key(static_cast<uint64_t>(i + 1), blob(i))) std::abort();
  r.single = kSingles / seconds_since(t);

  for (uint32_t batch : {16u, 256u}) {
    const int rounds = batch == 16 ? 60 : 8;
    std::vector<std::vector<KeyBinding>> written;
    double live_time = 0;
    for (int round = 0; round < rounds; ++round) {
      auto lock = ks.lock_atom_store();
      AtomStore* store = *lock.open(true);
      std::vector<AtomStore::LiveItem> items;
      for (uint32_t i = 0; i < batch; ++i) items.push_back({*store->reserve_slot(), 100000u + round * batch + i, blob(i)});
      t = Clock::now();
      auto gens = store->write_live_batch(items);
      live_time += seconds_since(t);
      if (!gens) std::abort();
      std::vector<KeyBinding> bindings;
      for (size_t i = 0; i < items.size(); ++i)
        bindings.push_back({static_cast<int64_t>(items[i].owner), items[i].slot, static_cast<int64_t>((*gens)[i])});
      written.push_back(std::move(bindings));
    }
    DeferredReleaseList deferred;
    CallerContext ctx{deferred};
    t = Clock::now();
    for (auto& bindings : written)
      if (!ks.tombstone_atom_keys(ctx, bindings)) std::abort();
    const double tomb_time = seconds_since(t);
    const double keys = double(rounds) * batch;
    (batch == 16 ? r.live16 : r.live256) = keys / live_time;
    (batch == 16 ? r.tomb16 : r.tomb256) = keys / tomb_time;
  }
  return r;
}

#ifdef DZ_HAVE_SQLCIPHER
bool exec(sqlite3* db, const char* sql) { return sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

// The same blobs, one transaction per key or per batch, every commit synced.
Rates bench_sqlcipher(const fs::path& dir) {
  Rates r;
  sqlite3* db = nullptr;
  if (sqlite3_open((dir / "sq.db").c_str(), &db) != SQLITE_OK) std::abort();
  if (!exec(db, "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"") ||
      !exec(db, "PRAGMA synchronous = FULL") ||
      !exec(db, "CREATE TABLE k (slot INTEGER PRIMARY KEY, owner INTEGER, gen INTEGER, wrapped BLOB)"))
    std::abort();
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO k VALUES (?1, ?2, 1, ?3)", -1, &put, nullptr);
  sqlite3_stmt* erase = nullptr;
  sqlite3_prepare_v2(db, "UPDATE k SET owner = 0, gen = gen + 1, wrapped = zeroblob(40) WHERE slot = ?1", -1, &erase,
                     nullptr);
  int64_t slot = 0;
  auto write_batch = [&](uint32_t n, bool tombstone, int64_t first) {
    exec(db, "BEGIN");
    for (uint32_t i = 0; i < n; ++i) {
      sqlite3_stmt* s = tombstone ? erase : put;
      sqlite3_bind_int64(s, 1, first + i);
      if (!tombstone) {
        sqlite3_bind_int64(s, 2, first + i);
        const auto b = blob(i);
        sqlite3_bind_blob(s, 3, b.data(), static_cast<int>(b.size()), SQLITE_TRANSIENT);
      }
      if (sqlite3_step(s) != SQLITE_DONE) std::abort();
      sqlite3_reset(s);
    }
    exec(db, "COMMIT");
  };
  auto t = Clock::now();
  for (int i = 0; i < 300; ++i) write_batch(1, false, slot++);
  r.single = 300 / seconds_since(t);
  for (uint32_t batch : {16u, 256u}) {
    const int rounds = batch == 16 ? 60 : 8;
    const int64_t first = slot;
    t = Clock::now();
    for (int round = 0; round < rounds; ++round, slot += batch) write_batch(batch, false, slot);
    (batch == 16 ? r.live16 : r.live256) = double(rounds) * batch / seconds_since(t);
    t = Clock::now();
    for (int round = 0; round < rounds; ++round) write_batch(batch, true, first + int64_t(round) * batch);
    (batch == 16 ? r.tomb16 : r.tomb256) = double(rounds) * batch / seconds_since(t);
  }
  sqlite3_finalize(put);
  sqlite3_finalize(erase);
  sqlite3_close(db);
  return r;
}
#endif

void print_rate(const char* what, double ours, double theirs) {
  if (theirs > 0)
    std::printf("%-28s %10.0f keys/s   sqlcipher %10.0f keys/s   ratio %.2fx\n", what, ours, theirs, ours / theirs);
  else
    std::printf("%-28s %10.0f keys/s\n", what, ours);
}

void bench_large_open(const fs::path& dir) {
  const fs::path path = dir / "large.vantrel-atomkeys";
  const Key32 key = storage::random_key32();
  {
    auto store = AtomStore::open(path, 7, key, true);
    if (!store) std::abort();
    while (store->slot_count() < 100000)
      if (!store->reserve_slot()) std::abort();
  }
  auto t = Clock::now();
  auto store = AtomStore::open(path, 7, key, false);
  if (!store) std::abort();
  std::printf("open of an atom store with %u slots: %.1f ms\n", store->slot_count(), seconds_since(t) * 1e3);
}

void bench_database_open(const fs::path& dir) {
  const char* names[] = {"iot", "desktop", "server"};
  const std::string_view pass = "benchmark passphrase";
  const std::span<const uint8_t> pass_bytes(reinterpret_cast<const uint8_t*>(pass.data()), pass.size());
  for (uint8_t profile = 0; profile < 3; ++profile) {
    const std::string path = (dir / ("db" + std::to_string(profile))).string();
    {
      DatabaseBuilder b(path);
      b.argon2_profile(static_cast<Argon2Profile>(profile)).passphrase(pass_bytes);
      if (!std::move(b).create()) std::abort();
    }
    DatabaseBuilder b(path);
    b.passphrase(pass_bytes);
    auto t = Clock::now();
    auto h = std::move(b).open();
    const double open_s = seconds_since(t);
    if (!h) std::abort();
    const auto kf = (*h)->read_key_file();
    t = Clock::now();
    (void)storage::derive_kek(false, pass_bytes, kf->salt, kf->kdf_param1, kf->kdf_param2, kf->kdf_param3);
    const double kdf_s = seconds_since(t);
    std::printf("open, profile %-8s %8.1f ms (KDF %8.1f ms, rest %6.1f ms)\n", names[profile], open_s * 1e3,
                kdf_s * 1e3, (open_s - kdf_s) * 1e3);
  }
}

}  // namespace

int main() {
  const fs::path dir = scratch();
  const Rates ours = bench_store(dir);
  Rates theirs;
#ifdef DZ_HAVE_SQLCIPHER
  theirs = bench_sqlcipher(dir);
#endif
  print_rate("store_atom_key", ours.single, theirs.single);
  print_rate("write_live_batch (16)", ours.live16, theirs.live16);
  print_rate("write_live_batch (256)", ours.live256, theirs.live256);
  print_rate("tombstone_batch (16)", ours.tomb16, theirs.tomb16);
  print_rate("tombstone_batch (256)", ours.tomb256, theirs.tomb256);
  bench_large_open(dir);
  bench_database_open(dir);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

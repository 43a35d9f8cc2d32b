// Sealed recall latency: the sealed window of an encrypted region of N
// atoms (dim 384, clustered vectors), recall's window for k = 10 (4,096
// candidates, materialised), p50/p99 over Q queries: warm (cache reused),
// and the one call that loads the persisted segment, rebuilds from a scan,
// or runs after an unrelated forget in another region. Beside it hnswlib
// (M 16, ef 64) top-10 followed by a SQLCipher fetch of the ten rows.
// Usage: sealed_recall_bench [atoms 10000] [queries 1000]
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "mem/annseg/annseg_persist.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/sealed/key_bindings.hpp"
#include "mem/sealed/sealed_window.hpp"

#ifdef DZ_HAVE_HNSWLIB_SQLCIPHER
#include <hnswlib/hnswlib.h>
#include <sqlcipher/sqlite3.h>
#endif

namespace fs = std::filesystem;
using namespace dz;
using namespace dz::mem;
using bench::must;

namespace {

constexpr uint16_t kDim = 384;
constexpr uint64_t kWindow = 4096;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

Percentiles percentiles(std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]};
}

std::vector<std::vector<float>> clustered(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> noise(0.0f, 0.1f);
  std::vector<std::vector<float>> centres(50, std::vector<float>(kDim));
  for (auto& c : centres)
    for (float& x : c) x = noise(rng) * 10.0f;
  std::vector<std::vector<float>> out(n, std::vector<float>(kDim));
  for (size_t i = 0; i < n; ++i) {
    const auto& c = centres[rng() % centres.size()];
    for (size_t d = 0; d < kDim; ++d) out[i][d] = c[d] + noise(rng);
  }
  return out;
}

double window_ms(MemoryEngine& engine, std::string_view region_name, const std::vector<float>& q) {
  RegionHandle region = must(engine.resolve_region(region_name));
  auto conn = must(engine.connect());
  EngineLockGuard guard = engine.lock_engine();
  SealedWindowRequest request;
  request.query = q;
  const auto t = bench::Clock::now();
  auto r = sealed_window_candidates(engine, region, request, *conn, guard, kWindow, CancelFlag());
  const double ms = bench::seconds_since(t) * 1e3;
  if (!r) bench::die(r.error().display());
  return ms;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 10000;
  const size_t queries = argc > 2 ? std::stoul(argv[2]) : 1000;
  std::string tmpl = (fs::temp_directory_path() / "dz-sealed-recall-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) bench::die("no scratch directory");
  const fs::path dir = tmpl;

  core::DatabaseBuilder b((dir / "db").string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.sync_mode(txn::SyncMode::Normal);
  b.region_keys(true);
  auto db = must(std::move(b).create());
  auto engine = must(MemoryEngine::open(db));
  auto embedder = std::make_shared<MockEmbedder>(kDim, EmbeddingMetric::L2);
  must(engine->create_encrypted_region("s", embedder));
  must(engine->create_encrypted_region("other", embedder));

  const auto vectors = clustered(n, 7);
  const auto probes = clustered(queries, 8);
  const auto load_start = bench::Clock::now();
  for (size_t at = 0; at < n; at += 1000) {
    std::vector<AtomInput> batch;
    for (size_t i = at; i < std::min(n, at + 1000); ++i) {
      AtomInput a;
      a.kind = i % 3 == 0 ? "fact" : "note";
      a.text = "atom " + std::to_string(i);
      a.embedding = vectors[i];
      a.payload = json::JsonValue();
      batch.push_back(std::move(a));
    }
    must(remember_batch(*engine, "s", batch));
  }
  std::printf("sealed recall, %zu atoms, dim %u, window %llu, %zu queries (remembered in %.1f s)\n", n, kDim,
              static_cast<unsigned long long>(kWindow), queries, bench::seconds_since(load_start));

  const double rebuild = window_ms(*engine, "s", probes[0]);
  std::vector<double> warm;
  for (const auto& q : probes) warm.push_back(window_ms(*engine, "s", q));
  const Percentiles w = percentiles(warm);

  {
    RegionHandle region = must(engine->resolve_region("s"));
    auto conn = must(engine->connect());
    EngineLockGuard guard = engine->lock_engine();
    const auto t = bench::Clock::now();
    must(persist_ann_index_sealed(*db, *conn, region, guard, CancelFlag()));
    std::printf("persist: %.1f ms\n", bench::seconds_since(t) * 1e3);
  }
  // The persist erased nothing of this region's atoms but moved the erasure
  // epoch (the old segment key, if any): the next call loads.
  must(engine->resolve_region("s")).cache_slot->take().reset();
  const double loaded = window_ms(*engine, "s", probes[1 % queries]);

  // An unrelated forget: an atom of another region remembered and erased.
  {
    AtomInput a;
    a.kind = "note";
    a.text = "other";
    a.embedding = vectors[0];
    const int64_t id = must(remember(*engine, "other", a, {}, nullptr));
    RegionHandle other = must(engine->resolve_region("other"));
    auto conn = must(engine->connect());
    auto bindings = must(read_key_bindings_for_ids(*conn, other.region_id, other.atom_table, std::to_string(id)));
    EngineLockGuard guard = engine->lock_engine();
    core::CallerContext ctx = guard.context();
    std::vector<core::KeyBinding> keys;
    for (const auto& kb : bindings) keys.push_back(core::KeyBinding{kb.atom_id, kb.key_slot, int64_t(kb.key_gen)});
    must(db->tombstone_atom_keys(ctx, keys));
  }
  const double after_forget = window_ms(*engine, "s", probes[2 % queries]);

  std::printf("sealed window warm: p50 %.3f ms, p99 %.3f ms\n", w.p50, w.p99);
  std::printf("first call: rebuilt %.1f ms, loaded %.1f ms (rebuild / load %.2fx, target >= 3x), after an "
              "unrelated forget %.1f ms\n",
              rebuild, loaded, rebuild / loaded, after_forget);

#ifdef DZ_HAVE_HNSWLIB_SQLCIPHER
  {
    hnswlib::L2Space space(kDim);
    hnswlib::HierarchicalNSW<float> index(&space, n, 16, 200);
    for (size_t i = 0; i < n; ++i) index.addPoint(vectors[i].data(), i + 1);
    index.setEf(64);
    sqlite3* sq = nullptr;
    const std::string path = (dir / "peer.db").string();
    if (sqlite3_open(path.c_str(), &sq) != SQLITE_OK) bench::die("sqlcipher open");
    sqlite3_exec(sq, "PRAGMA key = 'bench'; PRAGMA synchronous = FULL; PRAGMA secure_delete = ON;", nullptr, nullptr,
                 nullptr);
    sqlite3_exec(sq, "CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind TEXT, text TEXT, payload TEXT)", nullptr,
                 nullptr, nullptr);
    sqlite3_exec(sq, "BEGIN", nullptr, nullptr, nullptr);
    sqlite3_stmt* ins = nullptr;
    sqlite3_prepare_v2(sq, "INSERT INTO atoms VALUES (?, ?, ?, 'null')", -1, &ins, nullptr);
    for (size_t i = 0; i < n; ++i) {
      const std::string text = "atom " + std::to_string(i);
      sqlite3_bind_int64(ins, 1, static_cast<int64_t>(i + 1));
      sqlite3_bind_text(ins, 2, i % 3 == 0 ? "fact" : "note", -1, SQLITE_STATIC);
      sqlite3_bind_text(ins, 3, text.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_step(ins);
      sqlite3_reset(ins);
    }
    sqlite3_finalize(ins);
    sqlite3_exec(sq, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_stmt* get = nullptr;
    sqlite3_prepare_v2(sq, "SELECT kind, text, payload FROM atoms WHERE id = ?", -1, &get, nullptr);
    std::vector<double> peer;
    for (const auto& q : probes) {
      const auto t = bench::Clock::now();
      auto top = index.searchKnn(q.data(), 10);
      while (!top.empty()) {
        sqlite3_bind_int64(get, 1, static_cast<int64_t>(top.top().second));
        while (sqlite3_step(get) == SQLITE_ROW) {
        }
        sqlite3_reset(get);
        top.pop();
      }
      peer.push_back(bench::seconds_since(t) * 1e3);
    }
    sqlite3_finalize(get);
    sqlite3_close(sq);
    const Percentiles p = percentiles(peer);
    std::printf("hnswlib + SQLCipher fetch (top 10): p50 %.3f ms, p99 %.3f ms; ours / peer p50 %.2fx, p99 %.2fx\n",
                p.p50, p.p99, w.p50 / p.p50, w.p99 / p.p99);
  }
#endif
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("peak RSS %.1f MiB\n", static_cast<double>(usage.ru_maxrss) / 1024.0);
  engine.reset();
  db.reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}

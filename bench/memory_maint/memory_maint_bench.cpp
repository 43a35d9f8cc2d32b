// Memory maintenance against SQLite doing the same work on the same rows,
// each system in a child process of its own (wall seconds and peak RSS per
// child): evicting 10% of the atoms by least recent use and by expiry,
// walking the per-kind summaries, and re-embedding every atom in place in
// transactions of 256 rows (SQLite: synchronous FULL, like our commits).
// Atoms per case: 100,000, or the first argument; re-embed atoms: a fifth.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/maint/summary_page.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz;
using namespace dz::mem;

struct Outcome {
  double seconds = 0;
  double peak_mib = 0;
};

// Runs `body` (returning its timed seconds) in a child; the parent reads
// the seconds from a pipe and the child's peak RSS from wait4.
Outcome in_child(const std::function<double()>& body) {
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double s = body();
    if (::write(fds[1], &s, sizeof s) != sizeof s) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  Outcome out;
  if (::read(fds[0], &out.seconds, sizeof out.seconds) != sizeof out.seconds) bench::die("child failed");
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  return out;
}

struct Row {
  int64_t id;
  std::string kind;
  int64_t created_at, accessed_at;
  std::optional<int64_t> expires_at;
  float score, confidence;
};

std::vector<Row> make_rows(size_t n, int64_t now) {
  std::mt19937_64 rng(7);
  std::vector<Row> rows;
  for (size_t i = 0; i < n; ++i) {
    Row r{static_cast<int64_t>(i + 1), "kind" + std::to_string(rng() % 50), now - 1000000000 - static_cast<int64_t>(rng() % 1000000000),
          static_cast<int64_t>(rng() % 1000000000), std::nullopt, static_cast<float>(rng() % 100) / 100.0f,
          static_cast<float>(rng() % 100) / 100.0f};
    if (rng() % 10 == 0) r.expires_at = now - 1;
    rows.push_back(std::move(r));
  }
  return rows;
}

std::vector<float> vector_of(size_t i, uint16_t dim) {
  std::vector<float> v(dim);
  for (size_t d = 0; d < dim; ++d) v[d] = static_cast<float>((i * 31 + d * 7) % 97) / 97.0f;
  return v;
}

// ---- ours ----

struct Ours {
  std::shared_ptr<core::DatabaseHandle> db;
  std::shared_ptr<MemoryEngine> engine;
};

Ours open_ours(const fs::path& dir) {
  core::DatabaseBuilder b((dir / "ours.db").string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.sync_mode(txn::SyncMode::Full);
  Ours o;
  o.db = bench::must(std::move(b).create());
  o.engine = bench::must(MemoryEngine::open(o.db));
  return o;
}

void fill_ours(Ours& o, const std::vector<Row>& rows, uint16_t dim) {
  bench::must(o.engine->create_region("r", std::make_shared<MockEmbedder>(dim, EmbeddingMetric::Cosine)));
  for (size_t start = 0; start < rows.size(); start += 5000) {
    std::vector<AtomInput> batch;
    for (size_t i = start; i < std::min(rows.size(), start + 5000); ++i) {
      AtomInput in;
      in.kind = rows[i].kind;
      in.text = "text " + std::to_string(i);
      in.embedding = vector_of(i, dim);
      in.payload = json::JsonValue::object();
      in.importance = rows[i].score;
      in.confidence = rows[i].confidence;
      in.created_at = rows[i].created_at;
      in.expires_at = rows[i].expires_at;
      batch.push_back(std::move(in));
    }
    bench::must(remember_batch(*o.engine, "r", batch));
  }
  auto conn = bench::must(sql::Connection::open(o.db));
  bench::must(conn->execute("UPDATE memory_atoms_d" + std::to_string(dim) +
                            "_cosine SET accessed_at = CAST(id * 7919 % 1000003 AS TIMESTAMP)"));
}

// ---- SQLite ----

sqlite3* open_sqlite(const fs::path& dir, const std::vector<Row>& rows, uint16_t dim) {
  sqlite3* db = nullptr;
  sqlite3_open((dir / "peer.sqlite").string().c_str(), &db);
  sqlite3_exec(db,
               "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL; CREATE TABLE atoms (id INTEGER PRIMARY KEY, kind "
               "TEXT, text TEXT, embedding BLOB, score REAL, confidence REAL, access_count INTEGER, created_at "
               "INTEGER, accessed_at INTEGER, expires_at INTEGER); CREATE INDEX atoms_expires ON atoms(expires_at)",
               nullptr, nullptr, nullptr);
  sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?, ?, ?, ?, ?, ?, 0, ?, ?, ?)", -1, &st, nullptr);
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    const std::string text = "text " + std::to_string(i);
    const std::vector<float> v = vector_of(i, dim);
    sqlite3_bind_int64(st, 1, r.id);
    sqlite3_bind_text(st, 2, r.kind.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, 3, text.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_blob(st, 4, v.data(), static_cast<int>(v.size() * 4), SQLITE_TRANSIENT);
    sqlite3_bind_double(st, 5, r.score);
    sqlite3_bind_double(st, 6, r.confidence);
    sqlite3_bind_int64(st, 7, r.created_at);
    sqlite3_bind_int64(st, 8, r.id * 7919 % 1000003 * 1000000);
    if (r.expires_at) {
      sqlite3_bind_int64(st, 9, *r.expires_at);
    } else {
      sqlite3_bind_null(st, 9);
    }
    sqlite3_step(st);
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  return db;
}

void report(const char* name, const Outcome& ours, const Outcome& peer) {
  std::printf("%-28s ours %8.3f s (%6.1f MiB)  sqlite %8.3f s (%6.1f MiB)  ratio %5.2f\n", name, ours.seconds,
              ours.peak_mib, peer.seconds, peer.peak_mib, peer.seconds / ours.seconds);
}

}  // namespace

int main(int argc, char** argv) {
  const size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
  const fs::path base = fs::temp_directory_path() / ("dz-maint-bench-" + std::to_string(::getpid()));
  // Expired atoms must be expired by the engine's clock.
  const int64_t now = unix_now_micros();
  const std::vector<Row> rows = make_rows(n, now);
  auto scratch = [&](const char* name) {
    fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  };
  std::printf("memory maintenance, %zu atoms\n", n);

  // Eviction: least recently used 10%, then the expired ones (about 10%).
  for (const bool lru : {true, false}) {
    const char* name = lru ? "evict lru 10%" : "evict expired";
    Outcome ours = in_child([&] {
      Ours o = open_ours(scratch("ours"));
      fill_ours(o, rows, 8);
      const auto start = bench::Clock::now();
      bench::must(evict(*o.engine, "r", lru ? EvictionPolicy::lru(0.9f) : EvictionPolicy::expired()));
      return bench::seconds_since(start);
    });
    Outcome peer = in_child([&] {
      sqlite3* db = open_sqlite(scratch("peer"), rows, 8);
      const auto start = bench::Clock::now();
      const std::string sql = lru ? "DELETE FROM atoms WHERE id IN (SELECT id FROM atoms ORDER BY accessed_at, "
                                    "access_count, id LIMIT " + std::to_string(n / 10) + ")"
                                  : "DELETE FROM atoms WHERE expires_at <= " + std::to_string(now);
      sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
      const double s = bench::seconds_since(start);
      sqlite3_close(db);
      return s;
    });
    report(name, ours, peer);
  }

  // Summaries: every kind in one page.
  {
    Outcome ours = in_child([&] {
      Ours o = open_ours(scratch("ours"));
      fill_ours(o, rows, 8);
      const auto start = bench::Clock::now();
      bench::must(summarize(*o.engine, "r", SummaryRequest{std::nullopt, 0, 4096}));
      return bench::seconds_since(start);
    });
    Outcome peer = in_child([&] {
      sqlite3* db = open_sqlite(scratch("peer"), rows, 8);
      const auto start = bench::Clock::now();
      sqlite3_exec(db,
                   ("SELECT kind, COUNT(*), MIN(created_at), MAX(created_at), AVG(COALESCE(score, 0)), "
                    "AVG(COALESCE(confidence, 0)) FROM atoms WHERE created_at > 0 AND (expires_at IS NULL OR "
                    "expires_at > " + std::to_string(now) + ") GROUP BY kind ORDER BY kind")
                       .c_str(),
                   [](void*, int, char**, char**) { return 0; }, nullptr, nullptr);
      const double s = bench::seconds_since(start);
      sqlite3_close(db);
      return s;
    });
    report("summaries", ours, peer);
  }

  // Re-embed in place: 384 dimensions under a new model id.
  {
    const size_t m = std::max<size_t>(1, n / 5);
    const std::vector<Row> some(rows.begin(), rows.begin() + static_cast<ptrdiff_t>(m));
    class Renamed final : public Embedder {
     public:
      uint64_t dim() const override { return 384; }
      EmbeddingMetric metric() const override { return EmbeddingMetric::Cosine; }
      std::string_view model_id() const override { return "bench-model-2"; }
      Result<std::vector<Embedding>, EmbedError> embed_with_cancel(std::span<const std::string_view> texts,
                                                                  const CancelFlag& cancel) const override {
        return MockEmbedder(384, EmbeddingMetric::Cosine).embed_with_cancel(texts, cancel);
      }
    };
    Outcome ours = in_child([&] {
      Ours o = open_ours(scratch("ours"));
      fill_ours(o, some, 384);
      const auto start = bench::Clock::now();
      bench::must(reembed_region(*o.engine, "r", std::make_shared<Renamed>()));
      return bench::seconds_since(start);
    });
    Outcome peer = in_child([&] {
      sqlite3* db = open_sqlite(scratch("peer"), some, 384);
      const auto start = bench::Clock::now();
      MockEmbedder mock(384, EmbeddingMetric::Cosine);
      sqlite3_stmt* read = nullptr;
      sqlite3_stmt* write = nullptr;
      sqlite3_prepare_v2(db, "SELECT id, text FROM atoms WHERE id > ? ORDER BY id LIMIT 256", -1, &read, nullptr);
      sqlite3_prepare_v2(db, "UPDATE atoms SET embedding = ? WHERE id = ?", -1, &write, nullptr);
      int64_t cursor = 0;
      for (;;) {
        std::vector<int64_t> ids;
        std::vector<std::string> texts;
        sqlite3_bind_int64(read, 1, cursor);
        while (sqlite3_step(read) == SQLITE_ROW) {
          ids.push_back(sqlite3_column_int64(read, 0));
          texts.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(read, 1)));
        }
        sqlite3_reset(read);
        if (ids.empty()) break;
        std::vector<std::string_view> views(texts.begin(), texts.end());
        auto embedded = mock.embed_with_cancel(views, CancelFlag());
        if (!embedded) bench::die("mock embedder failed");
        std::vector<Embedding> vectors = std::move(*embedded);
        sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
        for (size_t i = 0; i < ids.size(); ++i) {
          sqlite3_bind_blob(write, 1, vectors[i].data(), static_cast<int>(vectors[i].size() * 4), SQLITE_STATIC);
          sqlite3_bind_int64(write, 2, ids[i]);
          sqlite3_step(write);
          sqlite3_reset(write);
        }
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        cursor = ids.back();
      }
      sqlite3_finalize(read);
      sqlite3_finalize(write);
      const double s = bench::seconds_since(start);
      sqlite3_close(db);
      return s;
    });
    std::printf("re-embed in place, %zu atoms of 384 dims (ours also rebuilds the ANN index):\n", m);
    report("re-embed 384 -> 384", ours, peer);
  }
  fs::remove_all(base);
  return 0;
}

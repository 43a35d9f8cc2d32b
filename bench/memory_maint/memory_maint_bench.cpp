// Memory maintenance against its peers doing the same work on the same
// rows, each system in a child process of its own (wall seconds of the
// timed part and peak RSS per child):
//   - eviction of 10% of the atoms by least recent use and by expiry, against
//     SQLite DELETE ... ORDER BY ... LIMIT / DELETE ... WHERE and LanceDB
//     delete;
//   - one full summary page, against SQLite and DuckDB GROUP BY;
//   - re-embedding every atom with the mock embedder, 384 -> 384 under a new
//     model id (in place) and 384 -> 768 (moved to the wider table),
//     plaintext and encrypted, against SQLite (SQLCipher when encrypted) in
//     transactions of 256 rows with synchronous FULL plus an hnswlib build of
//     the new vectors, and LanceDB rewriting its vectors.
// Ratios are peer seconds / our seconds (above 1: we are ahead).
//
//   memory_maint_bench [--evict N] [--summary N] [--reembed N] [--dir DIR]
// Defaults: 1,000,000 atoms for eviction and summaries, 100,000 for the
// re-embeds. The Python peers run under $DZ_BENCH_PYTHON (default python3)
// and are skipped when their packages are missing.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "maint_rows.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/maint/eviction.hpp"
#include "mem/maint/reembed_run.hpp"
#include "mem/maint/summary_page.hpp"
#include "sqlite_peer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace dz;
using namespace dz::mem;
using maint_bench::Row;

struct Outcome {
  std::optional<double> seconds;  // none: the peer was skipped
  double peak_mib = 0;
  std::string note;
};

Outcome wait_child(pid_t pid, int out_fd, bool text) {
  Outcome out;
  std::string got;
  char buf[512];
  for (ssize_t r; (r = ::read(out_fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  ::close(out_fd);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("child failed: " + got);
  if (text) {
    if (got.rfind("skip", 0) == 0) {
      out.note = got.substr(0, got.find('\n'));
    } else {
      out.seconds = std::stod(got);
    }
  } else if (got.size() == sizeof(double)) {
    double s = 0;
    std::memcpy(&s, got.data(), sizeof s);
    out.seconds = s;
  } else {
    bench::die("child sent no figure");
  }
  return out;
}

// Runs `body` (returning its timed seconds) in a forked child.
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
  return wait_child(pid, fds[0], false);
}

// Runs a program that prints its timed seconds (or "skip: why").
Outcome in_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    ::dup2(fds[1], 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    std::printf("skip: cannot run %s\n", argv[0].c_str());
    std::fflush(stdout);
    ::_exit(0);
  }
  ::close(fds[1]);
  return wait_child(pid, fds[0], true);
}

void report(const std::string& name, const Outcome& ours, const std::vector<std::pair<std::string, Outcome>>& peers) {
  std::printf("%-34s ours %9.3f s (%7.1f MiB)\n", name.c_str(), *ours.seconds, ours.peak_mib);
  for (const auto& [peer, o] : peers) {
    if (!o.seconds) {
      std::printf("%-34s   %-9s %s\n", "", peer.c_str(), o.note.c_str());
      continue;
    }
    std::printf("%-34s   %-9s %9.3f s (%7.1f MiB)  ratio %6.2f\n", "", peer.c_str(), *o.seconds, o.peak_mib,
                *o.seconds / *ours.seconds);
  }
  std::fflush(stdout);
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
  b.region_keys(true);
  b.sync_mode(txn::SyncMode::Full);
  Ours o;
  o.db = bench::must(std::move(b).create());
  o.engine = bench::must(MemoryEngine::open(o.db));
  return o;
}

void fill_ours(Ours& o, const std::vector<Row>& rows, uint16_t dim, bool encrypted) {
  auto embedder = std::make_shared<MockEmbedder>(dim, EmbeddingMetric::Cosine);
  bench::must(encrypted ? o.engine->create_encrypted_region("r", embedder) : o.engine->create_region("r", embedder));
  for (size_t start = 0; start < rows.size(); start += 5000) {
    std::vector<AtomInput> batch;
    for (size_t i = start; i < std::min(rows.size(), start + 5000); ++i) {
      AtomInput in;
      in.kind = maint_bench::kind_name(rows[i]);
      in.text = maint_bench::text_of(i);
      in.embedding = maint_bench::vector_of(i, dim);
      in.payload = json::JsonValue::object();
      in.importance = rows[i].score;
      in.confidence = rows[i].confidence;
      in.created_at = rows[i].created_at;
      in.expires_at = rows[i].expires_at;
      batch.push_back(std::move(in));
    }
    bench::must(remember_batch(*o.engine, "r", batch));
  }
  if (!encrypted) {
    // The same order of last use as the peers' accessed_at.
    auto conn = bench::must(sql::Connection::open(o.db));
    bench::must(conn->execute("UPDATE memory_atoms_d" + std::to_string(dim) +
                              "_cosine SET accessed_at = CAST(id * 7919 % 1000003 AS TIMESTAMP)"));
  }
}

// The new model of an in-place re-embed: the mock's vectors under another id.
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

size_t flag_value(int argc, char** argv, const char* name, size_t fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::stoul(argv[i + 1]);
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const size_t evict_n = flag_value(argc, argv, "--evict", 1000000);
  const size_t summary_n = flag_value(argc, argv, "--summary", 1000000);
  const size_t reembed_n = flag_value(argc, argv, "--reembed", 100000);
  fs::path root = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
  const fs::path base = root / ("dz-maint-bench-" + std::to_string(::getpid()));
  const char* python_env = std::getenv("DZ_BENCH_PYTHON");
  const std::string python = python_env ? python_env : "python3";
  const std::string cipher_peer = (fs::path(argv[0]).parent_path() / "memory_maint_sqlcipher_peer").string();
  // Expired atoms must be expired by the engine's clock.
  const int64_t now = unix_now_micros();
  auto scratch = [&](const char* name) {
    fs::path dir = base / name;
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
  };
  auto python_peer = [&](const std::string& which, const fs::path& rows_file, size_t n,
                         std::vector<std::string> extra) {
    std::vector<std::string> args{python,          DZ_MAINT_PEERS_PY,   which,
                                  rows_file.string(), std::to_string(n), std::to_string(now),
                                  scratch("py").string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return in_program(args);
  };
  std::printf("memory maintenance: eviction %zu atoms, summaries %zu, re-embed %zu\n", evict_n, summary_n, reembed_n);

  // Eviction: least recently used 10%, then the expired ones (about 10%).
  if (evict_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(evict_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    for (const bool lru : {true, false}) {
      Outcome ours = in_child([&] {
        Ours o = open_ours(scratch("ours"));
        fill_ours(o, rows, 8, false);
        const auto start = bench::Clock::now();
        bench::must(evict(*o.engine, "r", lru ? EvictionPolicy::lru(0.9f) : EvictionPolicy::expired()));
        return bench::seconds_since(start);
      });
      Outcome sqlite = in_child([&] {
        sqlite3* db = maint_bench::open_filled(scratch("peer") / "peer.sqlite", "", rows, 8);
        const auto start = bench::Clock::now();
        maint_bench::exec_or_die(db, lru ? maint_bench::lru_delete_sql(evict_n) : maint_bench::expired_delete_sql(now));
        const double s = bench::seconds_since(start);
        sqlite3_close(db);
        return s;
      });
      Outcome lance = python_peer(lru ? "lancedb-evict-lru" : "lancedb-evict-expired", rows_file, evict_n, {});
      report(lru ? "evict lru 10%" : "evict expired (~10%)", ours, {{"sqlite", sqlite}, {"lancedb", lance}});
    }
  }

  // Summaries: every kind in one page.
  if (summary_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(summary_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    Outcome ours = in_child([&] {
      Ours o = open_ours(scratch("ours"));
      fill_ours(o, rows, 8, false);
      const auto start = bench::Clock::now();
      bench::must(summarize(*o.engine, "r", SummaryRequest{std::nullopt, 0, 4096}));
      return bench::seconds_since(start);
    });
    Outcome sqlite = in_child([&] {
      sqlite3* db = maint_bench::open_filled(scratch("peer") / "peer.sqlite", "", rows, 8);
      const auto start = bench::Clock::now();
      sqlite3_exec(db, maint_bench::summary_sql(now).c_str(), [](void*, int, char**, char**) { return 0; }, nullptr,
                   nullptr);
      const double s = bench::seconds_since(start);
      sqlite3_close(db);
      return s;
    });
    Outcome duck = python_peer("duckdb-summaries", rows_file, summary_n, {});
    report("summaries (one page, 50 kinds)", ours, {{"sqlite", sqlite}, {"duckdb", duck}});
  }

  // Re-embeds: in place under a new model id, and to 768 dimensions.
  if (reembed_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(reembed_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    for (const bool encrypted : {false, true}) {
      for (const uint16_t to : {uint16_t{384}, uint16_t{768}}) {
        Outcome ours = in_child([&] {
          Ours o = open_ours(scratch("ours"));
          fill_ours(o, rows, 384, encrypted);
          std::shared_ptr<Embedder> target;
          if (to == 384) {
            target = std::make_shared<Renamed>();
          } else {
            target = std::make_shared<MockEmbedder>(to, EmbeddingMetric::Cosine);
          }
          const auto start = bench::Clock::now();
          bench::must(reembed_region(*o.engine, "r", target));
          return bench::seconds_since(start);
        });
        std::vector<std::pair<std::string, Outcome>> peers;
        if (encrypted) {
          peers.emplace_back("sqlcipher", in_program({cipher_peer, std::to_string(reembed_n), "384", std::to_string(to),
                                                      std::to_string(now), scratch("peer").string()}));
        } else {
          peers.emplace_back("sqlite", in_child([&] {
                               sqlite3* db = maint_bench::open_filled(scratch("peer") / "peer.sqlite", "", rows, 384);
                               const auto start = bench::Clock::now();
                               maint_bench::reembed(db, 384, to);
                               const double s = bench::seconds_since(start);
                               sqlite3_close(db);
                               return s;
                             }));
        }
        peers.emplace_back("lancedb", python_peer("lancedb-reembed", rows_file, reembed_n,
                                                  {"384", std::to_string(to), encrypted ? "1" : "0"}));
        report(std::string("re-embed 384 -> ") + std::to_string(to) + (encrypted ? " encrypted" : " plaintext"), ours,
               peers);
      }
    }
  }
  fs::remove_all(base);
  return 0;
}

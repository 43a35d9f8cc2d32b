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
// Each system's store is filled once and copied afresh before every timed
// run, so a repeat starts from the same bytes and no cache of an earlier
// run answers it; with --repeat R the runs of ours and of SQLite alternate
// R times and the medians are printed beside every run's ratio.
//
//   memory_maint_bench [--evict N] [--summary N] [--reembed N] [--repeat R] [--dir DIR]
// Defaults: 1,000,000 atoms for eviction and summaries, 100,000 for the
// re-embeds, one run each. The Python peers run once under
// $DZ_BENCH_PYTHON (default python3) and are skipped when their packages
// are missing.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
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

// `what` names the child in the message of a failure: the exit status or
// the signal, and anything it printed; or the output that holds no figure.
Outcome wait_child(pid_t pid, int out_fd, bool text, const std::string& what) {
  Outcome out;
  std::string got;
  char buf[512];
  for (ssize_t r; (r = ::read(out_fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(r));
  ::close(out_fd);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  out.peak_mib = static_cast<double>(usage.ru_maxrss) / 1024.0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    bench::die(what + (WIFEXITED(status) ? " exited with status " + std::to_string(WEXITSTATUS(status))
                                         : " was killed by signal " + std::to_string(WTERMSIG(status))) +
               (got.empty() ? " and printed nothing" : ": " + got));
  }
  if (text) {
    if (got.rfind("skip", 0) == 0) {
      out.note = got.substr(0, got.find('\n'));
    } else {
      char* end = nullptr;
      out.seconds = std::strtod(got.c_str(), &end);
      if (end == got.c_str()) bench::die(what + " printed no figure" + (got.empty() ? "" : ": " + got));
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
  std::fflush(stdout);  // the child must not print the parent's pending output again
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    const double s = body();
    if (::write(fds[1], &s, sizeof s) != sizeof s) ::_exit(2);
    ::_exit(0);
  }
  ::close(fds[1]);
  return wait_child(pid, fds[0], false, "a forked child");
}

// Runs a program that prints its timed seconds (or "skip: why").
Outcome in_program(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe");
  std::fflush(stdout);  // else the child's output would start with the parent's pending output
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
  std::string command;
  for (const std::string& a : argv) command += (command.empty() ? "" : " ") + a;
  return wait_child(pid, fds[0], true, "'" + command + "'");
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

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Alternates `ours` and `peer` runs `repeat` times and reports the medians
// (peak RSS: the largest), every run's ratio on a line of its own.
void report_repeated(const std::string& name, int repeat, const std::function<Outcome()>& ours,
                     const std::string& peer_name, const std::function<Outcome()>& peer,
                     const std::vector<std::pair<std::string, Outcome>>& once) {
  std::vector<double> ours_s, peer_s, ratios;
  Outcome ours_med, peer_med;
  for (int r = 0; r < repeat; ++r) {
    const Outcome a = ours();
    const Outcome b = peer();
    ours_s.push_back(*a.seconds);
    ours_med.peak_mib = std::max(ours_med.peak_mib, a.peak_mib);
    if (b.seconds) {
      peer_s.push_back(*b.seconds);
      ratios.push_back(*b.seconds / *a.seconds);
    } else {
      peer_med.note = b.note;
    }
    peer_med.peak_mib = std::max(peer_med.peak_mib, b.peak_mib);
  }
  ours_med.seconds = median(ours_s);
  if (!peer_s.empty()) peer_med.seconds = median(peer_s);
  std::vector<std::pair<std::string, Outcome>> peers{{peer_name, peer_med}};
  peers.insert(peers.end(), once.begin(), once.end());
  report(name, ours_med, peers);
  if (repeat > 1 && !ratios.empty()) {
    std::printf("%-34s   runs (ours / %s = ratio):", "", peer_name.c_str());
    for (size_t i = 0; i < ratios.size(); ++i) std::printf(" %.2f/%.2f=%.2f", ours_s[i], peer_s[i], ratios[i]);
    std::printf("; median ratio %.2f\n", median(ratios));
    std::fflush(stdout);
  }
}

// A fresh copy of `from` at `to`, written through to the disk: otherwise
// the first fsync of a timed run would also write back the whole copy, a
// cost of the copy and not of the work timed.
void copy_fresh(const fs::path& from, const fs::path& to) {
  fs::remove_all(to);
  fs::copy(from, to, fs::copy_options::recursive);
  for (const fs::directory_entry& entry : fs::recursive_directory_iterator(to)) {
    if (!entry.is_regular_file()) continue;
    const int fd = ::open(entry.path().c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) bench::die("cannot sync " + entry.path().string());
    ::close(fd);
  }
}

// ---- ours ----

struct Ours {
  std::shared_ptr<core::DatabaseHandle> db;
  std::shared_ptr<MemoryEngine> engine;
};

// A new store in `dir`, or (`existing`) the one a fill left there.
Ours open_ours(const fs::path& dir, bool existing = false) {
  core::DatabaseBuilder b((dir / "ours.db").string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.region_keys(true);
  b.sync_mode(txn::SyncMode::Full);
  Ours o;
  o.db = bench::must(existing ? std::move(b).open() : std::move(b).create());
  o.engine = bench::must(MemoryEngine::open(o.db));
  return o;
}

// Opens the copy of a filled store and attaches its region "r".
Ours reopen_ours(const fs::path& dir, uint16_t dim) {
  Ours o = open_ours(dir, true);
  bench::must(o.engine->attach_existing_region("r", std::make_shared<MockEmbedder>(dim, EmbeddingMetric::Cosine),
                                                CancelFlag(), false));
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
  const int repeat = static_cast<int>(std::max<size_t>(1, flag_value(argc, argv, "--repeat", 1)));
  fs::path root = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--dir") == 0) root = argv[i + 1];
  const fs::path base = root / ("dz-maint-bench-" + std::to_string(::getpid()));
  const char* python_env = std::getenv("DZ_BENCH_PYTHON");
  const std::string python = python_env ? python_env : "python3";
  const std::string cipher_peer = (fs::path(argv[0]).parent_path() / "memory_maint_sqlcipher_peer").string();
  // Expired atoms must be expired by the engine's clock.
  const int64_t now = unix_now_micros();
  auto scratch = [&](const std::string& name) {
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
  // The filled stores every timed run copies: ours and SQLite's.
  auto ours_template = [&](const std::string& name, const std::vector<Row>& rows, uint16_t dim, bool encrypted) {
    const fs::path dir = scratch(name);
    in_child([&] {
      Ours o = open_ours(dir);
      fill_ours(o, rows, dim, encrypted);
      return 0.0;
    });
    return dir;
  };
  auto sqlite_template = [&](const std::string& name, const std::vector<Row>& rows, uint16_t dim) {
    const fs::path dir = scratch(name);
    in_child([&] {
      sqlite3_close(maint_bench::open_filled(dir / "peer.sqlite", "", rows, dim));
      return 0.0;
    });
    return dir;
  };
  // One timed run of `op` on a fresh copy of a filled store.
  auto ours_run = [&](const fs::path& filled, uint16_t dim, const std::function<void(Ours&)>& op) {
    return [&, filled, dim, op] {
      const fs::path dir = base / "run-ours";
      copy_fresh(filled, dir);
      return in_child([&] {
        Ours o = reopen_ours(dir, dim);
        const auto start = bench::Clock::now();
        op(o);
        return bench::seconds_since(start);
      });
    };
  };
  auto sqlite_run = [&](const fs::path& filled, const std::function<void(sqlite3*)>& op) {
    return [&, filled, op] {
      const fs::path dir = base / "run-peer";
      copy_fresh(filled, dir);
      return in_child([&] {
        sqlite3* db = nullptr;
        if (sqlite3_open((dir / "peer.sqlite").string().c_str(), &db) != SQLITE_OK) bench::die("sqlite open");
        maint_bench::exec_or_die(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL");
        const auto start = bench::Clock::now();
        op(db);
        const double s = bench::seconds_since(start);
        sqlite3_close(db);
        return s;
      });
    };
  };
  std::printf("memory maintenance: eviction %zu atoms, summaries %zu, re-embed %zu, %d run(s) each\n", evict_n,
              summary_n, reembed_n, repeat);

  // Eviction: least recently used 10%, then the expired ones (about 10%).
  if (evict_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(evict_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    const fs::path ours_filled = ours_template("filled-ours", rows, 8, false);
    const fs::path peer_filled = sqlite_template("filled-peer", rows, 8);
    for (const bool lru : {true, false}) {
      const EvictionPolicy policy = lru ? EvictionPolicy::lru(0.9f) : EvictionPolicy::expired();
      const std::string sql = lru ? maint_bench::lru_delete_sql(evict_n) : maint_bench::expired_delete_sql(now);
      Outcome lance = python_peer(lru ? "lancedb-evict-lru" : "lancedb-evict-expired", rows_file, evict_n, {});
      report_repeated(lru ? "evict lru 10%" : "evict expired (~10%)", repeat,
                      ours_run(ours_filled, 8, [&](Ours& o) { bench::must(evict(*o.engine, "r", policy)); }), "sqlite",
                      sqlite_run(peer_filled, [&](sqlite3* db) { maint_bench::exec_or_die(db, sql); }),
                      {{"lancedb", lance}});
    }
  }

  // Summaries: every kind in one page.
  if (summary_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(summary_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    const fs::path ours_filled = ours_template("filled-ours", rows, 8, false);
    const fs::path peer_filled = sqlite_template("filled-peer", rows, 8);
    Outcome duck = python_peer("duckdb-summaries", rows_file, summary_n, {});
    report_repeated(
        "summaries (one page, 50 kinds)", repeat,
        ours_run(ours_filled, 8,
                 [&](Ours& o) { bench::must(summarize(*o.engine, "r", SummaryRequest{std::nullopt, 0, 4096})); }),
        "sqlite",
        sqlite_run(peer_filled,
                   [&](sqlite3* db) {
                     sqlite3_exec(db, maint_bench::summary_sql(now).c_str(),
                                  [](void*, int, char**, char**) { return 0; }, nullptr, nullptr);
                   }),
        {{"duckdb", duck}});
  }

  // Re-embeds: in place under a new model id, and to 768 dimensions.
  if (reembed_n > 0) {
    const std::vector<Row> rows = maint_bench::make_rows(reembed_n, now);
    const fs::path rows_file = scratch("rows") / "rows.bin";
    if (!maint_bench::write_rows(rows_file.string(), rows)) bench::die("cannot write the rows file");
    const fs::path peer_filled = sqlite_template("filled-peer", rows, 384);
    for (const bool encrypted : {false, true}) {
      const fs::path ours_filled = ours_template("filled-ours", rows, 384, encrypted);
      for (const uint16_t to : {uint16_t{384}, uint16_t{768}}) {
        auto ours = ours_run(ours_filled, 384, [&](Ours& o) {
          std::shared_ptr<Embedder> target;
          if (to == 384) {
            target = std::make_shared<Renamed>();
          } else {
            target = std::make_shared<MockEmbedder>(to, EmbeddingMetric::Cosine);
          }
          bench::must(reembed_region(*o.engine, "r", target));
        });
        std::function<Outcome()> peer;
        if (encrypted) {
          peer = [&] {
            return in_program({cipher_peer, std::to_string(reembed_n), "384", std::to_string(to), std::to_string(now),
                               scratch("peer").string()});
          };
        } else {
          peer = sqlite_run(peer_filled, [&](sqlite3* db) { maint_bench::reembed(db, 384, to); });
        }
        Outcome lance = python_peer("lancedb-reembed", rows_file, reembed_n,
                                    {"384", std::to_string(to), encrypted ? "1" : "0"});
        report_repeated(std::string("re-embed 384 -> ") + std::to_string(to) + (encrypted ? " encrypted" : " plaintext"),
                        repeat, ours, encrypted ? "sqlcipher" : "sqlite", peer, {{"lancedb", lance}});
      }
    }
  }
  fs::remove_all(base);
  return 0;
}

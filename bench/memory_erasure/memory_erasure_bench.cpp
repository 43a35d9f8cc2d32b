// Atoms forgotten per second at 1, 100 and 10,000 ids per call in an
// encrypted region (dim 384, two edges per atom): per-atom keys erased, read
// back and flushed, then rows and edges deleted, every commit synced; beside
// SQLCipher (synchronous=FULL, secure_delete=ON) deleting the same rows and
// edges in one transaction per call, which erases nothing cryptographically,
// and beside LanceDB and Chroma deleting by id (vector_store_peers.py, run
// with $PYTHON or python3; reported, no target).
// Each system runs in a child process of its own; peak RSS is reported.
//
//   memory_erasure_bench [--atoms 10000] [--repeat 1] [--dir DIR] [--key-lists off]
//   (the 10,000-id calls need at least 20,000 atoms; with key lists off our
//   id lists are answered by table scans, for comparison; --repeat R runs
//   ours and SQLCipher alternately R times and prints the median rates and
//   ratios, each run's ratio too)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#ifdef DZ_HAVE_SQLCIPHER
#include <sqlcipher/sqlite3.h>
#endif

#include "bench_common.hpp"
#include "core/builder.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/embed/mock_embedder.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/sealed/forget.hpp"
#include "sql/access/access_path.hpp"

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::must;
using bench::seconds_since;

constexpr uint16_t kDim = 384;
const size_t kPerCall[] = {1, 100, 10000};

struct Options {
  size_t atoms = 10000;
  int repeat = 1;
  fs::path dir;
  bool key_lists = true;
};

// How many calls of each size, and which ids: the calls of one size take
// consecutive ids after those of the smaller sizes.
struct Plan {
  size_t calls_of(size_t per_call, size_t atoms) const {
    if (per_call == 1) return 20;
    if (per_call == 100) return 5;
    return atoms >= 20000 ? 1 : 0;
  }
};

std::vector<float> vector_of(std::mt19937& rng) {
  std::normal_distribution<float> n;
  std::vector<float> v(kDim);
  for (float& x : v) x = n(rng);
  return v;
}

// Atoms forgotten per second for each call size, ours.
std::vector<double> run_ours(const Options& o) {
  using namespace dz;
  sql::set_pk_list_lookups(o.key_lists);
  core::DatabaseBuilder b((o.dir / "ours.db").string());
  b.argon2_profile(storage::Argon2Profile::Iot);
  const std::string pass = "bench";
  b.passphrase(std::span(reinterpret_cast<const uint8_t*>(pass.data()), pass.size()));
  b.region_keys(true);
  b.sync_mode(txn::SyncMode::Full);
  auto db = must(std::move(b).create());
  auto engine = must(mem::MemoryEngine::open(db));
  must(engine->create_encrypted_region("e", std::make_shared<mem::MockEmbedder>(kDim, mem::EmbeddingMetric::Cosine)));
  std::mt19937 rng(7);
  std::vector<int64_t> ids;
  for (size_t at = 0; at < o.atoms; at += 1000) {
    std::vector<mem::AtomInput> batch;
    for (size_t i = at; i < std::min(o.atoms, at + 1000); ++i) {
      mem::AtomInput a;
      a.kind = "fact";
      a.text = "atom number " + std::to_string(i) + " with a sentence of ordinary length for its text";
      a.embedding = vector_of(rng);
      batch.push_back(std::move(a));
    }
    for (int64_t id : must(mem::remember_batch(*engine, "e", batch))) ids.push_back(id);
  }
  {
    auto conn = must(sql::Connection::open(db));
    must(conn->execute("BEGIN"));
    for (size_t i = 0; i < ids.size(); ++i) {
      for (size_t step : {1, 2}) {
        const sql::Value p[] = {sql::Value::integer(ids[i]), sql::Value::integer(ids[(i + step) % ids.size()]),
                                sql::Value::text(step == 1 ? "causes" : "refines")};
        must(conn->execute_params("INSERT INTO memory_edges (src_id, dst_id, kind) VALUES ($1, $2, $3)", p));
      }
    }
    must(conn->execute("COMMIT"));
  }
  std::vector<double> rates;
  size_t next = 0;
  for (size_t per_call : kPerCall) {
    const size_t calls = Plan().calls_of(per_call, o.atoms);
    if (calls == 0 || next + calls * per_call > ids.size()) {
      rates.push_back(0);
      continue;
    }
    const auto start = Clock::now();
    for (size_t c = 0; c < calls; ++c) {
      std::span<const int64_t> call(ids.data() + next, per_call);
      next += per_call;
      auto receipt = must(mem::forget(*engine, "e", call, false));
      if (receipt.erased_count != per_call) bench::die("forget erased fewer keys than asked");
    }
    rates.push_back(double(calls * per_call) / seconds_since(start));
  }
  return rates;
}

#ifdef DZ_HAVE_SQLCIPHER
void sq(sqlite3* db, const std::string& sql) {
  char* err = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) bench::die(err ? err : "sqlite error");
}

std::vector<double> run_sqlcipher(const Options& o) {
  sqlite3* db = nullptr;
  if (sqlite3_open((o.dir / "sqlcipher.db").c_str(), &db) != SQLITE_OK) bench::die("sqlite3_open");
  sq(db, "PRAGMA key = \"x'2DD29CA851E7B56E4697B0E1F08507293D761A05CE4D1B628663F411A8086D99'\"");
  sq(db, "PRAGMA synchronous = FULL");
  sq(db, "PRAGMA secure_delete = ON");
  sq(db, "CREATE TABLE atoms (id INTEGER PRIMARY KEY, region_id INTEGER, kind TEXT, sealed BLOB)");
  sq(db, "CREATE TABLE edges (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))");
  sq(db, "CREATE INDEX edges_dst ON edges (dst)");
  std::mt19937 rng(7);
  sq(db, "BEGIN");
  sqlite3_stmt* put = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO atoms VALUES (?1, 1, 'fact', ?2)", -1, &put, nullptr);
  for (size_t i = 1; i <= o.atoms; ++i) {
    std::vector<float> v = vector_of(rng);
    std::vector<uint8_t> blob(v.size() * 4 + 128, 0x5a);
    std::memcpy(blob.data(), v.data(), v.size() * 4);
    sqlite3_bind_int64(put, 1, static_cast<int64_t>(i));
    sqlite3_bind_blob(put, 2, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    if (sqlite3_step(put) != SQLITE_DONE) bench::die("insert");
    sqlite3_reset(put);
  }
  sqlite3_finalize(put);
  sqlite3_prepare_v2(db, "INSERT INTO edges VALUES (?1, ?2, ?3)", -1, &put, nullptr);
  for (size_t i = 1; i <= o.atoms; ++i) {
    for (size_t step : {1, 2}) {
      sqlite3_bind_int64(put, 1, static_cast<int64_t>(i));
      sqlite3_bind_int64(put, 2, static_cast<int64_t>((i - 1 + step) % o.atoms + 1));
      sqlite3_bind_text(put, 3, step == 1 ? "causes" : "refines", -1, SQLITE_STATIC);
      if (sqlite3_step(put) != SQLITE_DONE) bench::die("edge");
      sqlite3_reset(put);
    }
  }
  sqlite3_finalize(put);
  sq(db, "COMMIT");
  std::vector<double> rates;
  size_t next = 1;
  for (size_t per_call : kPerCall) {
    const size_t calls = Plan().calls_of(per_call, o.atoms);
    if (calls == 0 || next - 1 + calls * per_call > o.atoms) {
      rates.push_back(0);
      continue;
    }
    const auto start = Clock::now();
    for (size_t c = 0; c < calls; ++c) {
      std::string list;
      for (size_t i = 0; i < per_call; ++i) list += (i ? "," : "") + std::to_string(next++);
      sq(db, "BEGIN");
      sq(db, "DELETE FROM edges WHERE src IN (" + list + ") OR dst IN (" + list + ")");
      sq(db, "DELETE FROM atoms WHERE id IN (" + list + ")");
      sq(db, "COMMIT");
    }
    rates.push_back(double(calls * per_call) / seconds_since(start));
  }
  sqlite3_close(db);
  return rates;
}
#endif

struct PeerFigures {
  std::vector<double> rates = std::vector<double>(std::size(kPerCall), 0.0);
  long peak_kib = 0;
};

// The vector stores' figures, from the script's "store per_call rate" and
// "store rss kib" lines; a store missing from the output has none.
std::map<std::string, PeerFigures> run_vector_store_peers(const Options& o) {
  std::map<std::string, PeerFigures> out;
  const char* python = std::getenv("PYTHON");
  const std::string cmd = std::string(python != nullptr ? python : "python3") + " " DZ_PEERS_SCRIPT " --atoms " +
                          std::to_string(o.atoms) + " --dir " + (o.dir / "peers").string();
  FILE* pipe = ::popen(cmd.c_str(), "r");
  if (pipe == nullptr) return out;
  char line[256];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    std::istringstream in(line);
    std::string store, what;
    double figure = 0;
    if (!(in >> store >> what >> figure)) continue;
    PeerFigures& f = out[store];
    if (what == "rss") {
      f.peak_kib = static_cast<long>(figure);
      continue;
    }
    for (size_t i = 0; i < std::size(kPerCall); ++i) {
      if (what == std::to_string(kPerCall[i])) f.rates[i] = figure;
    }
  }
  ::pclose(pipe);
  return out;
}

// Runs `body` in a child; its rates come back through a pipe.
std::vector<double> in_child(const std::function<std::vector<double>()>& body, long* peak_kib) {
  int fds[2];
  if (::pipe(fds) != 0) bench::die("pipe");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    std::vector<double> rates = body();
    if (::write(fds[1], rates.data(), rates.size() * sizeof(double)) < 0) ::_exit(1);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::vector<double> rates(std::size(kPerCall), 0.0);
  if (::read(fds[0], rates.data(), rates.size() * sizeof(double)) < 0) bench::die("read");
  ::close(fds[0]);
  int status = 0;
  struct rusage usage {};
  ::wait4(pid, &status, 0, &usage);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) bench::die("child failed");
  *peak_kib = usage.ru_maxrss;
  return rates;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--atoms") o.atoms = std::stoul(argv[i + 1]);
    else if (flag == "--repeat") o.repeat = std::max(1, std::stoi(argv[i + 1]));
    else if (flag == "--dir") o.dir = argv[i + 1];
    else if (flag == "--key-lists") o.key_lists = std::string(argv[i + 1]) != "off";
    else bench::die("unknown flag " + flag);
  }
  const bool own_dir = o.dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::temp_directory_path() / "dz-erasure-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) bench::die("mkdtemp");
    o.dir = tmpl;
  }
  std::printf("memory_erasure: %zu atoms, dim %u, 2 edges each; atoms forgotten per second%s\n", o.atoms, kDim,
              o.key_lists ? "" : " (ours with key lists off)");
  long ours_rss = 0, peer_rss = 0;
  // Each run works in a directory of its own; runs of ours and of the peer
  // alternate, and the rates are the medians of the runs.
  std::vector<std::vector<double>> ours_runs, peer_runs;
  const fs::path root = o.dir;
  for (int r = 0; r < o.repeat; ++r) {
    o.dir = root / ("run" + std::to_string(r));
    fs::create_directories(o.dir);
    long rss = 0;
    ours_runs.push_back(in_child([&] { return run_ours(o); }, &rss));
    ours_rss = std::max(ours_rss, rss);
#ifdef DZ_HAVE_SQLCIPHER
    peer_runs.push_back(in_child([&] { return run_sqlcipher(o); }, &rss));
    peer_rss = std::max(peer_rss, rss);
#else
    peer_runs.push_back(std::vector<double>(std::size(kPerCall), 0.0));
#endif
    fs::remove_all(o.dir);
  }
  o.dir = root;
  auto median_at = [](const std::vector<std::vector<double>>& runs, size_t i) {
    std::vector<double> v;
    for (const auto& run : runs) v.push_back(run[i]);
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  };
  std::vector<double> ours(std::size(kPerCall)), peer(std::size(kPerCall));
  for (size_t i = 0; i < std::size(kPerCall); ++i) {
    ours[i] = median_at(ours_runs, i);
    peer[i] = median_at(peer_runs, i);
  }
  const std::map<std::string, PeerFigures> stores = run_vector_store_peers(o);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  std::printf("%-10s %12s %12s %7s", "per call", "ours", "sqlcipher", "ratio");
  for (const auto& [name, f] : stores) std::printf(" %12s %7s", name.c_str(), "ratio");
  std::printf("\n");
  for (size_t i = 0; i < std::size(kPerCall); ++i) {
    if (ours[i] == 0) continue;
    std::printf("%-10zu %12.1f %12.1f %7.2f", kPerCall[i], ours[i], peer[i], ratio(ours[i], peer[i]));
    for (const auto& [name, f] : stores) std::printf(" %12.1f %7.2f", f.rates[i], ratio(ours[i], f.rates[i]));
    std::printf("\n");
  }
  if (o.repeat > 1) {
    for (size_t i = 0; i < std::size(kPerCall); ++i) {
      if (ours[i] == 0) continue;
      std::vector<double> ratios;
      std::printf("%-10zu runs (ours/sqlcipher rate ratio):", kPerCall[i]);
      for (size_t r = 0; r < ours_runs.size(); ++r) {
        ratios.push_back(peer_runs[r][i] > 0 ? ours_runs[r][i] / peer_runs[r][i] : 0.0);
        std::printf(" %.2f", ratios.back());
      }
      std::sort(ratios.begin(), ratios.end());
      std::printf("; median %.2f\n", ratios.size() % 2 ? ratios[ratios.size() / 2]
                                                      : (ratios[ratios.size() / 2 - 1] + ratios[ratios.size() / 2]) / 2);
    }
  }
  std::printf("peak RSS KiB: ours %ld, sqlcipher %ld", ours_rss, peer_rss);
  for (const auto& [name, f] : stores) std::printf(", %s %ld", name.c_str(), f.peak_kib);
  std::printf("\n");
  if (stores.empty()) std::printf("lancedb and chromadb: not installed for %s\n", DZ_PEERS_SCRIPT);
  if (own_dir) fs::remove_all(o.dir);
  return 0;
}

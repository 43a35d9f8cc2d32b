// Replication over loopback, side by side with rsync (a daemon on
// 127.0.0.1, --no-whole-file, syncing the database and key files) and a
// plain TCP copy of the database file (the floor). Scenarios: (a) N rows
// pushed to an empty peer, (b) again after 1% of the rows changed in one id
// range, (c) after 1% changed at random, (d) 10 tables of N/10 rows to an
// empty peer; then the latency of a session that only exchanges table
// lists. Rows are table entries shaped like (id INTEGER PRIMARY KEY, v
// INTEGER): an 8-byte big-endian id key and an 8-byte value.
//
// Each side of a session runs in its own freshly started process, so its
// peak RSS and CPU time are its own; the initiator's clock starts once both
// sides have opened their databases. Each side also reports the processor
// time and page faults of its session alone: opening a database (its key
// derivation's work area) takes most of a side's faults. A proxy in this process counts wire
// bytes and round trips; rsync's bytes take no such detour, so each push
// also runs once straight to the responder, into a copy of the target as
// it stood, and that session's time is the one compared with rsync's (the
// proxied time is printed beside it). `--prepare 1 --dir D` only writes the databases of
// (a) and (d) into D, for a profiler to run one side at a time (`--responder DB -`
// with a listener on fd 100 and a ready pipe on fd 101; `--initiator DB
// ADDRESS` with the ready pipe on fd 100 and a result pipe on fd 101).
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/le.hpp"
#include "core/builder.hpp"
#include "core/in_memory.hpp"
#include "sync/session/session.hpp"

namespace fs = std::filesystem;
using namespace dz;
using namespace dz::sync;
using Clock = std::chrono::steady_clock;

namespace {

std::span<const uint8_t> span_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

core::DatabaseBuilder builder(const fs::path& p) {
  core::DatabaseBuilder b(p.string());
  b.argon2_profile(storage::Argon2Profile::Iot).passphrase(span_of("bench"));
  return b;
}

// The rsync daemon, stopped on every way out.
pid_t g_rsync_daemon = -1;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "sync_bench: %s\n", what.c_str());
  if (g_rsync_daemon > 0) ::kill(g_rsync_daemon, SIGTERM);
  std::exit(1);
}

std::shared_ptr<core::DatabaseHandle> open_or_die(const fs::path& p, bool create) {
  auto h = create ? builder(p).create() : builder(p).open();
  if (!h) die("open " + p.string() + ": " + h.error().display());
  return *h;
}

std::array<uint8_t, 8> id_key(uint64_t id) {
  std::array<uint8_t, 8> k;
  store_be64(k.data(), id);
  return k;
}

// Writes rows [from, to) of `table` with values drawn from `rng`.
void fill(core::DatabaseHandle& db, const std::string& table, const std::vector<uint64_t>& ids, std::mt19937_64& rng) {
  for (size_t at = 0; at < ids.size(); at += 100000) {
    auto w = db.begin_write();
    if (!w) die(w.error().display());
    if (auto c = w->create_table(table); !c && !c.error().is(storage::StorageError::Kind::TableAlreadyExists))
      die(c.error().display());
    for (size_t i = at; i < std::min(ids.size(), at + 100000); ++i) {
      std::array<uint8_t, 8> v;
      store_u64(v.data(), rng());
      if (auto r = w->table_insert(table, id_key(ids[i]), v); !r) die(r.error().display());
    }
    if (auto c = std::move(*w).commit(); !c) die(c.error().display());
  }
}

std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> v;
  for (uint64_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// Processor time and page faults of one process.
struct SideWork {
  double cpu = 0;
  double faults = 0;
};

SideWork work_so_far() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), static_cast<double>(ru.ru_minflt + ru.ru_majflt)};
}

SideWork work_since(const SideWork& start) {
  const SideWork now = work_so_far();
  return {now.cpu - start.cpu, now.faults - start.faults};
}

struct Figures {
  double seconds = 0;  // through the counting proxy
  double direct_seconds = 0;  // the same session straight to the responder
  uint64_t wire_bytes = 0;
  uint64_t round_trips = 0;
  uint64_t pages_compared = 0;
  long initiator_rss_kb = 0;
  long responder_rss_kb = 0;
  // User and system time of each side's process, opening included: on a
  // loaded machine the work done, where the time taken is not.
  double initiator_cpu = 0;
  double responder_cpu = 0;
  // Page faults of each side's process, opening included: fresh memory
  // faulted in costs a session about as much as the work it holds.
  long initiator_faults = 0;
  long responder_faults = 0;
  // The same of the session alone, each side's database open already.
  SideWork initiator_session;
  SideWork responder_session;
  uint64_t entries = 0;
};

// Counts bytes both ways and the responder's messages (handshake frame,
// then u32 lengths each followed by frames).
class CountingProxy {
 public:
  explicit CountingProxy(std::string target) {
    listener_ = std::move(*listen_on_port(0));
    const std::string local = *local_address_text(listener_.get());
    address_ = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
    thread_ = std::thread([this, target] { run(target); });
  }
  void join() { thread_.join(); }
  const std::string& address() const { return address_; }
  uint64_t bytes = 0;
  uint64_t responder_messages = 0;

 private:
  void count_responder(const uint8_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
      hdr_[got_++] = p[i];
      if (state_ == 0 && got_ == 2) {
        skip_ = load_u16(hdr_);
        state_ = skip_ ? 1 : 2;
        got_ = 0;
      } else if (state_ == 1) {
        got_ = 0;
        if (--skip_ == 0) state_ = 2;
      } else if (state_ == 2 && got_ == 4) {
        left_ = load_u32(hdr_);
        ++responder_messages;
        state_ = 3;
        got_ = 0;
      } else if (state_ == 3 && got_ == 2) {
        skip_ = load_u16(hdr_);
        left_ -= skip_ - 16;
        state_ = 4;
        got_ = 0;
      } else if (state_ == 4) {
        got_ = 0;
        if (--skip_ == 0) state_ = left_ == 0 ? 2 : 3;
      }
    }
  }
  void run(const std::string& target) {
    auto in = accept_one(listener_.get());
    auto out = connect_with_timeout(*parse_socket_address(target));
    if (!in || !out) return;
    // Without TCP_NODELAY the relay would add delayed-ACK stalls the two
    // sides never see on a direct connection.
    if (!configure_socket(in->fd.get()) || !configure_socket(out->get())) return;
    pollfd fds[2] = {{in->fd.get(), POLLIN, 0}, {out->get(), POLLIN, 0}};
    std::vector<uint8_t> buf(1 << 20);
    for (;;) {
      if (::poll(fds, 2, 60000) <= 0) return;
      for (int side = 0; side < 2; ++side) {
        if (fds[side].revents == 0) continue;
        const ssize_t n = ::recv(fds[side].fd, buf.data(), buf.size(), 0);
        if (n <= 0) return;
        bytes += static_cast<uint64_t>(n);
        if (side == 1) count_responder(buf.data(), static_cast<size_t>(n));
        if (!write_all(fds[1 - side].fd, buf.data(), static_cast<size_t>(n))) return;
      }
    }
  }

  UniqueFd listener_;
  std::string address_;
  std::thread thread_;
  uint8_t hdr_[4] = {};
  size_t got_ = 0;
  int state_ = 0;
  size_t skip_ = 0;
  uint64_t left_ = 0;
};

const SyncKey kKey(std::span<const uint8_t, 32>(std::array<uint8_t, 32>{7}.data(), 32));

// Waits for a session side; answers its peak RSS and sets its CPU seconds
// and page faults.
long wait_rss(pid_t pid, double& cpu, long& faults) {
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("a session side failed");
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  cpu = seconds(ru.ru_utime) + seconds(ru.ru_stime);
  faults = ru.ru_minflt + ru.ru_majflt;
  return ru.ru_maxrss;
}

// The fds a session side finds open when it starts.
constexpr int kSideFdA = 100;
constexpr int kSideFdB = 101;
// Where a side writes the SideWork of its session once it is over.
constexpr int kSideFdWork = 102;

// Starts this program again as one side of a session: a fresh process, as
// rsync's sides are, rather than a fork of this one, whose large heap every
// write of the child would copy page by page. `fd_a`, `fd_b` and `fd_work`
// are handed over as kSideFdA, kSideFdB and kSideFdWork.
pid_t start_side(const char* role, const fs::path& db, const std::string& arg, int fd_a, int fd_b, int fd_work) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::dup2(fd_a, kSideFdA) < 0 || ::dup2(fd_b, kSideFdB) < 0 || ::dup2(fd_work, kSideFdWork) < 0) ::_exit(126);
    ::execl("/proc/self/exe", "sync_bench", role, db.c_str(), arg.c_str(), nullptr);
    ::_exit(127);
  }
  return pid;
}

// The responder side: opens `db`, says it is ready on kSideFdB, serves one
// session on the listener kSideFdA.
int run_responder(const fs::path& db_path) {
  auto db = open_or_die(db_path, false);
  const SideWork opened = work_so_far();
  const char ready = 1;
  (void)!::write(kSideFdB, &ready, 1);
  ::close(kSideFdB);
  auto peer = accept_one(kSideFdA);
  if (!peer) die("accept");
  auto r = serve_sync_session(*db, std::move(peer->fd), kKey);
  const SideWork work = work_since(opened);
  (void)!::write(kSideFdWork, &work, sizeof work);
  if (!r) std::fprintf(stderr, "responder: %s\n", r.error().display().c_str());
  return r ? 0 : 1;
}

// The initiator side: opens `db`, waits for the responder's ready byte on
// kSideFdA, times one session to `address` and writes its seconds, entries
// and patches to kSideFdB.
int run_initiator(const fs::path& db_path, const std::string& address) {
  auto db = open_or_die(db_path, false);
  char ready = 0;
  if (::read(kSideFdA, &ready, 1) != 1) die("responder not ready");
  const SideWork opened = work_so_far();
  const auto t0 = Clock::now();
  auto r = sync_to_peer(*db, address, kKey);
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  const SideWork work = work_since(opened);
  (void)!::write(kSideFdWork, &work, sizeof work);
  if (!r) std::fprintf(stderr, "initiator: %s\n", r.error().display().c_str());
  uint64_t entries = 0, patches = 0;
  if (r)
    for (auto& t : *r) entries += t.applied, ++patches;
  double out[3] = {s, static_cast<double>(entries), static_cast<double>(patches)};
  (void)!::write(kSideFdB, out, sizeof out);
  return r ? 0 : 1;
}

// The files of the database at `db` (the database, its keys, its audit).
std::vector<fs::path> database_files(const fs::path& db) {
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(db.parent_path()))
    if (e.path().filename().string().starts_with(db.filename().string())) files.push_back(e.path());
  return files;
}

// One session from `from` into `to`, each side in its own process; the
// initiator's clock starts once both databases are open. `proxied`: the
// initiator connects through a counting proxy, else straight to the
// responder (and the wire counts stay 0).
struct Session {
  double seconds = 0;
  uint64_t wire_bytes = 0;
  uint64_t responder_messages = 0;
  uint64_t entries = 0;
  uint64_t patches = 0;
  long initiator_rss_kb = 0;
  long responder_rss_kb = 0;
  double initiator_cpu = 0;
  double responder_cpu = 0;
  long initiator_faults = 0;
  long responder_faults = 0;
  SideWork initiator_session;
  SideWork responder_session;
};
// The SideWork a side wrote to the pipe `fd` reads from, which it closes.
SideWork read_work(int fd) {
  SideWork w;
  if (::read(fd, &w, sizeof w) != sizeof w) die("a session side wrote no figures");
  ::close(fd);
  return w;
}
Session run_session(const fs::path& from, const fs::path& to, bool proxied) {
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  const std::string address = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
  int ready[2], result[2], responder_work[2], initiator_work[2];
  if (::pipe(ready) != 0 || ::pipe(result) != 0 || ::pipe(responder_work) != 0 || ::pipe(initiator_work) != 0)
    die("pipe");
  const pid_t responder = start_side("--responder", to, "", l->get(), ready[1], responder_work[1]);
  ::close(ready[1]);
  ::close(responder_work[1]);
  l->reset();
  std::optional<CountingProxy> proxy;
  if (proxied) proxy.emplace(address);
  const pid_t initiator =
      start_side("--initiator", from, proxy ? proxy->address() : address, ready[0], result[1], initiator_work[1]);
  ::close(ready[0]);
  ::close(result[1]);
  ::close(initiator_work[1]);
  double in[3] = {};
  (void)!::read(result[0], in, sizeof in);
  ::close(result[0]);
  Session s;
  s.initiator_rss_kb = wait_rss(initiator, s.initiator_cpu, s.initiator_faults);
  s.responder_rss_kb = wait_rss(responder, s.responder_cpu, s.responder_faults);
  s.initiator_session = read_work(initiator_work[0]);
  s.responder_session = read_work(responder_work[0]);
  if (proxy) {
    proxy->join();
    s.wire_bytes = proxy->bytes;
    s.responder_messages = proxy->responder_messages;
  }
  s.seconds = in[0];
  s.entries = static_cast<uint64_t>(in[1]);
  s.patches = static_cast<uint64_t>(in[2]);
  return s;
}

// The push from `from` into `to`, made through the counting proxy into
// `to` itself and timed straight to a copy of `to` as it stood; the two
// take turns going first from one push to the next, so neither is always
// the one that finds the caches warm.
Figures push(const fs::path& from, const fs::path& to) {
  static bool direct_first = true;
  const fs::path copy = to.parent_path() / "direct_target.db";
  for (const fs::path& f : database_files(copy)) fs::remove(f);
  for (const fs::path& f : database_files(to)) {
    const fs::path c = copy.string() + f.filename().string().substr(to.filename().string().size());
    fs::copy_file(f, c);
    // On the disk before the session: its commit's sync would flush the
    // copy's bytes too.
    const int fd = ::open(c.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) die("fsync " + c.string());
    ::close(fd);
  }
  Session direct, s;
  if (direct_first) direct = run_session(from, copy, false);
  s = run_session(from, to, true);
  if (!direct_first) direct = run_session(from, copy, false);
  direct_first = !direct_first;
  for (const fs::path& f : database_files(copy)) fs::remove(f);
  if (direct.entries != s.entries || direct.patches != s.patches) die("the direct and proxied sessions differ");
  Figures f;
  f.initiator_rss_kb = s.initiator_rss_kb;
  f.responder_rss_kb = s.responder_rss_kb;
  f.initiator_cpu = s.initiator_cpu;
  f.responder_cpu = s.responder_cpu;
  f.initiator_faults = s.initiator_faults;
  f.responder_faults = s.responder_faults;
  f.initiator_session = s.initiator_session;
  f.responder_session = s.responder_session;
  f.seconds = s.seconds;
  f.direct_seconds = direct.seconds;
  f.entries = s.entries;
  f.wire_bytes = s.wire_bytes;
  f.round_trips = s.responder_messages;
  // The responder answers: the table list, one digest per page pair, one
  // acknowledgement per patch, and Done.
  f.pages_compared = s.responder_messages - 2 - s.patches;
  return f;
}

struct Rsync {
  double seconds = 0;
  uint64_t wire_bytes = 0;
  long client_rss_kb = 0;
};

class RsyncDaemon {
 public:
  explicit RsyncDaemon(const fs::path& dir) {
    module_ = dir / "rsync_dst";
    fs::create_directories(module_);
    const fs::path conf = dir / "rsyncd.conf";
    std::ofstream(conf) << "use chroot = false\nuid = " << ::getuid() << "\ngid = " << ::getgid() << "\n[m]\n path = "
                        << module_.string() << "\n read only = false\n";
    port_ = 20000 + static_cast<int>(::getpid() % 20000);
    pid_ = ::fork();
    if (pid_ == 0) {
      const std::string c = "--config=" + conf.string(), p = "--port=" + std::to_string(port_);
      ::execlp("rsync", "rsync", "--daemon", "--no-detach", "--address=127.0.0.1", c.c_str(), p.c_str(), nullptr);
      ::_exit(127);
    }
    g_rsync_daemon = pid_;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  ~RsyncDaemon() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
  }
  // Sends the files; answers time, bytes on the wire and the client's RSS.
  Rsync send(const std::vector<fs::path>& files) {
    // --ignore-times: a rewrite within the same second keeps size and
    // modification time, which rsync's quick check would take as unchanged.
    std::vector<std::string> args{"rsync", "--no-whole-file", "--ignore-times", "-a", "--stats"};
    for (auto& f : files) args.push_back(f.string());
    args.push_back("rsync://127.0.0.1:" + std::to_string(port_) + "/m/");
    int out[2];
    if (::pipe(out) != 0) die("pipe");
    const auto t0 = Clock::now();
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execvp("rsync", argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    std::string text;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    Rsync r;
    int status = 0;
    rusage ru{};
    ::wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    r.client_rss_kb = ru.ru_maxrss;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("rsync failed:\n" + text);
    auto number_after = [&](const std::string& label) -> uint64_t {
      const size_t at = text.find(label);
      if (at == std::string::npos) return 0;
      std::string digits;
      for (size_t i = at + label.size(); i < text.size() && text[i] != '\n'; ++i)
        if (std::isdigit(static_cast<unsigned char>(text[i]))) digits += text[i];
      return digits.empty() ? 0 : std::stoull(digits);
    };
    r.wire_bytes = number_after("Total bytes sent:") + number_after("Total bytes received:");
    return r;
  }

 private:
  fs::path module_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// The floor: the database file's bytes through one loopback connection.
double tcp_copy(const fs::path& file, const fs::path& target) {
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  const pid_t receiver = ::fork();
  if (receiver == 0) {
    auto peer = accept_one(l->get());
    std::ofstream out(target, std::ios::binary);
    std::vector<char> buf(1 << 20);
    for (ssize_t n; (n = ::recv(peer->fd.get(), buf.data(), buf.size(), 0)) > 0;) out.write(buf.data(), n);
    out.flush();
    ::_exit(0);
  }
  l->reset();
  const auto t0 = Clock::now();
  auto s = connect_with_timeout(*parse_socket_address("127.0.0.1:" + local.substr(local.rfind(':') + 1)));
  const int fd = ::open(file.c_str(), O_RDONLY);
  struct stat st{};
  ::fstat(fd, &st);
  off_t off = 0;
  while (off < st.st_size)
    if (::sendfile(s->get(), fd, &off, static_cast<size_t>(st.st_size - off)) <= 0) die("sendfile");
  ::close(fd);
  ::shutdown(s->get(), SHUT_WR);
  ::waitpid(receiver, nullptr, 0);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void print_row(const char* label, const Figures& f, const Rsync& r, double floor) {
  std::printf("%-26s ours %8.3f s (proxied %8.3f s) %12llu B %7llu rt %7llu pages  rss %6ld/%6ld MB  cpu %5.2f/%5.2f s  faults %6ld/%6ld (session: cpu %5.3f/%5.3f s faults %6.0f/%6.0f) | rsync %8.3f s %12llu B rss %5ld MB | "
              "time rsync/ours %5.2f (proxied %5.2f), bytes rsync/ours %7.2f | tcp copy %6.3f s\n",
              label, f.direct_seconds, f.seconds, static_cast<unsigned long long>(f.wire_bytes),
              static_cast<unsigned long long>(f.round_trips), static_cast<unsigned long long>(f.pages_compared),
              f.initiator_rss_kb / 1024, f.responder_rss_kb / 1024, f.initiator_cpu, f.responder_cpu,
              f.initiator_faults, f.responder_faults, f.initiator_session.cpu, f.responder_session.cpu,
              f.initiator_session.faults, f.responder_session.faults, r.seconds,
              static_cast<unsigned long long>(r.wire_bytes), r.client_rss_kb / 1024, r.seconds / f.direct_seconds,
              r.seconds / f.seconds,
              static_cast<double>(r.wire_bytes) / static_cast<double>(std::max<uint64_t>(f.wire_bytes, 1)), floor);
  std::fflush(stdout);
}

fs::path key_file(const fs::path& db) { return db.string() + ".vantrel-keys"; }

void session_latency(int sessions) {
  auto a = core::create_in_memory(builder(""));
  auto b = core::create_in_memory(builder(""));
  if (!a || !b) die("in-memory databases");
  for (auto* db : {&*a, &*b}) {
    std::mt19937_64 rng(1);
    fill(**db, "t", range(0, 1000), rng);
  }
  auto l = listen_on_port(0);
  const std::string local = *local_address_text(l->get());
  std::thread responder([&] {
    for (int i = 0; i < sessions; ++i) {
      auto peer = accept_one(l->get());
      if (!peer || !serve_sync_session(**b, std::move(peer->fd), kKey)) die("latency responder");
    }
  });
  std::vector<double> us;
  const std::string address = "127.0.0.1:" + local.substr(local.rfind(':') + 1);
  for (int i = 0; i < sessions; ++i) {
    const auto t0 = Clock::now();
    auto r = sync_to_peer(**a, address, kKey);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!r || !r->empty()) die("latency session");
  }
  responder.join();
  std::sort(us.begin(), us.end());
  std::printf("handshake + table list + Done, %d sessions: p50 %.0f us, p99 %.0f us\n", sessions, us[us.size() / 2],
              us[us.size() * 99 / 100]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--responder") return run_responder(argv[2]);
  if (argc == 4 && std::string(argv[1]) == "--initiator") return run_initiator(argv[2], argv[3]);
  uint64_t rows = 1000000;
  int sessions = 1000;
  fs::path dir;
  bool prepare_only = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--rows") rows = std::stoull(argv[i + 1]);
    else if (a == "--sessions") sessions = std::stoi(argv[i + 1]);
    else if (a == "--dir") dir = argv[i + 1];
    else if (a == "--prepare") prepare_only = std::string(argv[i + 1]) == "1";
  }
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const bool own_dir = dir.empty();
  if (own_dir) {
    std::string tmpl = (fs::path(std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp") / "dz-sync-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) die("mkdtemp");
    dir = tmpl;
  }
  std::printf("rows %llu; times are one session each (the sender's session, opening excluded)\n",
              static_cast<unsigned long long>(rows));
  std::mt19937_64 rng(42);
  const fs::path a = dir / "a.db", b = dir / "b.db";
  {
    auto da = open_or_die(a, true);
    fill(*da, "t", range(0, rows), rng);
    open_or_die(b, true);
  }
  const fs::path a2 = dir / "a2.db", b2 = dir / "b2.db";
  auto prepare_tables = [&] {
    auto da = open_or_die(a2, true);
    for (int t = 0; t < 10; ++t) fill(*da, "t" + std::to_string(t), range(0, rows / 10), rng);
    open_or_die(b2, true);
  };
  // `--prepare` leaves the databases of (a) and (d) in `--dir` for a
  // profiler to run the two sides on (`--responder DB -` and `--initiator
  // DB ADDRESS`).
  if (prepare_only) {
    prepare_tables();
    return 0;
  }
  RsyncDaemon rsync(dir);
  const std::vector<fs::path> files{a, key_file(a)};

  Figures fa = push(a, b);
  Rsync ra = rsync.send(files);
  print_row("(a) to an empty peer", fa, ra, tcp_copy(a, dir / "copy.db"));

  {
    auto da = open_or_die(a, false);
    const uint64_t n = rows / 100, start = rows / 2;
    fill(*da, "t", range(start, start + n), rng);
  }
  Figures fb = push(a, b);
  Rsync rb = rsync.send(files);
  print_row("(b) 1% changed, one range", fb, rb, tcp_copy(a, dir / "copy.db"));

  {
    auto da = open_or_die(a, false);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < rows / 100; ++i) ids.push_back(rng() % rows);
    std::sort(ids.begin(), ids.end());
    ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
    fill(*da, "t", ids, rng);
  }
  Figures fc = push(a, b);
  Rsync rc = rsync.send(files);
  print_row("(c) 1% changed at random", fc, rc, tcp_copy(a, dir / "copy.db"));

  prepare_tables();
  Figures fd = push(a2, b2);
  Rsync rd = rsync.send({a2, key_file(a2)});
  print_row("(d) 10 tables to an empty peer", fd, rd, tcp_copy(a2, dir / "copy2.db"));

  std::printf("targets (ratios above 1: we are ahead; our sessions straight to the responder, as rsync's): (a) time "
              "rsync/ours >= 1 -> %.2f (proxied %.2f); (b) time rsync/ours > 1 -> %.2f and bytes rsync/ours >= 10 -> "
              "%.2f; (c) time rsync/ours >= 1 -> %.2f (proxied %.2f)\n",
              ra.seconds / fa.direct_seconds, ra.seconds / fa.seconds, rb.seconds / fb.direct_seconds,
              static_cast<double>(rb.wire_bytes) / static_cast<double>(fb.wire_bytes), rc.seconds / fc.direct_seconds,
              rc.seconds / fc.seconds);
  session_latency(sessions);
  if (own_dir) fs::remove_all(dir);
  return 0;
}

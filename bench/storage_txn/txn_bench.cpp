// Transaction engine benchmark, one run: our engine (mapped file, 8-byte
// big-endian keys) against SQLite and SQLCipher (WAL, 8 KiB pages, the same
// cache in bytes) on the same filesystem. For 100- and 1,000-byte values:
// bulk ascending insert in one transaction, random insert 10,000 rows per
// transaction, point lookups warm (the cache holds the file) and cold (fresh
// open, 256-page cache, file in the OS cache), a full scan in MB/s of value
// bytes, and the latency of 1,000 one-row transactions per sync mode
// (full/normal/off against synchronous FULL/NORMAL/OFF). Commit medians are
// also given as multiples of the disk's flush floor: the median time to
// write 8 KiB and fdatasync it, in the same directory, sampled right before
// and right after each engine's commits (a shared disk's floor drifts
// within minutes). Beside it, the flush of a one-row commit's own writes in
// our file layout (five frames at scattered page ids, the header byte and a
// commit slot, one fdatasync): a disk that charges per discontiguous range
// shows there what a commit cannot go below. Likewise the time to seal a
// one-row commit's five frames on one thread (checksum, AES-256-CTR,
// HMAC-SHA256), which a sync-off commit cannot go below. Prints figures and
// ratios; it checks nothing.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_common.hpp"
#include "dz_engine.hpp"
#include "engine.hpp"
#include "sqlite_engine.hpp"
#include "storage/crypto/page_cipher.hpp"
#include "storage/page/page.hpp"

namespace bench {

void fatal(const std::string& what) {
  std::fprintf(stderr, "txn_bench: %s\n", what.c_str());
  std::exit(1);
}

namespace {


constexpr size_t kColdCachePages = 256;
constexpr uint64_t kRandomBatch = 10000;
constexpr Sync kModes[] = {Sync::Full, Sync::Normal, Sync::Off};
constexpr const char* kModeNames[] = {"full", "normal", "off"};

struct Options {
  uint64_t rows = 1000000;
  uint64_t lookups = 100000;
  uint64_t commits = 1000;
  std::vector<size_t> sizes = {100, 1000};
  std::string dir;
  std::string sqlite_lib = "libsqlite3.so.0";
  std::string sqlcipher_lib = "libsqlcipher.so.0";
  std::vector<std::string> engines = {"ours", "SQLite", "SQLCipher"};
};

std::vector<std::string> split_commas(const std::string& v) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= v.size();) {
    size_t comma = std::min(v.find(',', start), v.size());
    out.push_back(v.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "usage: txn_bench [--rows N] [--lookups N] [--commits N] [--sizes 100,1000]\n"
               "                 [--engines ours,SQLite,SQLCipher] [--dir DIR]\n"
               "                 [--sqlite-lib SO] [--sqlcipher-lib SO]\n");
  std::exit(2);
}

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (i + 1 >= argc) usage();
    std::string v = argv[++i];
    auto number = [&] {
      char* end = nullptr;
      unsigned long long n = std::strtoull(v.c_str(), &end, 10);
      if (end == v.c_str() || *end != '\0' || n == 0) usage();
      return static_cast<uint64_t>(n);
    };
    if (a == "--rows") o.rows = number();
    else if (a == "--lookups") o.lookups = number();
    else if (a == "--commits") o.commits = number();
    else if (a == "--dir") o.dir = v;
    else if (a == "--sqlite-lib") o.sqlite_lib = v;
    else if (a == "--sqlcipher-lib") o.sqlcipher_lib = v;
    else if (a == "--engines") o.engines = split_commas(v);
    else if (a == "--sizes") {
      o.sizes.clear();
      for (const std::string& part : split_commas(v)) {
        size_t n = std::strtoull(part.c_str(), nullptr, 10);
        if (n == 0) usage();
        o.sizes.push_back(n);
      }
    } else {
      usage();
    }
  }
  return o;
}

// Values are windows of one random pool, so no engine can compress them and
// generating them costs nothing inside the timed loops.
class Values {
 public:
  explicit Values(size_t size) : size_(size), pool_((1u << 20) + size) {
    std::mt19937_64 rng(0x5EEDu + size);
    for (auto& b : pool_) b = static_cast<uint8_t>(rng());
  }
  std::span<const uint8_t> of(uint64_t key) const {
    return {pool_.data() + (key * 4099) % (1u << 20), size_};
  }

 private:
  size_t size_;
  std::vector<uint8_t> pool_;
};

struct Figures {
  double bulk_rows_s = 0;
  double random_rows_s = 0;
  double warm_lookups_s = 0;
  double cold_lookups_s = 0;
  double scan_mb_s = 0;
  double median_us[3] = {};
  double p99_us[3] = {};
  double floor_us = 0;  // the flush floor around this engine's commits
  double scattered_floor_us = 0;  // five scattered frames, header and slot, one flush
  double file_mb = 0;
};

struct Contender {
  std::string name;
  std::function<std::unique_ptr<Engine>(const OpenSpec&)> open;
};

// The database file and any side file left once the engine has closed.
uint64_t bytes_on_disk(const std::string& path) {
  uint64_t total = 0;
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    auto n = std::filesystem::file_size(path + suffix, ec);
    if (!ec) total += n;
  }
  return total;
}

void remove_files(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    std::error_code ec;
    std::filesystem::remove(path + suffix, ec);
  }
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// Times of writing 8 KiB at the start of a small file and flushing its
// data: what one durable commit cannot go below on this disk.
void sample_flush_floor(const std::string& dir, std::vector<double>& us) {
  const std::string path = dir + "/flush-floor";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fatal("cannot create " + path);
  std::vector<uint8_t> block(8192, 0xA5);
  for (int i = 0; i < 100; ++i) {
    block[0] = static_cast<uint8_t>(i);
    auto start = Clock::now();
    if (::pwrite(fd, block.data(), block.size(), 0) != static_cast<ssize_t>(block.size()) ||
        ::fdatasync(fd) != 0) {
      fatal("flush floor: write or fdatasync failed");
    }
    us.push_back(seconds_since(start) * 1e6);
  }
  ::close(fd);
  std::filesystem::remove(path);
}

// Times of one commit's writes in our layout without the engine: the
// header byte, five frames at random page ids of a 64 MiB file, a 240-byte
// slot, then fdatasync.
void sample_scattered_flush(const std::string& dir, std::vector<double>& us) {
  const std::string path = dir + "/flush-scattered";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) fatal("cannot create " + path);
  constexpr size_t kFrame = 8208;
  constexpr uint64_t kFrames = 8000;
  std::vector<uint8_t> chunk(1 << 20, 0);
  for (uint64_t at = 0; at < 512 + kFrame * kFrames; at += chunk.size()) {
    if (::pwrite(fd, chunk.data(), chunk.size(), static_cast<off_t>(at)) != static_cast<ssize_t>(chunk.size())) {
      fatal("scattered flush: cannot fill the file");
    }
  }
  if (::fdatasync(fd) != 0) fatal("scattered flush: fdatasync failed");
  std::mt19937_64 rng(0x5CA77E4);
  std::vector<uint8_t> frame(kFrame, 0x3C);
  for (int i = 0; i < 100; ++i) {
    frame[0] = static_cast<uint8_t>(i);
    uint8_t marker = 2;
    auto start = Clock::now();
    bool ok = ::pwrite(fd, &marker, 1, 20) == 1;
    for (int k = 0; ok && k < 5; ++k) {
      off_t at = static_cast<off_t>(512 + kFrame * (rng() % kFrames));
      ok = ::pwrite(fd, frame.data(), kFrame, at) == static_cast<ssize_t>(kFrame);
    }
    ok = ok && ::pwrite(fd, frame.data(), 240, 32) == 240 && ::fdatasync(fd) == 0;
    if (!ok) fatal("scattered flush: write or fdatasync failed");
    us.push_back(seconds_since(start) * 1e6);
  }
  ::close(fd);
  std::filesystem::remove(path);
}

// Median time to seal five frames as a one-row commit does: each page's
// checksum, then its encryption and tag, on the committing thread.
double seal_five_frames_us() {
  using namespace dz::storage;
  const Key32 data_key = random_key32();
  const PageMacState mac = hmac_sha256_begin_with_u32(random_key32(), 1);
  std::mt19937_64 rng(0x5EA1);
  std::vector<Page> pages(5);
  for (Page& p : pages) {
    for (auto& b : p.body) b = static_cast<uint8_t>(rng());
  }
  std::array<uint8_t, kFrameSize> frame;
  std::vector<double> us;
  for (int i = 0; i < 2000; ++i) {
    auto start = Clock::now();
    for (PageId id = 0; id < pages.size(); ++id) {
      page::update_checksum(pages[id].bytes());
      PageCipher::encrypt_page(data_key, mac, id, pages[id].bytes(), frame);
    }
    us.push_back(seconds_since(start) * 1e6);
  }
  return percentile(us, 0.5);
}

double timed_lookups(Engine& e, const std::vector<uint64_t>& keys) {
  std::vector<uint8_t> value;
  uint64_t missing = 0;
  auto start = Clock::now();
  for (uint64_t k : keys) missing += e.get(k, value) ? 0 : 1;
  double s = seconds_since(start);
  if (missing != 0) fatal("lookups missed " + std::to_string(missing) + " keys");
  return static_cast<double>(keys.size()) / s;
}

Figures run(const Contender& c, const Options& o, size_t value_size, size_t warm_cache_pages,
            const std::vector<uint64_t>& lookup_keys) {
  Figures f;
  Values values(value_size);
  const std::string base = o.dir + "/" + c.name + "-" + std::to_string(value_size);
  const std::string bulk_path = base + ".db";
  const std::string random_path = base + "-random.db";
  remove_files(bulk_path);
  remove_files(random_path);
  auto note = [&](const char* phase, double s) {
    std::fprintf(stderr, "  %-10s %5zu B  %-13s %8.2f s\n", c.name.c_str(), value_size, phase, s);
  };

  {
    auto e = c.open({bulk_path, warm_cache_pages, Sync::Full, true});
    auto start = Clock::now();
    e->begin();
    for (uint64_t k = 0; k < o.rows; ++k) e->insert(k, values.of(k));
    e->commit();
    double s = seconds_since(start);
    f.bulk_rows_s = static_cast<double>(o.rows) / s;
    note("bulk insert", s);
  }
  f.file_mb = static_cast<double>(bytes_on_disk(bulk_path)) / 1e6;

  {
    std::vector<uint64_t> order(o.rows);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(0xC0FFEE));
    auto e = c.open({random_path, warm_cache_pages, Sync::Full, true});
    auto start = Clock::now();
    for (uint64_t i = 0; i < o.rows; i += kRandomBatch) {
      e->begin();
      for (uint64_t j = i; j < std::min(o.rows, i + kRandomBatch); ++j) {
        e->insert(order[j], values.of(order[j]));
      }
      e->commit();
    }
    double s = seconds_since(start);
    f.random_rows_s = static_cast<double>(o.rows) / s;
    note("random insert", s);
  }
  remove_files(random_path);

  {
    auto e = c.open({bulk_path, warm_cache_pages, Sync::Full, false});
    uint64_t expected = o.rows * value_size;
    if (e->scan_value_bytes() != expected) fatal(c.name + ": warm-up scan saw the wrong bytes");
    auto start = Clock::now();
    uint64_t bytes = e->scan_value_bytes();
    double s = seconds_since(start);
    if (bytes != expected) fatal(c.name + ": scan saw the wrong bytes");
    f.scan_mb_s = static_cast<double>(bytes) / 1e6 / s;
    note("scan", s);
    f.warm_lookups_s = timed_lookups(*e, lookup_keys);
    note("warm lookups", static_cast<double>(lookup_keys.size()) / f.warm_lookups_s);
  }

  {
    auto e = c.open({bulk_path, kColdCachePages, Sync::Full, false});
    f.cold_lookups_s = timed_lookups(*e, lookup_keys);
    note("cold lookups", static_cast<double>(lookup_keys.size()) / f.cold_lookups_s);
  }

  uint64_t next_key = o.rows;
  std::vector<double> floor_samples;
  std::vector<double> scattered_samples;
  sample_flush_floor(o.dir, floor_samples);
  sample_scattered_flush(o.dir, scattered_samples);
  for (size_t m = 0; m < 3; ++m) {
    auto e = c.open({bulk_path, warm_cache_pages, kModes[m], false});
    std::vector<double> us;
    us.reserve(o.commits);
    auto all = Clock::now();
    for (uint64_t i = 0; i < o.commits; ++i, ++next_key) {
      auto start = Clock::now();
      e->begin();
      e->insert(next_key, values.of(next_key));
      e->commit();
      us.push_back(seconds_since(start) * 1e6);
    }
    f.median_us[m] = percentile(us, 0.5);
    f.p99_us[m] = percentile(us, 0.99);
    note(kModeNames[m], seconds_since(all));
  }
  sample_flush_floor(o.dir, floor_samples);
  sample_scattered_flush(o.dir, scattered_samples);
  f.floor_us = percentile(floor_samples, 0.5);
  f.scattered_floor_us = percentile(scattered_samples, 0.5);
  remove_files(bulk_path);
  return f;
}

struct Row {
  std::string label;
  std::function<double(const Figures&)> value;
  bool lower_is_better = false;
};

void print_table(size_t value_size, const Options& o, const std::vector<Contender>& cs,
                 const std::vector<Figures>& fs) {
  std::vector<Row> rows = {
      {"bulk ascending insert, rows/s", [](const Figures& f) { return f.bulk_rows_s; }},
      {"random insert (10,000/txn), rows/s", [](const Figures& f) { return f.random_rows_s; }},
      {"point lookup warm, lookups/s", [](const Figures& f) { return f.warm_lookups_s; }},
      {"point lookup cold, lookups/s", [](const Figures& f) { return f.cold_lookups_s; }},
      {"full scan, MB/s of values", [](const Figures& f) { return f.scan_mb_s; }},
  };
  for (size_t m = 0; m < 3; ++m) {
    rows.push_back({std::string("commit ") + kModeNames[m] + " median, us",
                    [m](const Figures& f) { return f.median_us[m]; }, true});
    rows.push_back({std::string("commit ") + kModeNames[m] + " p99, us",
                    [m](const Figures& f) { return f.p99_us[m]; }, true});
  }
  rows.push_back({"flush floor around the commits, us", [](const Figures& f) { return f.floor_us; }, true});
  rows.push_back({"flush of 5 scattered frames, us", [](const Figures& f) { return f.scattered_floor_us; }, true});
  for (size_t m = 0; m < 3; ++m) {
    rows.push_back({std::string("commit ") + kModeNames[m] + " median, x flush floor",
                    [m](const Figures& f) { return f.median_us[m] / f.floor_us; }, true});
  }
  rows.push_back({"files after bulk insert and close, MB", [](const Figures& f) { return f.file_mb; }, true});

  std::printf("\n%zu-byte values, %llu rows, %llu lookups, %llu commits per sync mode\n",
              value_size, static_cast<unsigned long long>(o.rows),
              static_cast<unsigned long long>(o.lookups),
              static_cast<unsigned long long>(o.commits));
  std::printf("%-36s", "figure");
  for (const auto& c : cs) std::printf(" %12s", c.name.c_str());
  for (size_t i = 1; i < cs.size(); ++i) std::printf(" %12s", ("vs " + cs[i].name).c_str());
  std::printf("\n");
  for (const Row& r : rows) {
    std::printf("%-36s", r.label.c_str());
    for (const auto& f : fs) std::printf(" %12.1f", r.value(f));
    for (size_t i = 1; i < fs.size(); ++i) {
      double ours = r.value(fs[0]), theirs = r.value(fs[i]);
      double ratio = r.lower_is_better ? theirs / ours : ours / theirs;
      std::printf(" %11.2fx", ratio);
    }
    std::printf("\n");
  }
  for (size_t i = 0; i < cs.size(); ++i) {
    if (cs[i].name != "ours") continue;
    const double floor_us = fs[i].floor_us;
    std::printf("flush floor around our commits %.1f us; goals: full <= 2.3 x floor + 100 us = %.0f us (now %.0f),"
                " normal <= 1.3 x floor + 100 us = %.0f us (now %.0f)\n",
                floor_us, 2.3 * floor_us + 100, fs[i].median_us[0], 1.3 * floor_us + 100, fs[i].median_us[1]);
    std::printf("one commit's writes in our layout (five frames at scattered page ids, header, slot) flush in %.0f us"
                " on this disk\n", fs[i].scattered_floor_us);
    const double seal_us = seal_five_frames_us();
    std::printf("sealing five frames on one thread takes %.1f us (sync off now %.1f us)", seal_us,
                fs[i].median_us[2]);
    for (size_t j = 0; j < cs.size(); ++j) {
      if (j == i) continue;
      std::printf("; vs %s off at most %.2fx", cs[j].name.c_str(), fs[j].median_us[2] / seal_us);
    }
    std::printf("\n");
  }
}

}  // namespace

int drive(int argc, char** argv) {
  Options o = parse(argc, argv);
  SqliteFlavour plain{o.sqlite_lib, false};
  SqliteFlavour cipher{o.sqlcipher_lib, true};
  const std::vector<Contender> all = {
      {"ours", [](const OpenSpec& s) { return open_dz(s); }},
      {"SQLite", [plain](const OpenSpec& s) { return open_sqlite(plain, s); }},
      {"SQLCipher", [cipher](const OpenSpec& s) { return open_sqlite(cipher, s); }},
  };
  std::vector<Contender> contenders;
  for (const Contender& c : all) {
    if (std::find(o.engines.begin(), o.engines.end(), c.name) != o.engines.end()) {
      contenders.push_back(c);
    }
  }
  if (contenders.size() != o.engines.size()) usage();
  bool own_dir = o.dir.empty();
  if (own_dir) {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp != nullptr ? tmp : "/tmp") + "/txn_bench.XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) fatal("cannot create a scratch directory");
    o.dir = tmpl;
  }
  std::printf("files in %s\n", o.dir.c_str());
  for (const Contender& c : contenders) {
    if (c.name == "ours") continue;
    const SqliteFlavour& flavour = c.name == "SQLite" ? plain : cipher;
    std::string probe = o.dir + "/probe-" + c.name + ".db";
    std::printf("%s %s\n", c.name.c_str(), sqlite_version(flavour, probe).c_str());
    remove_files(probe);
  }
  std::printf("ratios: the first engine's speed over the other's (above 1: the first ahead;"
              " latency and file size inverted)\n");
  std::fflush(stdout);

  for (size_t value_size : o.sizes) {
    // Room for the randomly filled file too (pages about 70% full).
    size_t warm_cache_pages =
        static_cast<size_t>(static_cast<double>(o.rows) * (value_size + 32) * 1.6 / 8192) + 1024;
    std::vector<uint64_t> lookup_keys(o.lookups);
    std::mt19937_64 rng(0xBEEF + value_size);
    for (auto& k : lookup_keys) k = rng() % o.rows;
    std::vector<Figures> figures;
    for (const auto& c : contenders) figures.push_back(run(c, o, value_size, warm_cache_pages, lookup_keys));
    std::printf("cache: warm %zu pages (%.0f MB) for every engine, cold %zu pages\n",
                warm_cache_pages, warm_cache_pages * 8192.0 / 1e6, kColdCachePages);
    std::printf("flush floor: median of writing 8 KiB and fdatasync in %s, before and after each engine's"
                " commits\n", o.dir.c_str());
    print_table(value_size, o, contenders, figures);
    std::fflush(stdout);
  }
  if (own_dir) {
    std::error_code ec;
    std::filesystem::remove_all(o.dir, ec);
  }
  return 0;
}

}  // namespace bench

int main(int argc, char** argv) { return bench::drive(argc, argv); }

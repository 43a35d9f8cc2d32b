#include "killed_commits.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <set>

#include "base/chacha.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/io/syscalls.hpp"
#include "storage/io/unique_fd.hpp"

namespace dz::txn::test {
namespace {

struct Change {
  std::string table;
  std::vector<uint8_t> key;
  std::optional<std::vector<uint8_t>> value;  // none: delete
};

// One commit's changes, made in this order: single puts and deletes over
// "a" and "b", a run of keys past the end of "c" (the ascending insert),
// new values for keys of "a" that exist (the batch put) and a batch delete
// over "b".
struct CommitChanges {
  std::vector<Change> singles;
  std::vector<std::pair<Bytes, Bytes>> appends;
  std::vector<std::pair<Bytes, Bytes>> batch_updates;
  std::vector<Bytes> batch_deletes;  // ascending
};

// One value in eight spans overflow pages.
Bytes value_of(ChaCha12Rng& rng) {
  const size_t len = rng.next_below(8) == 0 ? 2000 + rng.next_below(15000) : 10 + rng.next_below(150);
  return pattern(len, rng.next_below(1u << 30));
}

// Keys come from a small space, so later commits overwrite and delete
// what earlier ones stored.
CommitChanges changes_of(uint64_t seed, int k) {
  ChaCha12Rng rng = ChaCha12Rng::from_u64(seed * 1000003 + static_cast<uint64_t>(k));
  CommitChanges out;
  const int count = k == 1 ? 200 : 10 + static_cast<int>(rng.next_below(60));
  for (int i = 0; i < count; ++i) {
    std::string table = rng.next_below(2) == 0 ? "a" : "b";
    std::vector<uint8_t> key = be64(rng.next_below(400));
    if (k > 1 && rng.next_below(4) == 0) {
      out.singles.push_back({table, key, std::nullopt});
      continue;
    }
    out.singles.push_back({table, key, value_of(rng)});
  }
  out.singles.push_back({"meta", bytes_of("n"), be64(static_cast<uint64_t>(k))});
  const int appends = 5 + static_cast<int>(rng.next_below(40));
  for (int i = 0; i < appends; ++i) {
    out.appends.emplace_back(be64(static_cast<uint64_t>(k) * 1000 + static_cast<uint64_t>(i)),
                             pattern(10 + rng.next_below(200), rng.next_below(1u << 30)));
  }
  std::set<uint64_t> updated, deleted;
  for (int i = 0, n = static_cast<int>(rng.next_below(30)); i < n; ++i) updated.insert(rng.next_below(400));
  for (int i = 0, n = static_cast<int>(rng.next_below(20)); i < n; ++i) deleted.insert(rng.next_below(400));
  for (uint64_t key : updated) out.batch_updates.emplace_back(be64(key), value_of(rng));
  for (uint64_t key : deleted) out.batch_deletes.push_back(be64(key));
  return out;
}

std::atomic<int> g_pwrites{0};
std::atomic<int> g_kill_at{-1};

int pwrite_hook(const char* call) {
  if (std::string_view(call) != "pwrite") return 0;
  if (g_pwrites.fetch_add(1) == g_kill_at.load()) ::kill(::getpid(), SIGKILL);
  return 0;
}

}  // namespace

Result<std::unique_ptr<TxnManager>, StorageError> open_file(const std::string& path, SyncMode mode,
                                                            bool create) {
  storage::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT | O_EXCL : 0), 0600));
  if (!fd.valid()) return fail(StorageError::io_message(storage::IoErrorKind::Other, "cannot open " + path));
  auto io = DZ_TRY(storage::MmapIo::open(std::move(fd)));
  if (create) {
    return TxnManager::create(std::move(io), data_key(), mac_key(), kMacDomain, 0x1234, key_check(), 64, mode);
  }
  return TxnManager::open(std::move(io), data_key(), mac_key(), kMacDomain, 64, mode, false);
}

void apply_commit(WriteTxn& w, uint64_t seed, int k) {
  if (k == 1) {
    for (const char* t : {"a", "b", "c", "meta"}) ASSERT_TRUE(w.create_table(t).has_value());
  }
  const CommitChanges c = changes_of(seed, k);
  for (const Change& s : c.singles) {
    if (s.value) {
      ASSERT_TRUE(w.table_insert(s.table, s.key, *s.value).has_value());
    } else {
      ASSERT_TRUE(w.table_delete(s.table, s.key).has_value());
    }
  }
  std::vector<KvView> appends(c.appends.begin(), c.appends.end());
  ASSERT_TRUE(w.table_insert_many("c", appends).has_value());
  ASSERT_TRUE(w.table_put_batch("a", c.batch_updates).has_value());
  std::vector<ByteView> deletes(c.batch_deletes.begin(), c.batch_deletes.end());
  ASSERT_TRUE(w.table_delete_batch("b", deletes).has_value());
}

void apply_commit(TableState& model, uint64_t seed, int k) {
  if (k == 1) {
    for (const char* t : {"a", "b", "c", "meta"}) model[t];
  }
  const CommitChanges c = changes_of(seed, k);
  for (const Change& s : c.singles) {
    if (s.value) {
      model[s.table][s.key] = *s.value;
    } else {
      model[s.table].erase(s.key);
    }
  }
  for (const auto& [key, value] : c.appends) model["c"][key] = value;
  Rows& a = model["a"];
  for (const auto& [key, value] : c.batch_updates) {
    if (auto it = a.find(key); it != a.end()) it->second = value;
  }
  for (const Bytes& key : c.batch_deletes) model["b"].erase(key);
}

const TableState& ModelStates::at(int k) {
  constexpr int kKept = 8;
  if (k < kept_.begin()->first) {
    kept_.clear();
    kept_[0];
  }
  while (kept_.rbegin()->first < k) {
    const int next = kept_.rbegin()->first + 1;
    TableState state = kept_.rbegin()->second;
    apply_commit(state, seed_, next);
    kept_[next] = std::move(state);
    if (static_cast<int>(kept_.size()) > kKept) kept_.erase(kept_.begin());
  }
  return kept_.at(k);
}

int counter_of(const TableState& tables) {
  auto t = tables.find("meta");
  if (t == tables.end()) return 0;
  auto v = t->second.find(bytes_of("n"));
  if (v == t->second.end() || v->second.size() != 8) return -1;
  uint64_t n = 0;
  for (uint8_t b : v->second) n = (n << 8) | b;
  return static_cast<int>(n);
}

void damage_active_slot(const std::string& path) {
  storage::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  uint8_t active = 0;
  ASSERT_EQ(::pread(fd.get(), &active, 1, storage::kActiveSlotByteOffset), 1);
  // A byte of the record's transaction id: covered by checksum and MAC.
  const off_t at = static_cast<off_t>(storage::commit_slot_offset(active & 1) + 2);
  uint8_t b = 0;
  ASSERT_EQ(::pread(fd.get(), &b, 1, at), 1);
  b ^= 0x5A;
  ASSERT_EQ(::pwrite(fd.get(), &b, 1, at), 1);
}

int run_in_child(const std::function<void()>& body) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    body();
    ::_exit(::testing::Test::HasFailure() ? 1 : 0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

void kill_before_pwrite(int n) {
  g_pwrites = 0;
  g_kill_at = n;
  storage::sys::set_fault_hook(&pwrite_hook);
}

void count_pwrites() { kill_before_pwrite(-1); }
int pwrites_seen() { return g_pwrites.load(); }
void disarm_pwrite_hook() { storage::sys::set_fault_hook(nullptr); }

TempDir::TempDir() {
  char tmpl[] = "/tmp/dz-killed-XXXXXX";
  path = ::mkdtemp(tmpl) ? tmpl : "";
  EXPECT_FALSE(path.empty());
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace dz::txn::test

// Backup and compaction through the database handle: the copy is a whole
// database that opens with the source's passphrase and shows the same rows,
// and a copy that fails leaves nothing behind at its target.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <thread>
#include <random>
#include <ctime>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/le.hpp"
#include "core/audit/entry.hpp"
#include "core/audit/format.hpp"
#include "core/builder.hpp"
#include "core/file_ops.hpp"
#include "core_test_util.hpp"
#include "storage/frame.hpp"
#include "storage/page/page.hpp"
#include "storage/io/syscalls.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::StorageErrorKind;
using Rows = std::map<std::string, std::string>;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

enum class Op { Backup, Compact };
const char* name_of(Op op) { return op == Op::Backup ? "backup" : "compaction"; }

Result<void, StorageError> run(DatabaseHandle& h, Op op, const std::string& target) {
  return op == Op::Backup ? h.backup(target) : h.compact(target);
}

// Fails the N-th system call the storage layer makes (0-based) with EIO.
std::atomic<int> g_sys_calls{0};
std::atomic<int> g_sys_fail_at{-1};
std::vector<std::string> g_sys_names;  // of the calls made, when recording
bool g_sys_record = false;
int failing_hook(const char* call) {
  if (g_sys_record) g_sys_names.emplace_back(call);
  return g_sys_calls.fetch_add(1) == g_sys_fail_at.load() ? EIO : 0;
}

class CopiesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    disarm_file_fault();
    storage::sys::set_fault_hook(nullptr);
  }

  // The cheapest Argon2id profile keeps the tests quick.
  static Result<std::shared_ptr<DatabaseHandle>, StorageError> open_at(const std::string& path,
                                                                      std::string_view pass = "secret") {
    DatabaseBuilder b(path);
    b.argon2_profile(Argon2Profile::Iot).region_keys(true).passphrase(bytes_of(pass));
    return std::move(b).open();
  }
  static std::shared_ptr<DatabaseHandle> create_at(const std::string& path) {
    DatabaseBuilder b(path);
    b.argon2_profile(Argon2Profile::Iot).region_keys(true).passphrase(bytes_of("secret"));
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << h.error().display();
    return h ? *h : nullptr;
  }

  // Rows of varied sizes, some long enough to need overflow pages.
  static Rows fill(DatabaseHandle& h, int count) {
    Rows rows;
    auto w = h.begin_write();
    EXPECT_TRUE(w) << w.error().display();
    EXPECT_TRUE(w->create_table("t"));
    for (int i = 0; i < count; ++i) {
      std::string key = "k" + std::to_string(i * 7919 % 100003);
      std::string value(static_cast<size_t>(i % 13 == 0 ? 9000 + i : 20 + i % 700), static_cast<char>('a' + i % 26));
      EXPECT_TRUE(w->table_insert("t", bytes_of(key), bytes_of(value)));
      rows[key] = value;
    }
    EXPECT_TRUE(std::move(*w).commit());
    return rows;
  }

  static Rows contents(DatabaseHandle& h) {
    Rows rows;
    auto w = h.begin_write();
    EXPECT_TRUE(w) << w.error().display();
    if (!w) return rows;
    auto visited = w->table_for_each("t", [&](txn::ByteView k, txn::ByteView v) -> Result<void, StorageError> {
      rows.emplace(std::string(k.begin(), k.end()), std::string(v.begin(), v.end()));
      return {};
    });
    EXPECT_TRUE(visited) << visited.error().display();
    return rows;
  }

  static void expect_clean(DatabaseHandle& h) {
    auto report = h.manager().integrity_check();
    ASSERT_TRUE(report) << report.error().display();
    EXPECT_TRUE(report->findings.empty()) << report->findings.front().display();
  }

  // Event types and details of the database's audit log, in order.
  static std::vector<std::pair<uint16_t, std::string>> audit_events(const std::string& db) {
    std::vector<std::pair<uint16_t, std::string>> out;
    const fs::path log = db + ".vantrel-audit";
    auto f = open_regular(log, false);
    EXPECT_TRUE(f);
    if (!f) return out;
    const uint64_t end = fs::file_size(log);
    audit::AuditFileReader reader(*f);
    for (uint64_t at = audit::kHeaderSize; at < end;) {
      auto entry = audit::AuditEntry::parse(reader, at, end);
      EXPECT_TRUE(entry && *entry);
      if (!entry || !*entry) break;
      out.emplace_back((*entry)->event_type, std::string((*entry)->detail().begin(), (*entry)->detail().end()));
      at = (*entry)->next_offset;
    }
    return out;
  }

  std::vector<std::string> files_in(const fs::path& dir) const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
};

// Each operation with each combination of key stores beside the source: the
// copy opens with the same passphrase, holds the same rows, has a byte-equal
// key file and exactly the source's stores, and the source's log records it.
TEST_F(CopiesTest, CopyOpensWithTheSamePassphraseAndRows) {
  struct Case {
    Op op;
    bool region_store, atom_store;
  };
  const Case cases[] = {{Op::Backup, false, false},  {Op::Backup, true, false},  {Op::Backup, false, true},
                        {Op::Backup, true, true},    {Op::Compact, false, false}, {Op::Compact, true, false},
                        {Op::Compact, false, true},  {Op::Compact, true, true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(name_of(c.op)) + " region " + std::to_string(c.region_store) + " atom " +
                 std::to_string(c.atom_store));
    const fs::path dir = dir_ / ("case" + std::to_string(n++));
    fs::create_directory(dir);
    const std::string src = (dir / "src.db").string();
    const std::string dst = (dir / "copy.db").string();
    auto h = create_at(src);
    ASSERT_TRUE(h);
    const Rows rows = fill(*h, 300);
    std::optional<std::pair<uint32_t, uint64_t>> atom_slot;
    if (c.region_store) { ASSERT_TRUE(h->store_region_key(11, wrapped_for(11))); }
    if (c.atom_store) atom_slot = *h->store_atom_key(12, wrapped_for(12));

    auto done = run(*h, c.op, dst);
    ASSERT_TRUE(done) << done.error().display();

    EXPECT_EQ(read_all(dst + ".vantrel-keys"), read_all(src + ".vantrel-keys"));
    EXPECT_EQ(fs::exists(dst + ".vantrel-regions"), c.region_store);
    EXPECT_EQ(fs::exists(dst + ".vantrel-atomkeys"), c.atom_store);
    if (c.region_store) { EXPECT_EQ(read_all(dst + ".vantrel-regions"), read_all(src + ".vantrel-regions")); }
    if (c.atom_store) { EXPECT_EQ(read_all(dst + ".vantrel-atomkeys"), read_all(src + ".vantrel-atomkeys")); }
    EXPECT_FALSE(fs::exists(dst + ".vantrel-audit"));

    const auto events = audit_events(src);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().first, c.op == Op::Backup ? 6 : 7);
    EXPECT_EQ(events.back().second.substr(2), dst);

    EXPECT_EQ(open_at(dst, "other").error().display(), "incorrect passphrase or wrong key file");
    auto copy = open_at(dst);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(contents(**copy), rows);
    EXPECT_EQ((*copy)->file_id(), h->file_id());
    expect_clean(**copy);
    if (atom_slot) {
      const uint32_t slot = atom_slot->first;
      auto read = (*copy)->read_atom_key_slots(std::span(&slot, 1));
      ASSERT_TRUE(read) << read.error().display();
    }
    // The source stays open and writable.
    auto w = h->begin_write();
    ASSERT_TRUE(w) << w.error().display();
  }
}

// After most rows are deleted, the compacted copy keeps only the live pages,
// numbered from 0 without gaps, and is smaller than the source and its
// backup; both copies hold the same rows.
TEST_F(CopiesTest, CompactionDropsFreedPagesAndNumbersDensely) {
  const std::string src = (dir_ / "src.db").string();
  auto h = create_at(src);
  ASSERT_TRUE(h);
  Rows rows = fill(*h, 3000);
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w);
    int i = 0;
    for (auto it = rows.begin(); it != rows.end();) {
      if (i++ % 10 != 0) {
        ASSERT_TRUE(w->table_delete("t", bytes_of(it->first)));
        it = rows.erase(it);
      } else {
        ++it;
      }
    }
    ASSERT_TRUE(std::move(*w).commit());
  }
  const std::string backup = (dir_ / "backup.db").string();
  const std::string compacted = (dir_ / "compact.db").string();
  ASSERT_TRUE(h->backup(backup));
  ASSERT_TRUE(h->compact(compacted));

  const uint64_t source_size = fs::file_size(src);
  EXPECT_LT(fs::file_size(compacted), fs::file_size(backup));
  EXPECT_LT(fs::file_size(compacted), source_size);

  auto copy = open_at(compacted);
  ASSERT_TRUE(copy) << copy.error().display();
  const storage::CommitRecord rec = (*copy)->manager().commit_record();
  EXPECT_EQ(rec.high_water_mark, rec.total_pages);
  EXPECT_EQ(rec.pending_free_head, 0xFFFFFFFFu);
  EXPECT_EQ(fs::file_size(compacted), storage::kFileHeaderSize + uint64_t{rec.high_water_mark} * storage::kFrameSize);
  EXPECT_LT(rec.high_water_mark, h->manager().commit_record().high_water_mark);
  EXPECT_EQ(contents(**copy), rows);
  expect_clean(**copy);

  auto full = open_at(backup);
  ASSERT_TRUE(full) << full.error().display();
  EXPECT_EQ(contents(**full), rows);
  expect_clean(**full);
}

TEST_F(CopiesTest, RefusedWhileAWriteTransactionIsOpen) {
  const std::string src = (dir_ / "src.db").string();
  auto h = create_at(src);
  ASSERT_TRUE(h);
  const Rows rows = fill(*h, 20);
  const auto before = files_in(dir_.path());
  for (Op op : {Op::Backup, Op::Compact}) {
    SCOPED_TRACE(name_of(op));
    const std::string dst = (dir_ / "copy.db").string();
    {
      auto w = h->begin_write();
      ASSERT_TRUE(w);
      ASSERT_TRUE(w->table_insert("t", bytes_of("uncommitted"), bytes_of("x")));
      auto refused = run(*h, op, dst);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), "a write transaction is already active");
      EXPECT_EQ(files_in(dir_.path()), before);
    }
    ASSERT_TRUE(run(*h, op, dst));
    auto copy = open_at(dst);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(contents(**copy), rows);
    copy->reset();
    for (const char* suffix : {"", ".vantrel-keys", ".vantrel-audit"}) fs::remove(dst + suffix);
  }
}

// An existing target database file, or any side file of the target, refuses
// the copy before anything is created, and the existing file keeps its bytes.
TEST_F(CopiesTest, ExistingTargetFilesAreRefusedUntouched) {
  const std::string src = (dir_ / "src.db").string();
  auto h = create_at(src);
  ASSERT_TRUE(h);
  fill(*h, 20);
  const fs::path out = dir_ / "out";
  fs::create_directory(out);
  const std::string dst = (out / "copy.db").string();
  const std::string stale = ", but its database does not. It belongs to a database that was deleted without it; "
                            "move it aside to create a new one here.";
  struct Case {
    std::string existing;
    std::string message;
  };
  const std::vector<uint8_t> kept = {'k', 'e', 'e', 'p'};
  for (Op op : {Op::Backup, Op::Compact}) {
    const std::string copy = op == Op::Backup ? "backup" : "compacted copy";
    const Case cases[] = {
        {dst, "I/O error: " + dst + " already exists; a " + copy +
                  " is never written over an existing file, so nothing was written"},
        {dst + ".vantrel-keys", "I/O error: key file already exists at " + dst + ".vantrel-keys" + stale},
        {dst + ".vantrel-regions",
         "I/O error: region key store already exists at " + dst + ".vantrel-regions" + stale},
        {dst + ".vantrel-atomkeys",
         "I/O error: atom key store already exists at " + dst + ".vantrel-atomkeys" + stale},
        {dst + ".vantrel-audit", "I/O error: audit log already exists at " + dst + ".vantrel-audit" + stale},
        {dst + ".vantrel-audit.rotation-work",
         "I/O error: audit rotation journal already exists at " + dst + ".vantrel-audit.rotation-work" + stale},
        {dst + ".vantrel-audit.upgrade",
         "I/O error: audit upgrade image already exists at " + dst + ".vantrel-audit.upgrade" + stale},
        {dst + ".vantrel-audit.2",
         "I/O error: cannot create a new audit log while retained or malformed rotated generations remain"},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name_of(op)) + " " + c.existing);
      write_all_bytes(c.existing, kept);
      auto refused = run(*h, op, dst);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(), c.message);
      EXPECT_EQ(files_in(out), std::vector<std::string>{fs::path(c.existing).filename().string()});
      EXPECT_EQ(read_all(c.existing), kept);
      fs::remove(c.existing);
    }
  }
  EXPECT_EQ(audit_events(src).back().first, 1);  // nothing logged after the creation
}

// A live database as the target, this one or another open one, is refused
// by its own name: its database and key file keep their bytes, and both
// handles go on reading.
TEST_F(CopiesTest, ALiveDatabaseAsTargetIsRefusedUntouched) {
  const std::string src = (dir_ / "src.db").string();
  const std::string other = (dir_ / "other.db").string();
  auto h = create_at(src);
  auto o = create_at(other);
  ASSERT_TRUE(h && o);
  const Rows rows = fill(*h, 30);
  const Rows other_rows = fill(*o, 5);
  for (Op op : {Op::Backup, Op::Compact}) {
    for (const std::string& target : {src, other}) {
      SCOPED_TRACE(std::string(name_of(op)) + " onto " + target);
      const auto database = read_all(target);
      const auto key_file = read_all(target + ".vantrel-keys");
      auto refused = run(*h, op, target);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(),
                "I/O error: " + target + " already exists; a " +
                    (op == Op::Backup ? "backup" : "compacted copy") +
                    " is never written over an existing file, so nothing was written");
      EXPECT_EQ(read_all(target), database);
      EXPECT_EQ(read_all(target + ".vantrel-keys"), key_file);
      EXPECT_EQ(contents(*h), rows);
      EXPECT_EQ(contents(*o), other_rows);
    }
  }
}

// Two copies started together are serialised by the handle's maintenance
// lock instead of one failing on the other's writer role.
TEST_F(CopiesTest, ConcurrentCopiesRunOneAfterTheOther) {
  const std::string src = (dir_ / "src.db").string();
  auto h = create_at(src);
  ASSERT_TRUE(h);
  const Rows rows = fill(*h, 400);
  for (int round = 0; round < 4; ++round) {
    const std::string a = (dir_ / ("a" + std::to_string(round))).string();
    const std::string b = (dir_ / ("b" + std::to_string(round))).string();
    Result<void, StorageError> ra, rb;
    std::thread ta([&] { ra = h->backup(a); });
    std::thread tb([&] { rb = h->compact(b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << ra.error().display();
    ASSERT_TRUE(rb) << rb.error().display();
  }
  auto copy = open_at((dir_ / "b3").string());
  ASSERT_TRUE(copy) << copy.error().display();
  EXPECT_EQ(contents(**copy), rows);
}

// Fails, in turn, each file operation of a copy, first through the core's
// file layer, then each system call of the storage layer (the target's page
// file, its mapping and the key-store copies). A failure before the copy is
// complete leaves no file of the target and the source untouched; one in the
// final audit append comes after a complete, openable copy.
class InjectedFailures : public CopiesTest {
 protected:
  enum class Layer { CoreFiles, StorageCalls };

  struct Source {
    std::shared_ptr<DatabaseHandle> handle;
    Rows rows;
  };
  Source make_source(const std::string& path, bool audit) {
    DatabaseBuilder b(path);
    b.argon2_profile(Argon2Profile::Iot).region_keys(true).passphrase(bytes_of("secret"));
    b.audit_settings(audit::AuditSettings{audit, 10'485'760, 3});
    auto h = std::move(b).create();
    EXPECT_TRUE(h) << h.error().display();
    if (!h) return {};
    Source src{*h, fill(**h, 150)};
    EXPECT_TRUE(src.handle->store_region_key(3, wrapped_for(3)));
    EXPECT_TRUE(src.handle->store_atom_key(4, wrapped_for(4)));
    return src;
  }

  // Runs the copy with the N-th operation of the layer failing (none when
  // n is negative); returns the result and how many operations it made.
  static std::pair<Result<void, StorageError>, int> run_failing(Layer layer, DatabaseHandle& h, Op op,
                                                                const std::string& dst, int n) {
    if (layer == Layer::CoreFiles) {
      arm_file_fault(n < 0 ? FaultAction::None : FaultAction::FailWithEio, static_cast<uint64_t>(n) + 1);
      auto result = run(h, op, dst);
      const int made = static_cast<int>(counted_file_operations());
      disarm_file_fault();
      return {std::move(result), made};
    }
    g_sys_calls = 0;
    g_sys_fail_at = n;
    storage::sys::set_fault_hook(&failing_hook);
    auto result = run(h, op, dst);
    storage::sys::set_fault_hook(nullptr);
    return {std::move(result), g_sys_calls.load()};
  }

  // How many operations a copy makes before its audit append; records the
  // names of the system calls.
  int operations_of_copy(Layer layer, Op op) {
    const fs::path dir = dir_ / "count";
    fs::create_directories(dir);
    Source src = make_source((dir / "src.db").string(), false);
    g_sys_names.clear();
    g_sys_record = true;
    auto [result, made] = run_failing(layer, *src.handle, op, (dir / "copy.db").string(), -1);
    g_sys_record = false;
    EXPECT_TRUE(result) << result.error().display();
    src.handle.reset();
    fs::remove_all(dir);
    return made;
  }

  // The page back end flushes a mapping it is about to replace only as a
  // courtesy (the final synchronous flush is what counts): that call may
  // fail without failing the copy.
  static bool best_effort(Layer layer, int n) {
    if (layer != Layer::StorageCalls || g_sys_names.at(n) != "msync") return false;
    return std::find(g_sys_names.begin() + n + 1, g_sys_names.end(), "msync") != g_sys_names.end();
  }
};

TEST_F(InjectedFailures, LeaveNoTarget) {
  for (Layer layer : {Layer::CoreFiles, Layer::StorageCalls}) {
    for (Op op : {Op::Backup, Op::Compact}) {
      const int copy_operations = operations_of_copy(layer, op);
      ASSERT_GT(copy_operations, 2);
      for (int n = 0;; ++n) {
        SCOPED_TRACE(std::string(name_of(op)) + (layer == Layer::CoreFiles ? " file operation " : " system call ") +
                     std::to_string(n) + " of " + std::to_string(copy_operations));
        ASSERT_LT(n, copy_operations + 50) << "the copy never got past the injected failures";
        const fs::path dir = dir_ / "run";
        fs::remove_all(dir);
        fs::create_directories(dir / "out");
        const std::string src = (dir / "src.db").string();
        const std::string dst = (dir / "out" / "copy.db").string();
        Source source = make_source(src, true);
        ASSERT_TRUE(source.handle);
        const auto source_db = read_all(src);
        const auto source_keys = read_all(src + ".vantrel-keys");

        auto [result, made] = run_failing(layer, *source.handle, op, dst, n);
        if (n < copy_operations && !(result && best_effort(layer, n))) {
          ASSERT_FALSE(result) << "an injected failure was reported as success";
          EXPECT_FALSE(result.error().is(StorageErrorKind::AuditFailureAfterOperation));
          EXPECT_TRUE(files_in(dir / "out").empty()) << result.error().display();
          EXPECT_EQ(read_all(src), source_db);
          EXPECT_EQ(read_all(src + ".vantrel-keys"), source_keys);
          EXPECT_EQ(contents(*source.handle), source.rows);
          continue;
        }
        // In the audit append (or a courtesy flush): the copy is complete.
        if (!result) {
          EXPECT_TRUE(result.error().is(StorageErrorKind::AuditFailureAfterOperation)) << result.error().display();
          EXPECT_EQ(result.error().display().rfind(std::string("database ") +
                                                       (op == Op::Backup ? "backup" : "compaction") +
                                                       " completed, but audit logging failed: ",
                                                   0),
                    0u);
        }
        source.handle.reset();
        auto copy = open_at(dst);
        ASSERT_TRUE(copy) << copy.error().display();
        EXPECT_EQ(contents(**copy), source.rows);
        if (made <= n) break;  // the fault was never reached: all paths tried
      }
    }
  }
}

}  // namespace
}  // namespace dz::core

namespace dz::core {
namespace {

// A copy whose process dies at any point: killed before or after each file
// operation of the copy in turn, then at seeded random instants while the
// pages are written. The target is either absent or a whole database with
// the source's rows, and a copy started again at the same target succeeds
// (the dead process's temporaries are swept, none is left at the end).
class KilledCopies : public CopiesTest {
 protected:
  // A killed process's lock goes with its last mapping of the file, which
  // the kernel may drop a moment after the process is reaped: wait for it.
  static Result<std::shared_ptr<DatabaseHandle>, StorageError> open_when_free(const std::string& path) {
    for (int attempt = 0;; ++attempt) {
      auto h = open_at(path);
      if (h || attempt == 200 || h.error().kind() != StorageErrorKind::DatabaseLocked) return h;
      ::usleep(10'000);
    }
  }

  // Runs the copy in a child that opens the source itself; `kill` decides
  // how the child dies. Returns whether the child finished on its own.
  template <class Kill>
  bool copy_in_child(const std::string& src, Op op, const std::string& dst, Kill kill) {
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      auto h = open_when_free(src);
      if (!h) ::_exit(3);
      kill(pid);
      ::_exit(run(**h, op, dst) ? 0 : 1);
    }
    kill(pid);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0);
      return true;
    }
    EXPECT_TRUE(WIFSIGNALED(status));
    return false;
  }

  // The target after a kill: absent or whole; then a retry makes it whole
  // and leaves no temporary beside it.
  void check_target(const std::string& src, Op op, const fs::path& out, const Rows& rows) {
    const std::string dst = (out / "copy.db").string();
    if (!fs::exists(dst)) {
      auto h = open_when_free(src);
      ASSERT_TRUE(h) << h.error().display();
      auto retry = run(**h, op, dst);
      ASSERT_TRUE(retry) << retry.error().display();
    }
    auto copy = open_when_free(dst);
    ASSERT_TRUE(copy) << copy.error().display();
    EXPECT_EQ(contents(**copy), rows);
    copy->reset();
    for (const std::string& name : files_in(out)) EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
  }
};

TEST_F(KilledCopies, LeaveTheTargetAbsentOrWhole) {
  const unsigned seed = static_cast<unsigned>(::time(nullptr));
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  for (Op op : {Op::Backup, Op::Compact}) {
    const fs::path dir = dir_ / name_of(op);
    fs::create_directories(dir);
    const std::string src = (dir / "src.db").string();
    Rows rows;
    {
      auto h = create_at(src);
      ASSERT_TRUE(h);
      rows = fill(*h, 400);
      ASSERT_TRUE(h->store_region_key(3, wrapped_for(3)));
      ASSERT_TRUE(h->store_atom_key(4, wrapped_for(4)));
    }
    auto fresh_out = [&] {
      const fs::path out = dir / "out";
      fs::remove_all(out);
      fs::create_directories(out);
      return out;
    };
    for (FaultAction action : {FaultAction::KillBefore, FaultAction::KillAfter}) {
      for (uint64_t n = 1;; ++n) {
        SCOPED_TRACE(std::string(name_of(op)) + " killed around file operation " + std::to_string(n));
        const fs::path out = fresh_out();
        const bool finished = copy_in_child(src, op, (out / "copy.db").string(), [&](pid_t pid) {
          if (pid == 0) arm_file_fault(action, n);
        });
        check_target(src, op, out, rows);
        if (HasFatalFailure() || finished) break;
      }
    }
    for (int trial = 0; trial < 6; ++trial) {
      const unsigned delay_us = std::uniform_int_distribution<unsigned>(0, 40'000)(rng);
      SCOPED_TRACE(std::string(name_of(op)) + " killed after " + std::to_string(delay_us) + " us");
      const fs::path out = fresh_out();
      copy_in_child(src, op, (out / "copy.db").string(), [&](pid_t pid) {
        if (pid == 0) return;
        ::usleep(delay_us);
        ::kill(pid, SIGKILL);
      });
      check_target(src, op, out, rows);
      if (HasFatalFailure()) return;
    }
  }
}

}  // namespace
}  // namespace dz::core

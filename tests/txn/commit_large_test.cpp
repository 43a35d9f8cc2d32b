// Large commits: many pages sealed and written in batches. Pins what they
// store (the calls that reach the file, the header bytes, every page's
// decrypted image under its checked tag, the Merkle root; IVs are random,
// so raw frames are not comparable, but each frame is fixed by its IV and
// body) and that a failure at any write leaves a file that reopens on the
// state before the commit or after it, never between.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "base/hash.hpp"
#include "fixture.hpp"
#include "storage/io/commit_slot.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/mmap_io.hpp"
#include "storage/io/syscalls.hpp"
#include "storage/io/unique_fd.hpp"
#include "storage/page/overflow.hpp"
#include "hex_text.hpp"

namespace dz::txn::test {
namespace {

using Op = ImageIo::Op;
using State = std::map<std::string, Rows>;

using test_files::hex;

// A table "t" of 300 rows, so the large commit also rewrites a tree and
// the catalog.
void setup(Db& db, State& model) {
  WriteTxn w = db.write();
  ASSERT_TRUE(w.create_table("t").has_value());
  for (uint64_t k = 0; k < 300; ++k) {
    std::vector<uint8_t> v = pattern(50, k);
    ASSERT_TRUE(w.table_insert("t", be64(2 * k), v).has_value());
    model["t"][be64(2 * k)] = v;
  }
  ASSERT_TRUE(std::move(w).commit().has_value());
}

// The large transaction: with `chain_pages`, an overflow chain of exactly
// that many pages is its whole write list; otherwise seeded rows of mixed
// sizes (some in overflow chains) into "t" and a new table "u".
void large_txn(WriteTxn& w, size_t chain_pages, uint64_t seed, State& model) {
  if (chain_pages > 0) {
    const size_t length = chain_pages == 1 ? 1921 : storage::overflow::kPayloadCapacity * chain_pages;
    ASSERT_TRUE(w.write_overflow_chain(pattern(length, seed)).has_value());
    return;
  }
  std::mt19937_64 rng(seed);
  ASSERT_TRUE(w.create_table("u").has_value());
  model["u"];
  for (int i = 0; i < 6000; ++i) {
    const char* t = rng() % 3 == 0 ? "u" : "t";
    const uint64_t key = rng() % 20000;
    const size_t len = rng() % 50 == 0 ? 3000 + rng() % 20000 : 20 + rng() % 200;
    std::vector<uint8_t> v = pattern(len, rng());
    ASSERT_TRUE(w.table_insert(t, be64(key), v).has_value());
    model[t][be64(key)] = v;
  }
}

// What a commit stored and how: its I/O calls, the header bytes and the
// decrypted image of every page below the high-water mark.
std::string stored_digest(Db& db, const std::vector<ImageIo::Call>& calls) {
  Blake3 h;
  for (const ImageIo::Call& c : calls) {
    const uint64_t words[3] = {static_cast<uint64_t>(c.op), c.offset, c.count};
    h.update(std::span(reinterpret_cast<const uint8_t*>(words), sizeof words));
  }
  const std::vector<uint8_t> image = db.io->image();
  // The header, its slots written again with their named tables in hash
  // order: a commit lists them in its hash map's order, which varies from
  // process to process, and so does the slot's MAC over them.
  std::vector<uint8_t> header(image.begin(), image.begin() + 512);
  for (uint8_t slot : {0, 1}) {
    uint8_t* at = header.data() + storage::commit_slot_offset(slot);
    CommitRecord rec = storage::CommitSlot::decode(std::span<const uint8_t, storage::kCommitSlotSize>(at, storage::kCommitSlotSize));
    std::sort(rec.named_tables.begin(), rec.named_tables.end(),
              [](const auto& a, const auto& b) { return a.name_hash < b.name_hash; });
    rec.slot_mac = {};
    const storage::SlotImage canonical = storage::CommitSlot::encode(rec);
    std::copy(canonical.begin(), canonical.end(), at);
  }
  h.update(header);
  const CommitRecord rec = db.mgr->commit_record();
  for (PageId id = 0; id < rec.high_water_mark; ++id) {
    // A page allocated and freed again by one transaction was never
    // written: its frame is zeros, refused by the tag check.
    auto frame = db.mgr->read_frame(id);  // checks the frame's tag
    if (frame) {
      h.update((*frame)->bytes());
      continue;
    }
    const uint8_t* raw = image.data() + storage::frame_offset(id);
    const bool zeros = std::all_of(raw, raw + storage::kFrameSize, [](uint8_t b) { return b == 0; });
    EXPECT_TRUE(zeros) << "page " << id << ": " << frame.error().display();
    h.update(bytes_of("never written"));
  }
  h.update(rec.merkle_root);
  const Blake3Digest d = h.finalize();
  return hex(d);
}

TEST(CommitLarge, StoresTheSameCallsHeaderAndPages) {
  const struct {
    size_t chain_pages;  // 0: seeded rows
    SyncMode mode;
    const char* digest;
  } cases[] = {
      {1, SyncMode::Full, "6ad84d38e7b6ec272f6777e28e882feab60b5b43d5c752d7767136d1b13286b5"},
      {63, SyncMode::Full, "e5149c6ba41a3db86628ded628619347a9106549d40ec76936ee2f73b3430020"},
      {64, SyncMode::Full, "9d0837736418d2c21e5e96be2f8d578d7b3c4b1171b50c5ff7f6a13030866e1c"},
      {65, SyncMode::Full, "36d7f85fe6f82bfe5fbd2c8e6a2bb9a2a1208c9182591bcbb06c6257ec7918d5"},
      {200, SyncMode::Full, "4b160ca29e5adcc2ffdfae0e2ad8bc3f609b0f218d6d3d8bdfb2e1279876e268"},
      {1000, SyncMode::Full, "768863b2e6b36a18bb0214b815958b051a8cdf90102cef9165649c409ac1f708"},
      {1000, SyncMode::Off, "887e5e685cdea71a8566c6f1853e9f30d7b01161da17c1fc986fb6aad809b21b"},
      {0, SyncMode::Full, "a90ecd5c17c9db1b53f0ac8cf6d30bbe49f13db922f22b17267f57328930931f"},
      {0, SyncMode::Normal, "60e1b6b20bb796719d327d68d1c09535f9070e4c010fb306ad548f68f36dcea3"},
      {0, SyncMode::Off, "61447c157e8bf3a8d5117c612aecf8686be75c69c4682ffafc9f14b770337893"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.chain_pages) + " pages, mode " + std::to_string(static_cast<int>(c.mode)));
    Db db = Db::create(c.mode, 64);
    State model;
    setup(db, model);
    if (HasFatalFailure()) return;
    db.io->clear_calls();
    WriteTxn w = db.write();
    large_txn(w, c.chain_pages, 77 + c.chain_pages, model);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(std::move(w).commit().has_value());
    const std::vector<ImageIo::Call> calls = db.io->calls();
    EXPECT_EQ(stored_digest(db, calls), c.digest);
    if (c.chain_pages == 0) {
      FileCheck check = check_file(*db.mgr);
      ASSERT_TRUE(check.problems.empty()) << check.problems.front();
      EXPECT_EQ(check.tables, model);
    }
  }
}

// The database reopened over `image` holds one of `states` (and checks
// clean), and takes another commit.
void expect_one_of(std::vector<uint8_t> image, SyncMode mode, const std::vector<const State*>& states) {
  auto db = Db::open(std::move(image), mode);
  ASSERT_TRUE(db.has_value()) << db.error().display();
  FileCheck check = check_file(*db->mgr);
  ASSERT_TRUE(check.problems.empty()) << check.problems.front();
  bool known = false;
  for (const State* s : states) known = known || check.tables == *s;
  EXPECT_TRUE(known);
  WriteTxn w = db->write();
  ASSERT_TRUE(w.create_table("next").has_value());
  ASSERT_TRUE(std::move(w).commit().has_value());
}

// Every I/O call of a large commit fails in turn, alone or with all calls
// after it (a process stopped there): the commit reports the failure, and
// both the file as written and what a power loss keeps reopen before or
// after it (in mode normal a power loss may also take the flip of the
// commit before, which was never synced).
TEST(CommitLarge, FailureAtEachCallLeavesBeforeOrAfter) {
  for (SyncMode mode : {SyncMode::Full, SyncMode::Normal}) {
    SCOPED_TRACE(static_cast<int>(mode));
    const State empty;
    State before;
    State after;
    std::vector<ImageIo::Call> calls;
    {
      Db db = Db::create(mode, 64);
      setup(db, before);
      after = before;
      WriteTxn w = db.write();
      large_txn(w, 0, 5, after);
      db.io->clear_calls();
      ASSERT_TRUE(std::move(w).commit().has_value());
      calls = db.io->calls();
      size_t frame_batches = 0;
      for (const auto& call : calls) frame_batches += call.op == Op::WritePageRefs;
      ASSERT_GE(frame_batches, 4u);  // batches enough to overlap
    }
    for (size_t c = 0; c < calls.size(); ++c) {
      if (calls[c].op == Op::Len) continue;  // the image's length cannot fail
      for (bool stop : {true, false}) {
        SCOPED_TRACE("call " + std::to_string(c) + (stop ? ", and every call after it," : "") + " fails");
        Db db = Db::create(mode, 64);
        State unused;
        setup(db, unused);
        WriteTxn w = db.write();
        large_txn(w, 0, 5, unused);
        if (stop) {
          db.io->crash_after(c);
        } else {
          db.io->fail_once_after(c);
        }
        ASSERT_FALSE(std::move(w).commit().has_value());
        expect_one_of(db.io->image(), mode, {&before, &after});
        if (mode == SyncMode::Normal) {
          expect_one_of(db.io->durable(), mode, {&empty, &before, &after});
        } else {
          expect_one_of(db.io->durable(), mode, {&before, &after});
        }
      }
    }
  }
}

// The file back end: the n-th pwrite of a large commit fails (EIO) for each
// n; the commit fails, and the file reopens on the state before it.
std::atomic<int> g_pwrites{0};
std::atomic<int> g_fail_at{-1};
int fail_nth_pwrite(const char* call) {
  if (std::string_view(call) != "pwrite") return 0;
  return g_pwrites.fetch_add(1) == g_fail_at.load() ? EIO : 0;
}

struct FileDb {
  std::unique_ptr<TxnManager> mgr;
  static FileDb open(const std::string& path, bool create) {
    storage::UniqueFd fd(::open(path.c_str(), O_RDWR | (create ? O_CREAT : 0), 0600));
    EXPECT_TRUE(fd.valid());
    auto io = storage::MmapIo::open(std::move(fd));
    EXPECT_TRUE(io.has_value());
    auto m = create ? TxnManager::create(std::move(*io), data_key(), mac_key(), kMacDomain, 0x1234, key_check(), 64,
                                         SyncMode::Full)
                    : TxnManager::open(std::move(*io), data_key(), mac_key(), kMacDomain, 64, SyncMode::Full, false);
    EXPECT_TRUE(m.has_value()) << m.error().display();
    return FileDb{std::move(*m)};
  }
  WriteTxn write() { return std::move(**mgr->begin_write()); }
};

TEST(CommitLarge, FailedFilePwriteLeavesTheStateBefore) {
  char tmpl[] = "/tmp/dz-commit-large-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path dir(tmpl);
  const std::string base = (dir / "base.db").string();
  State before, after;
  {
    FileDb db = FileDb::open(base, true);
    WriteTxn w = db.write();
    ASSERT_TRUE(w.create_table("t").has_value());
    for (uint64_t k = 0; k < 300; ++k) {
      std::vector<uint8_t> v = pattern(50, k);
      ASSERT_TRUE(w.table_insert("t", be64(2 * k), v).has_value());
      before["t"][be64(2 * k)] = v;
    }
    ASSERT_TRUE(std::move(w).commit().has_value());
  }
  after = before;
  int pwrites = 0;
  {
    std::filesystem::copy_file(base, dir / "count.db");
    FileDb db = FileDb::open((dir / "count.db").string(), false);
    WriteTxn w = db.write();
    large_txn(w, 0, 9, after);
    g_pwrites = 0;
    g_fail_at = -1;
    storage::sys::set_fault_hook(&fail_nth_pwrite);
    auto r = std::move(w).commit();
    storage::sys::set_fault_hook(nullptr);
    ASSERT_TRUE(r.has_value());
    pwrites = g_pwrites.load();
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_EQ(check.tables, after);
  }
  // The commit-in-progress byte, the frames (joined runs), the slot, the flip.
  ASSERT_GE(pwrites, 6);
  for (int n = 0; n < pwrites; ++n) {
    SCOPED_TRACE("pwrite " + std::to_string(n) + " of " + std::to_string(pwrites) + " fails");
    const std::string path = (dir / ("f" + std::to_string(n) + ".db")).string();
    std::filesystem::copy_file(base, path);
    {
      FileDb db = FileDb::open(path, false);
      WriteTxn w = db.write();
      State unused;
      large_txn(w, 0, 9, unused);
      g_pwrites = 0;
      g_fail_at = n;
      storage::sys::set_fault_hook(&fail_nth_pwrite);
      auto r = std::move(w).commit();
      storage::sys::set_fault_hook(nullptr);
      EXPECT_FALSE(r.has_value());
      // The failure ends the commit: no write after the failing one.
      EXPECT_EQ(g_pwrites.load(), n + 1);
    }
    FileDb db = FileDb::open(path, false);
    FileCheck check = check_file(*db.mgr);
    ASSERT_TRUE(check.problems.empty()) << check.problems.front();
    EXPECT_EQ(check.tables, before);
    std::filesystem::remove(path);
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace dz::txn::test

#include "core/builder.hpp"

#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <signal.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>

#include "core/audit/entry.hpp"
#include "core/audit/format.hpp"
#include "core/audit/verify.hpp"
#include "core/file_ops.hpp"
#include "core/side_paths.hpp"
#include "core_test_util.hpp"
#include "storage/crypto/kdf.hpp"
#include "storage/crypto/key_backup.hpp"
#include "storage/io/file_header.hpp"
#include "storage/io/memory_io.hpp"
#include "txn/integrity/issue.hpp"

namespace dz::core {
namespace {

using namespace testing;
using storage::StorageErrorKind;

std::span<const uint8_t> bytes_of(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A back end whose every operation fails, standing in for a device that
// refuses the new file.
class FailingIo final : public storage::PageIo {
 public:
  using R = Result<void, StorageError>;
  static StorageError eio() { return StorageError(storage::IoError::from_errno(EIO)); }
  R read_at(uint64_t, std::span<uint8_t>) override { return fail(eio()); }
  R write_at(uint64_t, std::span<const uint8_t>) override { return fail(eio()); }
  R sync() override { return fail(eio()); }
  Result<uint64_t, StorageError> len() override { return fail(eio()); }
  R set_len(uint64_t) override { return fail(eio()); }
  R write_pages(std::span<const storage::FrameItem>) override { return fail(eio()); }
  R write_page_refs(std::span<const storage::FrameRefItem>) override { return fail(eio()); }
  R write_pages_and_sync(std::span<const storage::FrameItem>) override { return fail(eio()); }
  R write_at_and_set_byte(uint64_t, uint8_t, uint64_t, std::span<const uint8_t>) override { return fail(eio()); }
};

class DatabaseTest : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }
  std::string db() const { return (dir_ / "notes.db").string(); }
  std::string key_file() const { return db() + ".vantrel-keys"; }
  // The cheapest Argon2id profile keeps the tests quick.
  DatabaseBuilder builder(std::string_view pass = "secret") const {
    DatabaseBuilder b(db());
    b.argon2_profile(Argon2Profile::Iot);
    b.passphrase(bytes_of(pass));
    return b;
  }
  std::shared_ptr<DatabaseHandle> create(std::string_view pass = "secret", bool region_keys = false) {
    auto h = std::move(builder(pass).region_keys(region_keys)).create();
    EXPECT_TRUE(h) << (h ? "" : h.error().display());
    return h ? *h : nullptr;
  }
  Result<std::shared_ptr<DatabaseHandle>, StorageError> open(std::string_view pass = "secret") {
    return builder(pass).open();
  }
  static void put(DatabaseHandle& h, std::string_view key, std::string_view value) {
    auto w = h.begin_write();
    ASSERT_TRUE(w) << w.error().display();
    (void)w->create_table("t");
    ASSERT_TRUE(w->table_insert("t", bytes_of(key), bytes_of(value)));
    ASSERT_TRUE(std::move(*w).commit());
  }
  static std::optional<std::string> get(DatabaseHandle& h, std::string_view key) {
    auto r = h.begin_read();
    auto v = r.table_get("t", bytes_of(key));
    if (!v || !*v) return std::nullopt;
    return std::string((*v)->begin(), (*v)->end());
  }
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir_.path())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  ScratchDir dir_;
};

TEST_F(DatabaseTest, OptionAndFileRefusals) {
  struct Case {
    std::function<void(DatabaseBuilder&)> tweak;
    std::string message;
  } cases[] = {
      {[](DatabaseBuilder& b) { b = DatabaseBuilder(b.path()); b.cache_size(0); },
       "I/O error: cache_size must be at least 1 page"},
      {[](DatabaseBuilder& b) { b.audit_settings({true, 10485760, 0}); }, "I/O error: audit max_rotated_files must be at least 1"},
      {[](DatabaseBuilder& b) { b = DatabaseBuilder(b.path()); }, "passphrase is required"},
      // Options that select a behaviour: a number cast past the enumeration
      // is refused before anything is created or opened.
      {[](DatabaseBuilder& b) { b.sync_mode(static_cast<SyncMode>(3)); },
       "I/O error: unknown sync_mode 3 (0 full, 1 normal, 2 off)"},
      {[](DatabaseBuilder& b) { b.kdf(static_cast<KdfId>(2)); }, "I/O error: unknown kdf 2 (0 argon2id, 1 pbkdf2)"},
      {[](DatabaseBuilder& b) { b.argon2_profile(static_cast<Argon2Profile>(3)); },
       "I/O error: unknown argon2_profile 3 (0 iot, 1 desktop, 2 server)"},
      {[](DatabaseBuilder& b) { b.kdf(KdfId::Pbkdf2).pbkdf2_iterations(10000001); },
       "I/O error: PBKDF2 iterations too high: 10000001 (maximum 10000000)"},
      {[](DatabaseBuilder& b) { b.kdf(KdfId::Pbkdf2).pbkdf2_iterations(599999); },
       "I/O error: PBKDF2 iterations too low: 599999 (minimum 600000)"},
  };
  for (auto& c : cases) {
    for (bool creating : {true, false}) {
      auto b = builder();
      c.tweak(b);
      auto r = creating ? std::move(b).create() : std::move(b).open();
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.message);
    }
  }
  EXPECT_TRUE(files().empty());
  {
    auto b = builder();
    b.audit_settings({false, 10485760, 0});  // no audit log: zero generations accepted
    ASSERT_TRUE(std::move(b).create());
  }
  auto first = open();
  ASSERT_TRUE(first);
  auto second = open();
  EXPECT_EQ(second.error().display(), "database file is locked by another process");
  put(**first, "k", "v");
  EXPECT_EQ(get(**first, "k"), "v");
  first->reset();

  // A key file of the wrong size, then a correct open.
  auto good = read_all(key_file());
  auto short_file = good;
  short_file.resize(171);
  write_all_bytes(key_file(), short_file);
  EXPECT_EQ(open().error().display(),
            "I/O error: " + key_file() + " has incorrect size: expected 172 bytes, found 171");
  write_all_bytes(key_file(), good);
  EXPECT_TRUE(open());
}

TEST_F(DatabaseTest, ForeignKeyFileIsRefused) {
  ASSERT_TRUE(create());
  fs::rename(key_file(), dir_ / "keep");
  fs::rename(db(), dir_ / "keep.db");
  fs::rename(db() + ".vantrel-audit", dir_ / "keep.audit");
  ASSERT_TRUE(create());  // another database with its own file identity
  fs::rename(dir_ / "keep", key_file());
  EXPECT_EQ(open().error().display(), "key file does not match data file (file_id mismatch)");
}

TEST_F(DatabaseTest, KeyFileFlagsAndKdfParameters) {
  ASSERT_TRUE(create());
  auto image = read_all(key_file());
  ASSERT_EQ(image.size(), 172u);
  EXPECT_EQ(image[44], 0);                     // cipher
  EXPECT_EQ(load_u16(image.data() + 46), 3u);  // flags
  struct Case {
    KdfId kdf;
    Argon2Profile profile;
    uint32_t p1, p2, p3;
  } cases[] = {{KdfId::Argon2id, Argon2Profile::Iot, 19456, 2, 1},
               {KdfId::Argon2id, Argon2Profile::Desktop, 65536, 3, 4},
               {KdfId::Argon2id, Argon2Profile::Server, 131072, 4, 4},
               {KdfId::Pbkdf2, Argon2Profile::Server, 600000, 0, 0}};
  for (const auto& c : cases) {
    DatabaseBuilder b("x");
    b.kdf(c.kdf).argon2_profile(c.profile);
    auto made = b.build_key_file(bytes_of("p"), 99);
    ASSERT_TRUE(made) << made.error().display();
    EXPECT_EQ(made->key_file.kdf_id, static_cast<uint8_t>(c.kdf));
    EXPECT_EQ(made->key_file.kdf_param1, c.p1);
    EXPECT_EQ(made->key_file.kdf_param2, c.p2);
    EXPECT_EQ(made->key_file.kdf_param3, c.p3);
    EXPECT_FALSE(made->root_material);
  }
}

TEST_F(DatabaseTest, CreateOverAnExistingDatabaseSaysTheFileExists) {
  ASSERT_TRUE(builder().create());
  const auto listed = files();
  auto r = builder().create();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "I/O error: database file " + db() + ": File exists (os error 17)");
  EXPECT_EQ(files(), listed);
}

TEST_F(DatabaseTest, CreateRefusesStaleSideFiles) {
  write_all_bytes(key_file(), std::vector<uint8_t>(172, 1));
  auto r = builder().create();
  EXPECT_EQ(r.error().display(), "I/O error: key file already exists at " + key_file() +
                                     ", but its database does not. It belongs to a database that was deleted "
                                     "without it; move it aside to create a new one here.");
  EXPECT_EQ(files(), std::vector<std::string>{"notes.db.vantrel-keys"});
  fs::remove(key_file());
  write_all_bytes(db() + ".vantrel-atomkeys", {1});
  EXPECT_EQ(builder().create().error().display().substr(0, 34), "I/O error: atom key store already ");
  EXPECT_EQ(files(), std::vector<std::string>{"notes.db.vantrel-atomkeys"});
}

// Every counted file operation of a create fails in turn: the create either
// succeeds or leaves nothing behind.
TEST_F(DatabaseTest, FailedCreateLeavesNoFile) {
  for (uint64_t n = 1;; ++n) {
    arm_file_fault(FaultAction::FailWithEio, n);
    auto r = builder().create();
    const bool reached = file_fault_reached();
    disarm_file_fault();
    if (!reached) {
      ASSERT_TRUE(r);
      break;
    }
    if (r) {
      r->reset();
      for (auto& f : files()) fs::remove(dir_ / f);
      continue;
    }
    EXPECT_TRUE(files().empty()) << "fault at " << n << ": " << r.error().display();
  }
  for (auto& f : files()) fs::remove(dir_ / f);
  // The transaction manager fails to write the new file.
  auto b = builder();
  b.io_factory([](storage::UniqueFd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
    return std::unique_ptr<storage::PageIo>(std::make_unique<FailingIo>());
  });
  EXPECT_FALSE(std::move(b).create());
  EXPECT_TRUE(files().empty());
}

// Keys that unlock a key file carrying this file's identity but come from
// another root key are refused before the transaction manager sees the file.
TEST_F(DatabaseTest, KeysOfAnotherRootAreRefusedBeforeTheFileIsTouched) {
  uint64_t file_id;
  {
    auto h = create();
    put(*h, "k", "v");
    file_id = h->file_id();
  }
  DatabaseBuilder b(db());
  b.argon2_profile(Argon2Profile::Iot);
  auto other = b.build_key_file(bytes_of("secret"), file_id);
  ASSERT_TRUE(other);
  const auto image = other->key_file.encode();
  write_all_bytes(key_file(), std::vector<uint8_t>(image.begin(), image.end()));
  const auto before = read_all(db());
  EXPECT_EQ(open().error().display(), "incorrect passphrase or wrong key file");
  EXPECT_EQ(read_all(db()), before);
  EXPECT_EQ(open("wrong").error().display(), "incorrect passphrase or wrong key file");
}

// A back end that cannot be set up returns its error; the file is closed
// (its lock released) and a create removes what it made.
TEST_F(DatabaseTest, BackEndFailureIsReturned) {
  auto refuse = [](storage::UniqueFd) -> Result<std::unique_ptr<storage::PageIo>, StorageError> {
    return fail(StorageError(storage::IoError::custom(storage::IoErrorKind::OutOfMemory, "mapping refused")));
  };
  auto b = builder();
  b.io_factory(refuse);
  EXPECT_EQ(std::move(b).create().error().display(), "I/O error: mapping refused");
  EXPECT_TRUE(files().empty());
  ASSERT_TRUE(create());
  auto o = builder();
  o.io_factory(refuse);
  EXPECT_EQ(std::move(o).open().error().display(), "I/O error: mapping refused");
  const int fd = ::open(db().c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
  ::close(fd);
  EXPECT_TRUE(open());
}

TEST_F(DatabaseTest, WriteTransactions) {
  auto h = create();
  put(*h, "a", "1");
  {
    auto w = h->begin_write();
    ASSERT_TRUE(w);
    auto second = h->begin_write();
    EXPECT_EQ(second.error().display(), "a write transaction is already active");
    ASSERT_TRUE(w->table_insert("t", bytes_of("a"), bytes_of("2")));
    ASSERT_TRUE(w->table_insert("t", bytes_of("b"), bytes_of("3")));
  }  // released without commit
  EXPECT_EQ(get(*h, "a"), "1");
  EXPECT_EQ(get(*h, "b"), std::nullopt);
  EXPECT_TRUE(h->begin_write());
  auto names = h->table_names();
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, std::vector<std::string>{"t"});
}

TEST_F(DatabaseTest, TransactionsCarryTheTokenInForce) {
  auto a = create();
  fs::create_directory(dir_ / "b");
  DatabaseBuilder bb((dir_ / "b" / "other.db").string());
  bb.argon2_profile(Argon2Profile::Iot).passphrase(bytes_of("x"));
  auto b = std::move(bb).create();
  ASSERT_TRUE(b);
  const CancelFlag wide = CancelFlag::make(), scoped = CancelFlag::make(), inner = CancelFlag::make();
  (*b)->set_cancel(wide);
  EXPECT_TRUE(a->cancel_token().empty());
  {
    ScopedCancel s(a.get(), scoped);
    EXPECT_TRUE(a->cancel_token().same_block(scoped));
    EXPECT_TRUE((*b)->cancel_token().same_block(wide));
    {
      ScopedCancel n(a.get(), inner);
      EXPECT_TRUE(a->cancel_token().same_block(inner));
    }
    EXPECT_TRUE(a->cancel_token().same_block(scoped));
    // A tripped token interrupts the transactions begun under it.
    put(*a, "k", "v");
    scoped.cancel();
    auto r = a->begin_read();
    EXPECT_EQ(r.table_get("t", bytes_of("k")).error().kind(), StorageErrorKind::Interrupted);
  }
  auto r = a->begin_read();
  EXPECT_TRUE(r.table_get("t", bytes_of("k")));
}

TEST_F(DatabaseTest, PassphraseChangeCheckAndBackupExport) {
  {
    auto h = create("old");
    put(*h, "k", "v");
    // A wrong old passphrase leaves the key file as it was.
    const auto before = read_all(key_file());
    EXPECT_EQ(h->change_passphrase(bytes_of("nope"), bytes_of("new")).error().display(),
              "incorrect passphrase or wrong key file");
    EXPECT_EQ(read_all(key_file()), before);
    ASSERT_TRUE(h->change_passphrase(bytes_of("old"), bytes_of("new")));
    EXPECT_EQ(h->verify_passphrase(bytes_of("new")), true);
    EXPECT_EQ(h->verify_passphrase(bytes_of("old")), false);

    const std::string dest = (dir_ / "backup.keyb").string();
    ASSERT_TRUE(h->export_key_backup(bytes_of("new"), bytes_of("backup pass"), dest));
    auto record = read_all(dest);
    ASSERT_EQ(record.size(), 124u);
    auto opened = storage::KeyBackup::open(std::span<const uint8_t, 124>(record.data(), 124), bytes_of("backup pass"));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_EQ(opened->file_id, h->file_id());
    EXPECT_EQ(opened->kdf_param1, 19456u);
    EXPECT_EQ(opened->kdf_param2, 2u);
    auto kf = h->read_key_file();
    ASSERT_TRUE(kf);
    EXPECT_NE(std::memcmp(record.data() + 24, kf->salt.data(), 16), 0) << "the backup has a salt of its own";
    for (const std::string& existing : {dest, db(), key_file()}) {
      const auto kept = read_all(existing);
      auto refused = h->export_key_backup(bytes_of("new"), bytes_of("b"), existing);
      EXPECT_EQ(refused.error().display(),
                "I/O error: " + existing + " already exists; a key backup is never written over an existing file");
      EXPECT_EQ(read_all(existing), kept);
    }
  }
  EXPECT_EQ(open("old").error().display(), "incorrect passphrase or wrong key file");
  auto h = open("new");
  ASSERT_TRUE(h);
  EXPECT_EQ(get(**h, "k"), "v");
}

// A valid key file of another passphrase swapped in behind the open database
// is refused by every key operation.
TEST_F(DatabaseTest, SwappedKeyFileIsRefused) {
  auto h = create("pass");
  ASSERT_TRUE(h->change_passphrase(bytes_of("pass"), bytes_of("other")));
  const auto changed = read_all(key_file());
  ASSERT_TRUE(h->change_passphrase(bytes_of("other"), bytes_of("pass")));
  const auto held = read_all(key_file());
  write_all_bytes(key_file(), changed);  // valid, but not the file the database holds
  const std::string integrity = "key file integrity check failed (HMAC mismatch)";
  EXPECT_EQ(h->change_passphrase(bytes_of("other"), bytes_of("x")).error().display(), integrity);
  EXPECT_EQ(h->verify_passphrase(bytes_of("other")).error().display(), integrity);
  EXPECT_EQ(h->export_key_backup(bytes_of("other"), bytes_of("b"), (dir_ / "b").string()).error().display(),
            integrity);
  EXPECT_FALSE(fs::exists(dir_ / "b"));
  // The file the database holds is accepted again.
  write_all_bytes(key_file(), held);
  EXPECT_EQ(h->verify_passphrase(bytes_of("pass")), true);
}

TEST_F(DatabaseTest, NodeIdIsStable) {
  uint64_t id;
  {
    auto h = create();
    auto first = h->node_id();
    ASSERT_TRUE(first) << first.error().display();
    id = *first;
    EXPECT_EQ(*h->node_id(), id);
    // With a write transaction open, the stored id is still read.
    auto w = h->begin_write();
    EXPECT_EQ(*h->node_id(), id);
  }
  auto h = open();
  ASSERT_TRUE(h);
  EXPECT_EQ(*(*h)->node_id(), id);
}

TEST_F(DatabaseTest, NodeIdRefusals) {
  auto h = create();
  {
    auto w = h->begin_write();
    EXPECT_EQ(h->node_id().error().display(), "a write transaction is already active");
  }
  {
    // An id stored by another writer is read back big-endian.
    auto w = h->begin_write();
    const std::array<uint8_t, 8> value = {0, 0, 0, 0, 0, 0, 1, 2};
    ASSERT_TRUE(w->store_node_id(value));
    ASSERT_TRUE(std::move(*w).commit());
  }
  EXPECT_EQ(*h->node_id(), 0x102u);
}

// The events of the key operations and of the handle's life reach the
// audit log in order, on an intact chain under the database's audit key.
TEST_F(DatabaseTest, OperationsAreAudited) {
  {
    auto h = create("p");
    ASSERT_TRUE(h->change_passphrase(bytes_of("p"), bytes_of("q")));
    ASSERT_TRUE(h->export_key_backup(bytes_of("q"), bytes_of("b"), (dir_ / "kb").string()));
  }
  ASSERT_TRUE(open("q"));
  const fs::path log = db() + ".vantrel-audit";
  auto f = open_regular(log, false);
  ASSERT_TRUE(f);
  const uint64_t end = fs::file_size(log);
  audit::AuditFileReader reader(*f);
  std::vector<uint16_t> types;
  std::vector<uint8_t> created_detail;
  for (uint64_t at = audit::kHeaderSize; at < end;) {
    auto entry = audit::AuditEntry::parse(reader, at, end);
    ASSERT_TRUE(entry && *entry);
    types.push_back((*entry)->event_type);
    if (types.size() == 1) created_detail.assign((*entry)->detail().begin(), (*entry)->detail().end());
    at = (*entry)->next_offset;
  }
  EXPECT_EQ(types, (std::vector<uint16_t>{1, 4, 5, 3, 2, 3}));
  EXPECT_EQ(created_detail, (std::vector<uint8_t>{0, 0}));
  const auto image = read_all(key_file());
  auto kf = storage::KeyFile::open(std::span<const uint8_t, 172>(image.data(), 172), bytes_of("q"),
                                   load_u64(image.data() + 8));
  ASSERT_TRUE(kf);
  auto chain = audit::verify_chain_at(log, kf->keys.audit_key);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->intact());
  EXPECT_EQ(chain->entries_verified, 6u);
}

// The slot the header names is durable before the header names it (except
// in mode off), so finding it unusable without an unfinished commit means
// the newest commit is lost. The open still serves the other slot (a torn
// slot after a crash in mode off must open), but says so: in the audit log,
// in the handle's statistics and in the integrity check.
TEST_F(DatabaseTest, DamagedCurrentSlotIsServedVisibly) {
  struct Case {
    const char* what;
    SyncMode mode;
    size_t from, to;  // slot bytes to damage: flip bit 0 of the first, zero the rest
    bool in_progress;
    bool flagged;
  } cases[] = {
      {"flipped record bit", SyncMode::Full, 20, 21, false, true},
      {"flipped key-check bit", SyncMode::Normal, 60, 61, false, true},
      {"flipped MAC bit", SyncMode::Full, 230, 231, false, true},
      {"torn slot after a crash in mode off", SyncMode::Off, 0, 120, false, true},
      {"unfinished commit", SyncMode::Full, 20, 21, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (auto& f : files()) fs::remove(dir_ / f);
    uint64_t older_txn = 0;
    {
      auto h = std::move(builder().sync_mode(c.mode)).create();
      ASSERT_TRUE(h);
      put(**h, "k1", "v1");
      older_txn = (*h)->manager().commit_record().txn_id;
      put(**h, "k2", "v2");
      EXPECT_FALSE((*h)->statistics().slot_fallback);
    }
    auto image = read_all(db());
    const uint8_t active = image[storage::kActiveSlotByteOffset] & 1;
    const size_t slot = storage::commit_slot_offset(active);
    image[slot + c.from] ^= 1;
    for (size_t i = c.from + 1; i < c.to; ++i) image[slot + i] = 0;
    if (c.in_progress) image[storage::kActiveSlotByteOffset] |= storage::kCommitInProgressBit;
    write_all_bytes(db(), image);

    auto h = std::move(builder().sync_mode(c.mode)).open();
    ASSERT_TRUE(h) << h.error().display();
    EXPECT_EQ(get(**h, "k1"), "v1");
    EXPECT_EQ(get(**h, "k2"), std::nullopt);
    const DatabaseStatistics stats = (*h)->statistics();
    std::string opened_text;
    {
      const fs::path log = db() + ".vantrel-audit";
      auto f = open_regular(log, false);
      ASSERT_TRUE(f);
      const uint64_t end = fs::file_size(log);
      audit::AuditFileReader reader(*f);
      for (uint64_t at = audit::kHeaderSize; at < end;) {
        auto entry = audit::AuditEntry::parse(reader, at, end);
        ASSERT_TRUE(entry && *entry);
        if ((*entry)->event_type == 2)
          opened_text = audit::AuditEventDetail::decode(2, (*entry)->detail()).display();
        at = (*entry)->next_offset;
      }
    }
    if (c.flagged) {
      ASSERT_TRUE(stats.slot_fallback);
      EXPECT_EQ(stats.slot_fallback->damaged_slot, active);
      EXPECT_EQ(stats.slot_fallback->served_txn_id, older_txn);
      EXPECT_EQ(opened_text, "commit slot " + std::to_string(active) + " failed its checks; served transaction " +
                                 std::to_string(older_txn) + " from slot " + std::to_string(1 - active));
      auto report = (*h)->manager().integrity_check();
      ASSERT_TRUE(report);
      bool slot_finding = false;
      for (const auto& issue : report->findings) {
        slot_finding |= (issue.kind == txn::IntegrityKind::CommitSlotChecksumMismatch ||
                         issue.kind == txn::IntegrityKind::CommitSlotMacMismatch);
      }
      EXPECT_TRUE(slot_finding);
    } else {
      EXPECT_FALSE(stats.slot_fallback);
      EXPECT_EQ(opened_text, "");
    }
  }
}

// A cut file whose current slot was rewritten as an intact legacy slot: the
// open refuses it as downgraded before it chooses a slot, so the cut is not
// judged on that slot (whose pages the open would never serve). The same
// cut of a file left sealed is refused as truncated. Neither file changes.
TEST_F(DatabaseTest, CutFileWithALegacyCurrentSlotIsRefusedAsDowngraded) {
  const struct {
    bool downgrade;
    uint64_t length;
  } cases[] = {
      {true, storage::kHeaderSize},
      {true, storage::kHeaderSize + storage::kFrameSize},
      {false, storage::kHeaderSize},
      {false, storage::kHeaderSize + storage::kFrameSize},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.downgrade ? "legacy" : "sealed") + " current slot, cut to " +
                 std::to_string(c.length));
    for (auto& f : files()) fs::remove(dir_ / f);
    {
      auto h = create();
      ASSERT_TRUE(h);
      for (int i = 0; i < 4; ++i) put(*h, "k" + std::to_string(i), std::string(3000, 'v'));
    }
    auto image = read_all(db());
    const uint8_t active = image[storage::kActiveSlotByteOffset] & 1;
    const size_t at = storage::commit_slot_offset(active);
    storage::CommitRecord current =
        storage::CommitSlot::decode(std::span<const uint8_t, storage::kCommitSlotSize>(&image[at], storage::kCommitSlotSize));
    // The current commit's catalog lies past the first frame: both cuts lack it.
    ASSERT_NE(current.catalog_root, storage::kNoCatalog);
    ASSERT_GT(current.catalog_root, 0u);
    if (c.downgrade) {
      current.seal_state = storage::SealState::Legacy;
      current.slot_mac = {};
      const storage::SlotImage legacy = storage::CommitSlot::encode(current);
      std::copy(legacy.begin(), legacy.end(), image.begin() + static_cast<std::ptrdiff_t>(at));
    }
    image.resize(c.length);
    write_all_bytes(db(), image);

    auto opened = open();
    ASSERT_FALSE(opened);
    if (c.downgrade) {
      EXPECT_EQ(opened.error().kind(), StorageErrorKind::SlotDowngradeDetected) << opened.error().display();
    } else {
      EXPECT_NE(opened.error().display().find("database file " + db() + " is truncated: it holds " +
                                              std::to_string(c.length) + " bytes"),
                std::string::npos)
          << opened.error().display();
    }
    EXPECT_EQ(read_all(db()), image);
  }
}

// A process killed while replacing the key file leaves its temporary
// sibling "{key file}.tmp.{pid}.{n}". The next open (holding the lock) and
// the next passphrase change remove those of processes that no longer run,
// and nothing else.
TEST_F(DatabaseTest, LeftoverKeyFileTempsOfDeadProcessesAreSwept) {
  // A child that is killed while its replacement is half done: its temporary
  // key file stays behind.
  auto killed_child_temp = [&](uint64_t n) {
    const pid_t child = ::fork();
    if (child == 0) {
      for (;;) ::pause();
    }
    EXPECT_GT(child, 0);
    const std::string temp = key_file() + ".tmp." + std::to_string(child) + "." + std::to_string(n);
    write_all_bytes(temp, std::vector<uint8_t>(172, 7));
    ::kill(child, SIGKILL);
    int status = 0;
    EXPECT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status));
    return std::make_pair(child, fs::path(temp).filename().string());
  };
  ASSERT_TRUE(create("p"));
  const auto [dead, first_temp] = killed_child_temp(0);
  const std::string d = std::to_string(dead);
  const std::string live = std::to_string(::getpid());
  // Names that are not a dead process's key-file temporary stay.
  const std::vector<std::string> kept = {
      "notes.db.vantrel-keys.tmp." + live + ".3",      // a running process
      "notes.db.vantrel-keys.tmp." + d,                // no counter
      "notes.db.vantrel-keys.tmp." + d + ".1x",        // not a number
      "notes.db.vantrel-keys.tmp.x" + d + ".1",        // not a process id
      "other.db.vantrel-keys.tmp." + d + ".0",         // another key file's
      "notes.db.vantrel-atomkeys.tmp." + d + ".0",     // a key store's
  };
  for (const auto& name : kept) write_all_bytes(dir_ / name, {1});
  fs::create_directory(dir_ / ("notes.db.vantrel-keys.tmp." + d + ".9"));  // not a regular file
  auto present = [&](const std::string& name) { return fs::exists(dir_ / name); };
  ASSERT_TRUE(present(first_temp));

  auto h = open("p");
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_FALSE(present(first_temp));
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present("notes.db.vantrel-keys.tmp." + d + ".9"));

  const std::string second_temp = killed_child_temp(5).second;
  ASSERT_TRUE(present(second_temp));
  ASSERT_TRUE((*h)->change_passphrase(bytes_of("p"), bytes_of("q")));
  EXPECT_FALSE(present(second_temp));
  for (const auto& name : kept) EXPECT_TRUE(present(name)) << name;
  EXPECT_TRUE(present("notes.db.vantrel-keys.tmp." + d + ".9"));
  EXPECT_TRUE((*h)->verify_passphrase(bytes_of("q")).value_or(false));
}

TEST_F(DatabaseTest, KeyStoresThroughTheHandle) {
  {
    auto plain = create();
    EXPECT_EQ(plain->store_atom_key(1, wrapped_for(1)).error().display(),
              "per-region cryptographic erasure is not enabled for this database");
  }
  for (auto& f : files()) fs::remove(dir_ / f);
  auto h = create("secret", true);
  auto stored = h->store_atom_key(9, wrapped_for(9));
  ASSERT_TRUE(stored);
  EXPECT_TRUE(fs::exists(db() + ".vantrel-atomkeys"));
  const int64_t nine[] = {9};
  auto pin = h->pin_atoms(nine);
  DeferredReleaseList deferred;
  CallerContext ctx{deferred};
  KeyBinding b{9, stored->first, static_cast<int64_t>(stored->second)};
  EXPECT_EQ(h->tombstone_atom_keys(ctx, std::span(&b, 1)).error().display(),
            "memory atom 9 is in use by an external callback");
}

}  // namespace
}  // namespace dz::core

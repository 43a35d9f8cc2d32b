#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <random>

#include "base/le.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/entry.hpp"
#include "core/file_ops.hpp"
#include "core/audit/audit_test_util.hpp"

namespace dz::core::audit {
namespace {

using namespace testing;

class AuditWriter : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }
  fs::path db() const { return dir_.path() / "db"; }
  fs::path a() const { return audit_log_path(db()); }
  TempDir dir_;
};

// Offsets of the entries of a generation file, in order.
std::vector<uint64_t> entry_offsets(const std::vector<uint8_t>& file) {
  std::vector<uint64_t> out;
  for (uint64_t off = kHeaderSize; off + 8 <= file.size();) {
    out.push_back(off);
    off += 4 + load_u32(file.data() + off + 4);
  }
  return out;
}

TEST_F(AuditWriter, NewLogAppendsChainedEntriesAndReopenContinues) {
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->version(), 2u);
    EXPECT_EQ(read_file(a()).size(), kHeaderSize);
    append_n(*log, 3, 10);
    EXPECT_EQ(log->last_sequence(), 3u);
    EXPECT_EQ(log->live_count(), 3u);
  }
  const auto bytes = read_file(a());
  EXPECT_EQ(bytes.size(), kHeaderSize + 3 * 70);
  EXPECT_EQ(load_u64(bytes.data() + kHeaderCountOffset), 3u);
  auto log = open_log(a());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_sequence(), 3u);
  ASSERT_TRUE(log->append(3, {}));
  auto v = AuditLog::verify_chain(a(), test_key());
  ASSERT_TRUE(v) << error_of(v);
  EXPECT_TRUE(v->chain_valid);
  EXPECT_EQ(v->entries_verified, 4u);
  EXPECT_EQ(v->first_sequence, 1u);
  EXPECT_EQ(v->last_sequence, 4u);
  EXPECT_EQ(v->final_tip, log->tip());
}

TEST_F(AuditWriter, DetailLimits) {
  auto log = open_log(a());
  ASSERT_TRUE(log);
  std::vector<uint8_t> max_detail(kMaxDetail, 1);
  ASSERT_TRUE(log->append(2, max_detail));
  const auto size_before = read_file(a()).size();
  EXPECT_EQ(size_before, kHeaderSize + 65'595);
  std::vector<uint8_t> too_long(kMaxDetail + 1, 1);
  EXPECT_EQ(error_of(log->append(2, too_long)), "I/O error: audit entry detail exceeds 65535 bytes");
  EXPECT_EQ(read_file(a()).size(), size_before);
  EXPECT_FALSE(log->unusable());

  // A path detail holds a u16 length and the text: 65,533 bytes of text fill
  // an entry; 65,536 are refused as a path.
  EXPECT_TRUE(log->append_path_event(6, fs::path(std::string(65'533, 'p'))));
  EXPECT_EQ(error_of(log->append_path_event(6, fs::path(std::string(65'536, 'p')))),
            "I/O error: audit path detail exceeds 65535 bytes");
  ASSERT_TRUE(log->append_path_event(5, fs::path("/backups/k\xFFy")));
  auto file = open_regular(a(), false).value();
  AuditFileReader reader(file);
  const auto bytes = read_file(a());
  const auto offsets = entry_offsets(bytes);
  auto last = AuditEntry::parse(reader, offsets.back(), bytes.size()).value();
  ASSERT_TRUE(last);
  EXPECT_EQ(AuditEventDetail::decode(last->event_type, last->detail()).display(), "/backups/k\xEF\xBF\xBDy");
}

TEST_F(AuditWriter, TamperingIsFoundAtTheRightEntry) {
  {
    auto log = open_log(a());
    append_n(*log, 10, 8);
  }
  const auto pristine = read_file(a());
  const auto offsets = entry_offsets(pristine);
  ASSERT_EQ(offsets.size(), 10u);
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(std::vector<uint8_t>)> damage;
    std::optional<uint64_t> break_at;
    uint64_t verified;
  };
  const uint64_t e5 = offsets[4], e6 = offsets[5];
  const std::vector<Case> cases = {
      {"detail byte flipped", [&](auto b) { b[e5 + 28 + 3] ^= 1; return b; }, 5, 4},
      {"time edited", [&](auto b) { b[e5 + 8] ^= 1; return b; }, 5, 4},
      {"magic destroyed", [&](auto b) { b[e5] = 0; return b; }, 5, 4},
      {"entry deleted", [&](auto b) { b.erase(b.begin() + e5, b.begin() + e6); return b; }, 6, 4},
      {"entries swapped",
       [&](auto b) {
         std::vector<uint8_t> fifth(b.begin() + e5, b.begin() + e6), sixth(b.begin() + e6, b.begin() + offsets[6]);
         std::copy(sixth.begin(), sixth.end(), b.begin() + e5);
         std::copy(fifth.begin(), fifth.end(), b.begin() + e5 + sixth.size());
         return b;
       },
       6, 4},
      {"last entry cut short", [&](auto b) { b.resize(b.size() - 20); return b; }, std::nullopt, 9},
      {"all entries cut", [&](auto b) { b.resize(kHeaderSize); return b; }, std::nullopt, 0},
      {"seed edited", [&](auto b) { b[40] ^= 1; return b; }, 1, 0},
  };
  for (const auto& c : cases) {
    write_file(a(), c.damage(pristine));
    auto v = AuditLog::verify_chain(a(), test_key());
    ASSERT_TRUE(v) << c.name << ": " << error_of(v);
    EXPECT_EQ(v->break_at, c.break_at) << c.name;
    EXPECT_EQ(v->chain_valid, !c.break_at) << c.name;
    EXPECT_EQ(v->entries_verified, c.verified) << c.name;
  }
  auto wrong_key = AuditLog::verify_chain(a(), test_key(1));
  ASSERT_TRUE(wrong_key);
  EXPECT_EQ(wrong_key->break_at, 1u);

  auto bad = pristine;
  bad[0] = 0;
  write_file(a(), bad);
  EXPECT_EQ(error_of(AuditLog::verify_chain(a(), test_key())),
            "invalid magic number: expected 0x41554454, found 0x41554400");
  bad = pristine;
  bad[4] = 3;
  write_file(a(), bad);
  EXPECT_EQ(error_of(AuditLog::verify_chain(a(), test_key())), "unsupported format version: 3");
}

TEST_F(AuditWriter, TornTailIsCutAndGarbageIsKept) {
  {
    auto log = open_log(a());
    append_n(*log, 10);
  }
  auto full = read_file(a());
  // The last entry torn after 30 of its 60 bytes.
  auto torn = full;
  torn.resize(full.size() - 30);
  write_file(a(), torn);
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(read_file(a()).size(), full.size() - 60);
    EXPECT_EQ(log->last_sequence(), 9u);
    ASSERT_TRUE(log->append(2, {}));
    EXPECT_EQ(log->last_sequence(), 10u);
  }
  auto v = AuditLog::verify_chain(a(), test_key());
  EXPECT_TRUE(v && v->chain_valid && v->entries_verified == 10);

  // Trailing bytes that do not start with the entry magic stay; new entries
  // follow them, and a later open skips them to find the entries.
  std::mt19937 rng(7);
  std::vector<uint8_t> garbage(100);
  for (auto& b : garbage) b = static_cast<uint8_t>(rng());
  garbage[0] = 0;
  auto with_garbage = read_file(a());
  const size_t garbage_at = with_garbage.size();
  with_garbage.insert(with_garbage.end(), garbage.begin(), garbage.end());
  write_file(a(), with_garbage);
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(read_file(a()).size(), garbage_at + 100);
    ASSERT_TRUE(log->append(2, {}));
    EXPECT_EQ(log->last_sequence(), 11u);
  }
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->last_sequence(), 11u);
    EXPECT_EQ(log->live_count(), 11u);
  }
  auto after = read_file(a());
  EXPECT_TRUE(std::equal(garbage.begin(), garbage.end(), after.begin() + garbage_at));
  // Entries after damage break the chain for the reader.
  v = AuditLog::verify_chain(a(), test_key());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->break_at, 11u);
  EXPECT_EQ(v->entries_verified, 10u);

  // Fewer than four trailing bytes are a torn magic and are cut.
  auto short_tail = read_file(a());
  short_tail.push_back(0x52);
  short_tail.push_back(0x54);
  write_file(a(), short_tail);
  auto log = open_log(a());
  ASSERT_TRUE(log);
  EXPECT_EQ(read_file(a()).size(), short_tail.size() - 2);
}

TEST_F(AuditWriter, HeaderShortfallAndHeaderChecks) {
  {
    auto log = open_log(a());
    append_n(*log, 5);
  }
  auto bytes = read_file(a());
  store_u64(bytes.data() + kHeaderCountOffset, 8);
  write_file(a(), bytes);
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->header_shortfall(), 3u);
  }
  auto other = AuditLog::load_generations(a(), kFileId + 1, test_key(), {}, false);
  EXPECT_EQ(error_of(other), "key file does not match data file (file_id mismatch)");
  auto zero_retention = AuditLog::open_or_create(a(), kFileId, test_key(), settings(100, 0), false, 2);
  EXPECT_EQ(error_of(zero_retention), "I/O error: audit max_rotated_files must be at least 1");
  fs::remove(a());
  zero_retention = AuditLog::open_or_create(a(), kFileId, test_key(), settings(100, 0), false, 2);
  EXPECT_EQ(error_of(zero_retention), "I/O error: audit max_rotated_files must be at least 1");
  EXPECT_FALSE(fs::exists(a()));
}

TEST_F(AuditWriter, TagWriteFailureRollsBackAndChainsToTheSameTip) {
  auto log = open_log(a());
  append_n(*log, 2);
  const auto before = read_file(a());
  const ChainValue tip = log->tip();
  // Counted operations of an append: magic, covered bytes, tag, sync, count.
  arm_file_fault(FaultAction::FailWithEio, 3);
  auto r = log->append(2, {});
  disarm_file_fault();
  EXPECT_EQ(error_of(r), "I/O error: Input/output error (os error 5)");
  EXPECT_FALSE(log->unusable());
  EXPECT_EQ(read_file(a()), before);
  EXPECT_EQ(log->tip(), tip);
  ASSERT_TRUE(log->append(2, {}));
  EXPECT_EQ(log->last_sequence(), 3u);
  auto v = AuditLog::verify_chain(a(), test_key());
  EXPECT_TRUE(v && v->chain_valid && v->entries_verified == 3);
}

TEST_F(AuditWriter, FailedRollbackMakesTheWriterUnusable) {
  auto log = open_log(a());
  append_n(*log, 2);
  // The tag write and the truncation that would undo it both fail.
  arm_file_fault(FaultAction::FailWithEio, 3, 2);
  auto r = log->append(2, {});
  disarm_file_fault();
  EXPECT_EQ(error_of(r),
            "I/O error: audit append failed (Input/output error (os error 5)); rollback also failed "
            "(Input/output error (os error 5))");
  EXPECT_TRUE(log->unusable());
  EXPECT_EQ(error_of(log->append(2, {})),
            "I/O error: audit writer is unavailable after an incomplete append or rotation; reopen the database");
  EXPECT_EQ(error_of(log->upgrade_to_v2()),
            "I/O error: audit writer is unavailable; reopen the database before upgrading");
  log.reset();
  log = open_log(a());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_sequence(), 2u);  // the partial entry was a torn tail
  ASSERT_TRUE(log->append(2, {}));
  EXPECT_EQ(log->last_sequence(), 3u);
}

TEST_F(AuditWriter, CountRewriteFailureStillSucceedsButStopsTheWriter) {
  auto log = open_log(a());
  arm_file_fault(FaultAction::FailWithEio, 5);
  EXPECT_TRUE(log->append(2, {}));
  disarm_file_fault();
  EXPECT_TRUE(log->unusable());
  EXPECT_EQ(log->last_sequence(), 1u);
}

TEST_F(AuditWriter, SequenceOverflowIsRefused) {
  {
    auto log = open_log(a());
  }
  auto bytes = read_file(a());
  const ChainValue seed{};
  auto covered = entry_covered_bytes(1, UINT64_MAX, 2, {});
  auto entry = encode_entry(covered, chain_tag(test_key(), seed, covered));
  bytes.insert(bytes.end(), entry.begin(), entry.end());
  write_file(a(), bytes);
  auto log = open_log(a());
  ASSERT_TRUE(log);
  EXPECT_EQ(log->last_sequence(), UINT64_MAX);
  EXPECT_EQ(error_of(log->append(2, {})), "I/O error: audit sequence number overflow");
  EXPECT_FALSE(log->unusable());
}

TEST_F(AuditWriter, ProvisionalLogIsDeletedOnRelease) {
  {
    auto log = AuditLog::open_or_create(a(), kFileId, test_key(), settings(1, 2), false, 2);
    ASSERT_TRUE(log);
    EXPECT_TRUE((*log)->provisional());
    append_n(**log, 4);  // rotates: A, A.1, A.2
    EXPECT_TRUE(fs::exists(generation_path(a(), 2)));
  }
  EXPECT_TRUE(fs::is_empty(dir_.path()));
  {
    auto log = open_log(a());
    append_n(*log, 1);
  }
  EXPECT_TRUE(fs::exists(a()));
}

TEST_F(AuditWriter, NewLogRefusesLeftovers) {
  {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 3);
  }
  fs::remove(a());
  auto r = AuditLog::open_or_create(a(), kFileId, test_key(), {}, false, 2);
  EXPECT_EQ(error_of(r),
            "I/O error: cannot create a new audit log while retained or malformed rotated generations remain");
  fs::remove(generation_path(a(), 1));
  fs::remove(generation_path(a(), 2));
  write_file(upgrade_image_path(a()), {1, 2, 3});
  r = AuditLog::open_or_create(a(), kFileId, test_key(), {}, false, 2);
  EXPECT_EQ(error_of(r), "I/O error: an incomplete audit upgrade exists beside the new audit path");
  fs::remove(upgrade_image_path(a()));
  r = AuditLog::open_or_create(a(), kFileId, test_key(), {}, false, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->version(), 1u);
}

}  // namespace
}  // namespace dz::core::audit

#include <gtest/gtest.h>

#include "base/le.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/audit_test_util.hpp"
#include "core/audit/generations.hpp"
#include "core/audit/rotation_recovery.hpp"

namespace dz::core::audit {
namespace {

using namespace testing;

class AuditRotation : public ::testing::Test {
 protected:
  void TearDown() override { disarm_file_fault(); }
  fs::path db() const { return dir_.path() / "db"; }
  fs::path a() const { return audit_log_path(db()); }
  fs::path w() const { return rotation_work_path(a()); }
  std::vector<uint32_t> listed() const {
    std::vector<uint32_t> out;
    const auto listing = list_generations(a()).value();
    for (const auto& g : listing.generations) out.push_back(g.number);
    return out;
  }
  TempDir dir_;
};

TEST_F(AuditRotation, GenerationsChainAcrossFilesAndRetentionDropsTheOldest) {
  // Two 60-byte entries after the header fill a file.
  auto log = open_log(a(), settings(kHeaderSize + 120, 3));
  append_n(*log, 11);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(log->last_sequence(), 11u);
  EXPECT_FALSE(fs::exists(w()));

  auto history = AuditLog::read_history(db());
  ASSERT_TRUE(history) << error_of(history);
  auto reports = AuditLog::verify_history(*history, test_key(), kFileId);
  ASSERT_TRUE(reports) << error_of(reports);
  ASSERT_EQ(reports->size(), 4u);
  // Newest first; the oldest retained generation lost its predecessor.
  std::vector<std::pair<uint64_t, uint64_t>> ranges;
  for (const auto& r : *reports) {
    EXPECT_TRUE(r.chain_valid()) << r.path;
    ranges.emplace_back(*r.verification.first_sequence, *r.verification.last_sequence);
  }
  EXPECT_EQ(ranges, (std::vector<std::pair<uint64_t, uint64_t>>{{11, 11}, {9, 10}, {7, 8}, {5, 6}}));
  for (size_t i = 0; i + 1 < reports->size(); ++i)
    EXPECT_EQ((*reports)[i].verification.header.seed, (*reports)[i + 1].verification.final_tip);
}

TEST_F(AuditRotation, RetentionOneKeepsOnlyTheLiveFileAndOneGeneration) {
  {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 2);  // A and A.1
  }
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0, 1}));
  const auto old_live = read_file(a());
  auto log = open_log(a(), settings(1, 1));
  append_n(*log, 1);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(mask_count(read_file(generation_path(a(), 1))), mask_count(old_live));
  EXPECT_EQ(log->last_sequence(), 3u);
}

TEST_F(AuditRotation, EmptyLiveFileIsNeverRotated) {
  auto log = open_log(a(), settings(64, 3));  // the bare header already reaches the limit
  append_n(*log, 1);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0}));
  append_n(*log, 1);
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0, 1}));
}

TEST_F(AuditRotation, VersionOneGenerationsRestartTheirChainFromZeros) {
  {
    auto log = open_log(a(), settings(1, 3), 1);
    append_n(*log, 3);
  }
  auto reports = AuditLog::verify_history(AuditLog::read_history(db()).value(), test_key(), kFileId).value();
  ASSERT_EQ(reports.size(), 3u);
  for (const auto& r : reports) {
    EXPECT_TRUE(r.chain_valid());
    EXPECT_EQ(r.verification.header.version, 1u);
    EXPECT_EQ(r.verification.header.seed, ChainValue{});
  }
}

TEST_F(AuditRotation, OpenResumesSequenceFromRotatedGeneration) {
  {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 3);
  }
  // As if the process stopped right after a rotation: an empty live file
  // whose seed continues generation 1's chain.
  const auto live = read_file(a());
  auto empty = std::vector<uint8_t>(live.begin(), live.begin() + kHeaderSize);
  // Generation 1 takes the old live content, and the empty file becomes live.
  fs::rename(generation_path(a(), 2), generation_path(a(), 3));
  fs::rename(generation_path(a(), 1), generation_path(a(), 2));
  write_file(generation_path(a(), 1), live);
  auto live_tip = AuditLog::verify_chain(generation_path(a(), 1), test_key()).value().final_tip;
  std::copy(live_tip.begin(), live_tip.end(), empty.begin() + 32);
  write_file(a(), empty);
  {
    auto log = open_log(a());
    ASSERT_TRUE(log);
    EXPECT_EQ(log->live_count(), 0u);
    EXPECT_EQ(log->last_sequence(), 3u);
  }
  // A seed that does not continue the older segment is refused.
  auto bad = empty;
  bad[40] ^= 1;
  write_file(a(), bad);
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, false)),
            "I/O error: audit predecessor seed does not match the older segment tip");
  // A damaged predecessor cannot be resumed from.
  write_file(a(), empty);
  auto g1 = read_file(generation_path(a(), 1));
  g1[kHeaderSize + 12] ^= 1;
  write_file(generation_path(a(), 1), g1);
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, false)),
            "I/O error: cannot resume sequence from an invalid audit predecessor");
  // A gap in the generations is refused.
  fs::remove(generation_path(a(), 1));
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, false)),
            "I/O error: audit generations are missing, malformed, or non-contiguous");
}

// ---- Recovery refusals ----

class AuditRecovery : public AuditRotation {
 protected:
  void SetUp() override {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 2);
    fs::create_directory(w());
  }
  RotationRecord record() const { return {11, 22, 3, {0, 1}}; }
  void put(const char* name, const std::vector<uint8_t>& bytes) { write_file(w() / name, bytes); }
  std::vector<uint8_t> encoded(const RecordTag& tag, const RotationRecord& r, const AuditKey& k = test_key()) {
    return encode_rotation_record(tag, r, k).value();
  }
  std::string recover() { return error_of(AuditLog::scan_rotation_dir(a(), test_key())); }
};

TEST_F(AuditRecovery, RefusesRecordsItCannotTrust) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"committed under another key",
       [&] { put("committed", encoded(kCommittedTag, record(), test_key(9))); },
       "I/O error: audit rotation record authentication failed"},
      {"prepared without generations",
       [&] { put("prepared", encoded(kPreparedTag, {1, 2, 3, {}})); },
       "I/O error: audit rotation record has an invalid generation list"},
      {"records disagree",
       [&] {
         put("prepared", encoded(kPreparedTag, record()));
         auto other = record();
         other.retention = 2;
         put("committed", encoded(kCommittedTag, other));
       },
       "I/O error: audit rotation prepared and committed records disagree"},
      {"prepared under the committed tag",
       [&] { put("prepared", encoded(kCommittedTag, record())); },
       "I/O error: audit rotation record has invalid magic"},
      {"stray file", [&] { put("notes.txt", {1}); }, "I/O error: unexpected audit rotation artifact: "},
  };
  for (const auto& c : cases) {
    for (const auto& e : fs::directory_iterator(w())) fs::remove(e.path());
    c.setup();
    const auto before = snapshot(dir_.path());
    const std::string got = recover();
    EXPECT_EQ(got.substr(0, c.error.size()), c.error) << c.name;
    EXPECT_EQ(snapshot(dir_.path()), before) << c.name;
  }
  // The stray file also stops every append until it is removed by hand.
  EXPECT_EQ(error_of(AuditLog::load_generations(a(), kFileId, test_key(), {}, false)).substr(0, 47),
            "I/O error: unexpected audit rotation artifact: ");
}

TEST_F(AuditRecovery, WorkPathThatIsNotADirectory) {
  fs::remove(w());
  write_file(w(), {1, 2, 3});
  EXPECT_EQ(recover(), "I/O error: audit rotation work path is not a directory");
}

TEST_F(AuditRecovery, OversizedRecordIsRefusedBeforeReading) {
  std::vector<uint8_t> big(kRecordMaxSize + 1, 0);
  put("prepared", big);
  EXPECT_EQ(recover(), "I/O error: audit rotation record is not a bounded regular file");
}

TEST_F(AuditRecovery, DirectoryWithoutRecordsIsDiscarded) {
  put("new", {1, 2, 3});
  put("prepared.tmp", {4});
  const auto live = read_file(a());
  EXPECT_EQ(recover(), "<success>");
  EXPECT_FALSE(fs::exists(w()));
  EXPECT_EQ(read_file(a()), live);
  // A staged generation without a record is not a state the writer leaves.
  fs::create_directory(w());
  put("generation-0", {1});
  EXPECT_EQ(recover(), "I/O error: unexpected audit rotation artifact: " + (w() / "generation-0").string());
}

TEST_F(AuditRecovery, CommittedRecordFinishesAndDropsBeyondRetention) {
  // A rotation of generations 0..2 under retention 2, stopped after the
  // commit point: A.1 and A.2 are published, generation 2 still staged.
  fs::remove_all(w());
  {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 1);  // now A, A.1, A.2
  }
  fs::create_directory(w());
  RotationRecord r{5, 6, 2, {0, 1, 2}};
  const auto g0 = read_file(a()), g1 = read_file(generation_path(a(), 1));
  fs::rename(generation_path(a(), 2), w() / "generation-2");
  fs::rename(generation_path(a(), 1), generation_path(a(), 2));
  fs::rename(a(), generation_path(a(), 1));
  AuditHeader h;
  h.file_id = kFileId;
  auto hb = h.encode();
  write_file(a(), {hb.begin(), hb.end()});
  put("prepared", encoded(kPreparedTag, r));
  put("committed", encoded(kCommittedTag, r));
  EXPECT_EQ(recover(), "<success>");
  EXPECT_FALSE(fs::exists(w()));
  EXPECT_EQ(listed(), (std::vector<uint32_t>{0, 1, 2}));
  EXPECT_EQ(read_file(generation_path(a(), 1)), g0);
  EXPECT_EQ(read_file(generation_path(a(), 2)), g1);
}

// ---- Listing and history ----

TEST_F(AuditRotation, ListingMarksOddNamesMalformedAndIgnoresOthers) {
  {
    auto log = open_log(a());
    append_n(*log, 1);
  }
  const std::string base = a().filename().string();
  struct Case {
    std::string name;
    bool directory;
    bool malformed;
  };
  const std::vector<Case> cases = {
      {base + ".007", false, true}, {base + ".0", false, true},        {base + ".4294967296", false, true},
      {base + ".2", true, true},    {base + ".1a", false, false},      {base + ".upgrade", false, false},
      {base + ".", false, false},   {base + ".4294967295", false, false},
  };
  for (const auto& c : cases) {
    const fs::path p = dir_.path() / c.name;
    if (c.directory)
      fs::create_directory(p);
    else
      write_file(p, {1});
    auto l = list_generations(a());
    ASSERT_TRUE(l);
    EXPECT_EQ(l->malformed, c.malformed) << c.name;
    fs::remove_all(p);
  }
  auto l = list_generations(dir_.path() / "");
  EXPECT_EQ(l ? std::string("ok") : l.error().display(), "audit log path has no file name");
}

TEST_F(AuditRotation, HistoryFlagsGapsForeignFilesAndMissingLiveFile) {
  {
    auto log = open_log(a(), settings(1, 3));
    append_n(*log, 4);  // A, A.1, A.2, A.3
  }
  auto validity = [&] {
    std::vector<bool> out;
    auto h = AuditLog::read_history(db());
    EXPECT_TRUE(h) << error_of(h);
    const auto reports = AuditLog::verify_history(*h, test_key(), kFileId).value();
    for (const auto& r : reports) out.push_back(r.chain_valid());
    return out;
  };
  EXPECT_EQ(validity(), (std::vector<bool>{true, true, true, true}));

  const auto g2 = read_file(generation_path(a(), 2));
  fs::remove(generation_path(a(), 2));
  EXPECT_EQ(validity(), (std::vector<bool>{true, false, true}));
  write_file(generation_path(a(), 2), g2);

  // A generation from another database: its file id gives it away.
  auto g3 = read_file(generation_path(a(), 3));
  auto foreign = g3;
  store_u64(foreign.data() + 8, kFileId + 1);
  write_file(generation_path(a(), 3), foreign);
  auto h = AuditLog::read_history(db()).value();
  auto reports = AuditLog::verify_history(h, test_key(), kFileId).value();
  EXPECT_FALSE(reports[3].chain_valid());
  EXPECT_EQ(reports[3].verification.break_at, 1u);  // intact, broken at its first sequence
  write_file(generation_path(a(), 3), g3);

  const auto live = read_file(a());
  fs::remove(a());
  EXPECT_EQ(validity(), (std::vector<bool>{false, true, true}));
  write_file(a(), live);

  // A generation replaced by another intact one: the newer seed no longer matches.
  {
    fs::path other_db = dir_.path() / "other";
    auto other = open_log(audit_log_path(other_db), settings(1, 3));
    append_n(*other, 2);
  }
  fs::copy_file(generation_path(audit_log_path(dir_.path() / "other"), 1), generation_path(a(), 1),
                fs::copy_options::overwrite_existing);
  EXPECT_EQ(validity(), (std::vector<bool>{false, false, true, true}));

  for (const auto& n : {"other.vantrel-audit", "other.vantrel-audit.1"}) fs::remove(dir_.path() / n);
  fs::remove(a());
  for (uint32_t g = 1; g <= 3; ++g) fs::remove(generation_path(a(), g));
  EXPECT_EQ(error_of(AuditLog::read_history(db())),
            "I/O error: audit history is missing; no live or retained generation remains");
  write_file(a(), {1, 2});
  EXPECT_EQ(error_of(AuditLog::read_history(db())), "I/O error: audit file is shorter than its header");
  fs::create_directory(w());
  EXPECT_EQ(error_of(AuditLog::read_history(db())),
            "I/O error: audit rotation recovery is pending; reopen the database before verification");
  fs::remove(w());
  write_file(upgrade_image_path(a()), {});
  EXPECT_EQ(error_of(AuditLog::read_history(db())),
            "I/O error: audit upgrade recovery is pending; reopen the database before verification");
}

TEST_F(AuditRotation, SequenceGapAcrossGenerationsInvalidatesTheNewer) {
  {
    auto log = open_log(a(), settings(1, 3), 1);  // version 1: no seed links
    append_n(*log, 3);
  }
  // Drop the only entry of generation 1 (sequence 2) and splice in an entry
  // that chains from zeros but carries sequence 7.
  auto g1 = read_file(generation_path(a(), 1));
  g1.resize(kHeaderSize);
  auto covered = entry_covered_bytes(1, 7, 2, {});
  auto entry = encode_entry(covered, chain_tag(test_key(), {}, covered));
  g1.insert(g1.end(), entry.begin(), entry.end());
  write_file(generation_path(a(), 1), g1);
  auto reports = AuditLog::verify_history(AuditLog::read_history(db()).value(), test_key(), kFileId).value();
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_TRUE(reports[2].chain_valid());
  EXPECT_FALSE(reports[1].chain_valid());
  EXPECT_EQ(reports[1].verification.break_at, 7u);
  // The memory was cleared by the invalid generation: no check for the live file.
  EXPECT_TRUE(reports[0].chain_valid());
}

}  // namespace
}  // namespace dz::core::audit

#include "core/audit/rotation_recovery.hpp"

#include <string>

#include "core/audit/format.hpp"
#include "core/audit/generations.hpp"

namespace dz::core::audit {

namespace fs = std::filesystem;

namespace {

constexpr size_t kRecordReadBound = kRecordMaxSize + 1;

fs::path work_entry(const fs::path& audit_path, const char* name) { return rotation_work_path(audit_path) / name; }

fs::path staged_path(const fs::path& audit_path, uint32_t g) {
  return rotation_work_path(audit_path) / ("generation-" + std::to_string(g));
}

IoError unexpected_artifact(const fs::path& path) {
  return invalid_data("unexpected audit rotation artifact: " + path.string());
}

IoResult<bool> present(const fs::path& p) { return path_present(p); }

// Moves a file after making sure it is a regular file.
IoResult<void> move_regular(const fs::path& from, const fs::path& to) {
  DZ_CHECK(ensure_regular_file(from));
  return rename_path(from, to);
}

IoResult<void> remove_regular_if_present(const fs::path& p) {
  if (!DZ_TRY(present(p))) return {};
  DZ_CHECK(ensure_regular_file(p));
  return remove_file(p);
}

// The records, their temporary files and the unpublished successor: the
// names the writer itself puts in the work directory.
IoResult<void> remove_known_artifacts(const fs::path& audit_path) {
  for (const char* name : {"new", "prepared", "committed", "prepared.tmp", "committed.tmp"})
    DZ_CHECK(remove_regular_if_present(work_entry(audit_path, name)));
  return {};
}

// Fails with the first entry left in the work directory, if any.
IoResult<void> require_work_dir_empty(const fs::path& audit_path) {
  const fs::path w = rotation_work_path(audit_path);
  auto names = DZ_TRY(list_directory(w));
  if (!names.empty()) return fail(unexpected_artifact(w / names.front()));
  return {};
}

IoResult<void> remove_work_dir(const fs::path& audit_path) {
  DZ_CHECK(remove_directory(rotation_work_path(audit_path)));
  return sync_parent_directory(audit_path);
}

IoResult<void> finish_rotation(const fs::path& audit_path, const RotationRecord& c) {
  const fs::path w = rotation_work_path(audit_path);
  if (!DZ_TRY(present(audit_path)) || DZ_TRY(present(w / "new")))
    return fail(invalid_data("committed audit rotation is missing its live successor"));
  DZ_CHECK(ensure_regular_file(audit_path));

  auto listing = list_generations(audit_path);
  if (!listing)
    return fail(invalid_data("cannot inspect committed audit rotation: " + listing.error().display()));
  std::vector<uint32_t> expected = {0};
  for (uint32_t g : c.generations)
    if (g < c.retention) expected.push_back(g + 1);
  bool matches = !listing->malformed && listing->generations.size() == expected.size();
  for (size_t i = 0; matches && i < expected.size(); ++i) matches = listing->generations[i].number == expected[i];
  if (!matches) return fail(invalid_data("committed audit generations do not match the authenticated rotation record"));
  for (const Generation& g : listing->generations) DZ_CHECK(ensure_regular_file(g.path));

  for (uint32_t g : c.generations)
    if (g < c.retention && DZ_TRY(present(staged_path(audit_path, g))))
      return fail(invalid_data("committed audit generation " + std::to_string(g) + " was not published"));
  for (uint32_t g : c.generations)
    if (g >= c.retention) DZ_CHECK(remove_regular_if_present(staged_path(audit_path, g)));
  DZ_CHECK(sync_parent_directory(audit_path));
  return sync_directory_itself(w);
}

IoResult<void> clean_up_rotation(const fs::path& audit_path) {
  const fs::path w = rotation_work_path(audit_path);
  for (const char* name : {"prepared", "prepared.tmp", "committed.tmp"})
    DZ_CHECK(remove_regular_if_present(w / name));
  DZ_CHECK(sync_directory_itself(w));
  for (const std::string& name : DZ_TRY(list_directory(w)))
    if (name != "committed") return fail(unexpected_artifact(w / name));
  DZ_CHECK(remove_regular_if_present(w / "committed"));
  DZ_CHECK(sync_directory_itself(w));
  DZ_CHECK(require_work_dir_empty(audit_path));
  return remove_work_dir(audit_path);
}

}  // namespace

IoResult<void> sync_directory_itself(const fs::path& dir) { return sync_parent_directory(dir / ".directory-sync"); }

IoResult<void> ensure_regular_file(const fs::path& path) {
  DZ_TRY(open_regular(path, false));
  return {};
}

IoError rotation_and_rollback_failed(const IoError& step, const IoError& rollback) {
  return io_message(IoErrorKind::Other,
                    "audit rotation failed (" + step.display() + "); rollback also failed (" + rollback.display() + ")");
}

IoResult<void> write_rotation_record(const fs::path& destination, const RecordTag& tag, const RotationRecord& record,
                                     const AuditKey& key) {
  auto bytes = encode_rotation_record(tag, record, key);
  if (!bytes) return fail(invalid_data(bytes.error()));
  fs::path tmp = destination;
  tmp += ".tmp";
  {
    FileDesc f = DZ_TRY(create_new(tmp, false));
    DZ_CHECK(write_all(f, *bytes));
    DZ_CHECK(sync_data(f));
  }
  DZ_CHECK(rename_path(tmp, destination));
  return sync_parent_directory(destination);
}

IoResult<std::optional<RotationRecord>> read_rotation_record(const fs::path& path, const RecordTag& expected_tag,
                                                             const AuditKey& key) {
  auto opened = open_regular(path, false);
  if (!opened) {
    if (opened.error().kind == IoErrorKind::NotFound) return std::nullopt;
    return fail(std::move(opened).error());
  }
  const uint64_t size = DZ_TRY(file_size(*opened));
  const IoError unbounded = invalid_data("audit rotation record is not a bounded regular file");
  if (size > kRecordMaxSize) return fail(unbounded);
  // The size can change under us; the read itself is bounded as well.
  std::vector<uint8_t> bytes(std::min<uint64_t>(size + 1, kRecordReadBound));
  size_t got = DZ_TRY(read_some_all(*opened, bytes));
  if (got == bytes.size() && bytes.size() < kRecordReadBound) {
    // The file grew since its size was taken: read on up to the bound.
    bytes.resize(kRecordReadBound);
    got += DZ_TRY(read_some_all(*opened, std::span<uint8_t>(bytes).subspan(got)));
  }
  if (got > kRecordMaxSize) return fail(unbounded);
  bytes.resize(got);
  auto record = decode_rotation_record(bytes, expected_tag, key);
  if (!record) return fail(invalid_data(record.error()));
  return std::move(*record);
}

IoResult<void> discard_rotation(const fs::path& audit_path) {
  if (!DZ_TRY(present(audit_path))) return fail(invalid_data("audit rotation work exists but the live log is missing"));
  DZ_CHECK(ensure_regular_file(audit_path));
  DZ_CHECK(remove_known_artifacts(audit_path));
  DZ_CHECK(require_work_dir_empty(audit_path));
  return remove_work_dir(audit_path);
}

IoResult<void> roll_back_rotation(const fs::path& audit_path, const RotationRecord& p) {
  const fs::path w = rotation_work_path(audit_path);
  const fs::path successor = w / "new";
  const auto& gens = p.generations;
  if (DZ_TRY(present(successor))) {
    // The successor was never published: only staging can have happened.
    DZ_CHECK(ensure_regular_file(successor));
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      const uint32_t g = *it;
      const fs::path staged = staged_path(audit_path, g), home = generation_path(audit_path, g);
      const bool staged_exists = DZ_TRY(present(staged)), home_exists = DZ_TRY(present(home));
      if (staged_exists == home_exists)
        return fail(invalid_data("ambiguous audit rotation staging state for generation " + std::to_string(g)));
      if (staged_exists)
        DZ_CHECK(move_regular(staged, home));
      else
        DZ_CHECK(ensure_regular_file(home));
    }
  } else {
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      const uint32_t g = *it;
      if (g >= p.retention || DZ_TRY(present(staged_path(audit_path, g)))) continue;
      const fs::path published = generation_path(audit_path, g + 1);
      if (!DZ_TRY(present(published)))
        return fail(invalid_data("missing published audit generation " + std::to_string(uint64_t{g} + 1)));
      DZ_CHECK(move_regular(published, staged_path(audit_path, g)));
    }
    if (!DZ_TRY(present(audit_path))) return fail(invalid_data("published audit successor is missing during rollback"));
    DZ_CHECK(move_regular(audit_path, successor));
    for (auto it = gens.rbegin(); it != gens.rend(); ++it) {
      const uint32_t g = *it;
      const fs::path staged = staged_path(audit_path, g), home = generation_path(audit_path, g);
      if (!DZ_TRY(present(staged)) || DZ_TRY(present(home)))
        return fail(invalid_data("cannot restore audit generation " + std::to_string(g)));
      DZ_CHECK(move_regular(staged, home));
    }
  }
  // Every generation is home again. The prepared record goes before the
  // unpublished successor: while the record remains, the successor's presence
  // is what tells a repeated roll-back that nothing was published, and without
  // it a crash here would make the next recovery undo a publication that never
  // happened.
  DZ_CHECK(sync_parent_directory(audit_path));
  DZ_CHECK(sync_directory_itself(w));
  DZ_CHECK(remove_regular_if_present(w / "prepared"));
  DZ_CHECK(sync_directory_itself(w));
  DZ_CHECK(remove_regular_if_present(successor));
  DZ_CHECK(remove_known_artifacts(audit_path));
  DZ_CHECK(require_work_dir_empty(audit_path));
  return remove_work_dir(audit_path);
}

IoResult<void> roll_forward_rotation(const fs::path& audit_path, const RotationRecord& committed) {
  DZ_CHECK(finish_rotation(audit_path, committed));
  return clean_up_rotation(audit_path);
}

IoResult<void> recover_rotation(const fs::path& audit_path, const AuditKey& key) {
  const fs::path w = rotation_work_path(audit_path);
  const EntryType type = DZ_TRY(entry_type(w));
  if (type == EntryType::Missing) return {};
  if (type != EntryType::Directory) return fail(invalid_data("audit rotation work path is not a directory"));
  auto prepared = DZ_TRY(read_rotation_record(w / "prepared", kPreparedTag, key));
  auto committed = DZ_TRY(read_rotation_record(w / "committed", kCommittedTag, key));
  if (committed) {
    if (prepared && *prepared != *committed)
      return fail(invalid_data("audit rotation prepared and committed records disagree"));
    return roll_forward_rotation(audit_path, *committed);
  }
  if (prepared) return roll_back_rotation(audit_path, *prepared);
  return discard_rotation(audit_path);
}

}  // namespace dz::core::audit

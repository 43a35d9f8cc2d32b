// The files of a rotation in progress: the work directory beside `A`, the two
// authenticated records in it, and the procedures that finish or undo a
// rotation from what the records say.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "core/file_ops.hpp"
#include "core/audit/rotation_record.hpp"

namespace dz::core::audit {

// The work directory's own entries are made durable by syncing the parent of
// a name inside it; that name is never created.
IoResult<void> sync_directory_itself(const std::filesystem::path& dir);

// Opens and closes the path to make sure it is a regular file (and not a link
// or anything else) before it is moved or removed.
IoResult<void> ensure_regular_file(const std::filesystem::path& path);

// "audit rotation failed ({}); rollback also failed ({})".
IoError rotation_and_rollback_failed(const IoError& step, const IoError& rollback);

IoResult<void> write_rotation_record(const std::filesystem::path& destination, const RecordTag& tag,
                                     const RotationRecord& record, const AuditKey& key);
// Absent when the file does not exist.
IoResult<std::optional<RotationRecord>> read_rotation_record(const std::filesystem::path& path,
                                                             const RecordTag& expected_tag, const AuditKey& key);

// Removes a work directory that holds no record.
IoResult<void> discard_rotation(const std::filesystem::path& audit_path);
// Returns every generation to where it was before the rotation.
IoResult<void> roll_back_rotation(const std::filesystem::path& audit_path, const RotationRecord& prepared);
// Completes a committed rotation and removes the work directory.
IoResult<void> roll_forward_rotation(const std::filesystem::path& audit_path, const RotationRecord& committed);

// The recovery check: nothing when no rotation is pending, else finishes or
// undoes it.
IoResult<void> recover_rotation(const std::filesystem::path& audit_path, const AuditKey& key);

}  // namespace dz::core::audit

// Damage for integrity, backup and compaction tests: frames and commit
// slots rewritten through the page I/O and sealed again with the test keys.
#pragma once

#include <functional>

#include "fixture.hpp"
#include "storage/io/file_header.hpp"

namespace dz::txn::test {

std::array<uint8_t, storage::kFrameSize> read_raw(Db& db, PageId id);
// Decrypts page `id`, lets `change` edit the body and seals it again under
// the same id (checksum recomputed unless `keep_checksum`).
void patch_page(Db& db, PageId id, const std::function<void(storage::BodyMut)>& change,
                bool keep_checksum = false);
Page body_of(Db& db, PageId id);
storage::HeaderImage header_of(Db& db);
size_t active_slot(Db& db);
storage::CommitRecord slot_record(Db& db, size_t s);
void write_slot_image(Db& db, size_t s, const storage::SlotImage& image);
// Re-seals both slots from the active record after `change`.
void patch_slots(Db& db, const std::function<void(storage::CommitRecord&)>& change);

// Table "t": 20 short rows and one 20000-byte value (a three-page chain);
// table "u": 200 rows under one branch; a second commit rewrites rows of
// both, so the file has a pending-free chain. Both slots hold the last
// commit.
struct Layout {
  Db db;
  PageId t_leaf = 0;
  size_t chain_cell = 0;
  std::vector<PageId> chain;
  PageId u_root = 0;
  std::vector<PageId> u_children;  // cells' children, then the right child
  std::vector<std::vector<uint8_t>> u_keys;
  CommitRecord record;
};

Layout build(SyncMode mode);

}  // namespace dz::txn::test

// The descriptors of the trees a compiled statement reads, each kept with
// the commit it was read at, so that a run looks each tree's name up once
// per commit that changed the tree instead of once or twice per run. A
// descriptor is the commit's: the same database at the same commit
// generation names the same roots, depths and counts, and a later commit
// that the manager's change notes show left the tree alone names the same
// ones (a read of the edge table right after an atom was written looks up
// nothing). Snapshots with a write transaction's overlay or a read budget
// resolve through themselves, as do names the commit does not hold.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "sql/access/scan_source.hpp"
#include "txn/table_changes.hpp"

namespace dz::sql {

class TreeMemo {
 public:
  // What `snapshot.resolve_table(tree)` answers.
  Result<txn::TableDescriptor, storage::StorageError> resolve(txn::ReadTxn& snapshot, std::string_view tree);

 private:
  // Keeps `descriptor` as the tree's at `generation` (of `manager`).
  // Requires: mu_ not held.
  void remember(uint64_t manager, std::string_view tree, const txn::TableDescriptor& descriptor, uint64_t generation);

  struct Tree {
    std::string name;
    txn::TableDescriptor descriptor;
    uint64_t generation = 0;  // a commit the descriptor is right for
    txn::TableChangeWatch changes;  // read under mu_
  };

  std::mutex mu_;
  uint64_t manager_id_ = 0;
  std::vector<Tree> trees_;  // guarded by mu_
};

// The snapshot as a scan source whose tree names resolve through a memo.
class MemoScanSource final : public ScanSource {
 public:
  MemoScanSource(txn::ReadTxn& snapshot, TreeMemo& memo) : inner_(snapshot), snapshot_(snapshot), memo_(memo) {}

  const CancelFlag* cancel() const override { return inner_.cancel(); }
  Result<txn::TableDescriptor, storage::StorageError> resolve(std::string_view tree) override {
    return memo_.resolve(snapshot_, tree);
  }
  Result<const storage::Page*, storage::StorageError> page(storage::PageId id,
                                                            std::span<const storage::PageId> pending) override {
    return inner_.page(id, pending);
  }
  Result<std::optional<txn::Bytes>, storage::StorageError> get(std::string_view tree, txn::ByteView key) override;
  Result<std::optional<txn::ByteView>, storage::StorageError> find(std::string_view tree, txn::ByteView key,
                                                                  txn::Bytes& spill) override;
  void read_ahead(std::string_view tree, std::span<const txn::ByteView> keys) override;
  uint64_t pages_read_from_file() const override { return inner_.pages_read_from_file(); }
  Result<txn::Bytes, storage::StorageError> overflow(storage::PageId first, uint32_t length) override {
    return inner_.overflow(first, length);
  }
  Result<void, storage::StorageError> charge(uint64_t length) override { return inner_.charge(length); }
  bool has_budget() const override { return inner_.has_budget(); }
  void add_scanned(uint64_t cells) override { inner_.add_scanned(cells); }
  txn::ReadTxn* committed_snapshot() override { return inner_.committed_snapshot(); }

 private:
  ReadScanSource inner_;
  txn::ReadTxn& snapshot_;
  TreeMemo& memo_;
};

}  // namespace dz::sql

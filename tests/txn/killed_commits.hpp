// File-backed databases for the kill tests: a forked child opens the file,
// commits and dies at a chosen moment; the parent opens the file again and
// checks what the kill left. Each commit's changes follow from a seed and
// the commit's number, so the parent can rebuild the state of any commit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fixture.hpp"

namespace dz::txn::test {

using TableState = std::map<std::string, Rows>;

// A manager over the file at `path` through the file back end.
Result<std::unique_ptr<TxnManager>, StorageError> open_file(const std::string& path, SyncMode mode,
                                                            bool create);

// Commit `k`'s changes (k from 1): the first creates tables "a", "b", "c"
// and "meta"; each inserts new keys, overwrites and deletes others, stores
// some values long enough for overflow pages, appends keys past the end of
// "c", puts a batch of new values and deletes a batch of keys, and sets the
// counter ("meta", "n") to k.
void apply_commit(WriteTxn& w, uint64_t seed, int k);
void apply_commit(TableState& model, uint64_t seed, int k);

// The tables after commit k (none before the first), rebuilt by replaying
// the commits; the latest few are kept, since runs ask near their end.
class ModelStates {
 public:
  explicit ModelStates(uint64_t seed) : seed_(seed) { kept_[0]; }
  const TableState& at(int k);

 private:
  uint64_t seed_;
  std::map<int, TableState> kept_;
};

// The counter of a checked state; 0 before the first commit.
int counter_of(const TableState& tables);

// Changes one byte inside the active commit slot of the file at `path`, so
// that the slot fails its checks.
void damage_active_slot(const std::string& path);

// Runs `body` in a forked child that exits with 0 when it returns; gives
// the child's wait status.
int run_in_child(const std::function<void()>& body);

// Arms a fault hook in this process that kills it right before its `n`-th
// (0-based) pwrite from now on.
void kill_before_pwrite(int n);
// Arms a fault hook that only counts pwrites; `pwrites_seen` reads the count.
void count_pwrites();
int pwrites_seen();
void disarm_pwrite_hook();

// A fresh directory under /tmp, removed with the object.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string file(const std::string& name) const { return path + "/" + name; }
  std::string path;
};

}  // namespace dz::txn::test

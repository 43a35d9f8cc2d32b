// The reusable buffers of the INSERT executor. Each thread keeps one scratch
// in a slot; a statement borrows it for its run and gives it back, so that
// the encoded rows of a long run of single-row INSERTs reuse one buffer. A
// trigger body that inserts while the slot is borrowed gets a fresh scratch.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace dz::sql {

struct InsertScratch {
  std::vector<uint8_t> bytes;

  // A fresh scratch with empty buffers.
  static std::unique_ptr<InsertScratch> make();
  // Releases a scratch made by `make`.
  static void drop(std::unique_ptr<InsertScratch> scratch);

  // The calling thread's slot, created on the thread's first use: a borrow
  // flag and one scratch.
  struct Slot {
    bool borrowed = false;
    InsertScratch* scratch = nullptr;
  };
  static Slot& tls_get();
};

// Borrows the thread's scratch when it is free, else a fresh one; gives it
// back on every path out.
class InsertScratchLease {
 public:
  InsertScratchLease();
  ~InsertScratchLease();
  InsertScratchLease(const InsertScratchLease&) = delete;
  InsertScratchLease& operator=(const InsertScratchLease&) = delete;

  InsertScratch& get() { return *scratch_; }

 private:
  InsertScratch* scratch_ = nullptr;
  std::unique_ptr<InsertScratch> own_;
};

}  // namespace dz::sql

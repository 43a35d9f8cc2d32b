#include "sql/write/insert_scratch.hpp"

namespace dz::sql {

namespace {

// Buffers grown past this are released when given back, so that one huge
// row does not pin its memory for the thread's lifetime.
constexpr size_t kKeptCapacity = 1 << 20;

struct ThreadSlot {
  InsertScratch::Slot slot;
  InsertScratch scratch;
  ThreadSlot() { slot.scratch = &scratch; }
};

}  // namespace

std::unique_ptr<InsertScratch> InsertScratch::make() { return std::make_unique<InsertScratch>(); }

void InsertScratch::drop(std::unique_ptr<InsertScratch> scratch) { scratch.reset(); }

InsertScratch::Slot& InsertScratch::tls_get() {
  thread_local ThreadSlot t;
  return t.slot;
}

InsertScratchLease::InsertScratchLease() {
  InsertScratch::Slot& slot = InsertScratch::tls_get();
  if (!slot.borrowed) {
    slot.borrowed = true;
    scratch_ = slot.scratch;
    return;
  }
  own_ = InsertScratch::make();
  scratch_ = own_.get();
}

InsertScratchLease::~InsertScratchLease() {
  if (own_) {
    InsertScratch::drop(std::move(own_));
    return;
  }
  InsertScratch::Slot& slot = InsertScratch::tls_get();
  if (scratch_->bytes.capacity() > kKeptCapacity) std::vector<uint8_t>().swap(scratch_->bytes);
  slot.borrowed = false;
}

}  // namespace dz::sql

// The shared cancellation flag behind the host's CancelToken and the
// database-wide token. One byte in a reference-counted block: non-zero means
// cancelled, and once set it never returns to zero. Engine code only reads it,
// without locks; any thread may set it at any time.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

namespace dz {

class CancelFlag {
 public:
  // A fresh, untripped flag with its own block.
  static CancelFlag make() { return CancelFlag(std::make_shared<std::atomic<uint8_t>>(0)); }

  CancelFlag() = default;  // the empty handle: never cancelled

  bool is_cancelled() const {
    return block_ != nullptr && block_->load(std::memory_order_relaxed) != 0;
  }
  void cancel() const {
    if (block_) block_->store(1, std::memory_order_relaxed);
  }
  bool empty() const { return block_ == nullptr; }
  bool same_block(const CancelFlag& other) const { return block_ == other.block_; }

 private:
  explicit CancelFlag(std::shared_ptr<std::atomic<uint8_t>> block) : block_(std::move(block)) {}
  std::shared_ptr<std::atomic<uint8_t>> block_;
};

// Long loops poll the flag every 256 rows or steps: call `tick()` once per step.
class CancelPoll {
 public:
  static constexpr uint32_t kInterval = 256;
  explicit CancelPoll(const CancelFlag* flag) : flag_(flag) {}

  // True when this step is a polling point and the flag is set.
  bool tick() {
    if (++count_ < kInterval) return false;
    count_ = 0;
    return flag_ != nullptr && flag_->is_cancelled();
  }
  // Reads the flag now, whatever the step count.
  bool check_now() const { return flag_ != nullptr && flag_->is_cancelled(); }

 private:
  const CancelFlag* flag_;
  uint32_t count_ = 0;
};

}  // namespace dz

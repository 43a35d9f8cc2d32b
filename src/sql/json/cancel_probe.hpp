// The cancellation pair of one JSON operation: the statement's optional
// cancel flag and a step counter. Long walks make one probed step per value
// or member (the flag is read at every 256th step); byte copies and
// comparisons read the flag before each chunk of at most 8192 bytes. Without
// a flag nothing is read, so one body serves the cancellable and the plain
// form of every operation.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "sql/types/sql_error.hpp"

namespace dz::sql {

inline constexpr size_t kJsonChunkBytes = 8192;

class CancelProbe {
 public:
  CancelProbe() = default;  // no flag: never interrupted
  explicit CancelProbe(const CancelFlag* flag) : flag_(flag != nullptr && !flag->empty() ? flag : nullptr) {}

  bool has_flag() const { return flag_ != nullptr; }
  const CancelFlag* flag() const { return flag_; }
  uint64_t steps() const { return steps_; }

  // One probed step: Interrupted when this is a 256th step and the flag is set.
  Result<void, SqlError> step() {
    if (flag_ == nullptr) return {};
    if ((++steps_ & 0xFF) != 0) return {};
    return poll();
  }
  // Reads the flag now.
  Result<void, SqlError> poll() const {
    if (flag_ != nullptr && flag_->is_cancelled()) return fail(SqlError::interrupted());
    return {};
  }
  // The flag reads of a chunked pass over n bytes: one before each chunk.
  Result<void, SqlError> poll_chunks(size_t n) const {
    if (flag_ == nullptr) return {};
    for (size_t done = 0; done < n; done += kJsonChunkBytes) DZ_CHECK(poll());
    return {};
  }

  // Byte equality compared chunk by chunk.
  Result<bool, SqlError> equal_bytes(std::string_view a, std::string_view b) const {
    if (a.size() != b.size()) return false;
    for (size_t done = 0; done < a.size(); done += kJsonChunkBytes) {
      DZ_CHECK(poll());
      size_t n = std::min(kJsonChunkBytes, a.size() - done);
      if (std::memcmp(a.data() + done, b.data() + done, n) != 0) return false;
    }
    return true;
  }
  // Appends `bytes` to `out` chunk by chunk.
  Result<void, SqlError> append_bytes(std::string& out, std::string_view bytes) const {
    if (flag_ == nullptr) {
      out.append(bytes);
      return {};
    }
    for (size_t done = 0; done < bytes.size(); done += kJsonChunkBytes) {
      DZ_CHECK(poll());
      out.append(bytes.substr(done, kJsonChunkBytes));
    }
    return {};
  }

 private:
  const CancelFlag* flag_ = nullptr;
  uint64_t steps_ = 0;
};

}  // namespace dz::sql

// Records the file system calls the storage layer makes and fails a chosen
// one, through the layer's fault hook. One recorder at a time (RAII).
#pragma once

#include <string>
#include <vector>

namespace dz::storage::testing {

class FaultRecorder {
 public:
  FaultRecorder();
  ~FaultRecorder();
  FaultRecorder(const FaultRecorder&) = delete;
  FaultRecorder& operator=(const FaultRecorder&) = delete;

  // Fails the `nth` (0-based) call named `call` with `err`; `times` calls in a
  // row from there on.
  void fail(const std::string& call, int err, int nth = 0, int times = 1);
  const std::vector<std::string>& calls() const;
  void clear();
};

}  // namespace dz::storage::testing

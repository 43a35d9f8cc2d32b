// Opening many sealed atoms at once: a region's rows are opened on the pool
// in runs of sixteen, each run's atom keys unwrapped and derived together
// (key_wrap_many.hpp, content_keys_many.hpp) and its tags computed side by
// side (payload_cipher_many.hpp), each row into its own slot. A whole-region load
// (a scan build, a persisted segment's rehydration) spends most of its time
// here.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "mem/error/memory_error.hpp"
#include "mem/sealed/sealed_atom.hpp"

namespace dz::mem {

// One row to open (views valid during the call).
struct SealedOpenInput {
  int64_t id = 0;
  const WrappedKey* wrapped_key = nullptr;
  std::span<const uint8_t> sealed;
};

// Run on the opened content of row `index` right after it is opened, on the
// opening thread; its error counts as that row's.
using SealedOpenCheck = std::function<Result<void, MemoryError>(size_t index, SealedContent& content)>;

// Every row's text, payload and embedding, in row order. The error is the
// one a row-by-row pass (open, then check, row after row) meets first: that
// of the lowest failing row; a set cancel flag gives Interrupted.
Result<std::vector<SealedContent>, MemoryError> open_sealed_atoms(const Key32& atom_wrap_key,
                                                                  std::span<const SealedOpenInput> rows,
                                                                  const CancelFlag* cancel,
                                                                  const SealedOpenCheck& check = {});

// Runs of rows opened together, process-wide: tests bound the runs a load
// takes (one per sixteen rows).
uint64_t sealed_open_runs();

}  // namespace dz::mem

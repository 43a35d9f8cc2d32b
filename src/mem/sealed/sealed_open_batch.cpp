#include "mem/sealed/sealed_open_batch.hpp"

#include <algorithm>
#include <atomic>

#include "base/thread_pool.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "storage/crypto/payload_cipher_many.hpp"

namespace dz::mem {

namespace {

// Rows opened together: their tags are computed side by side.
constexpr size_t kRun = 16;

std::atomic<uint64_t> g_runs{0};

// Opens `rows` (row `first` onwards of the batch) into `out`, row after row
// as a one-by-one pass would: the error is that of the first failing row,
// after the rows before it were opened and checked.
Result<void, MemoryError> open_run(const Key32& atom_wrap_key, std::span<const SealedOpenInput> rows, size_t first,
                                   std::span<SealedContent> out, const SealedOpenCheck& check) {
  const size_t n = rows.size();
  std::vector<const WrappedKey*> wrapped(n);
  for (size_t i = 0; i < n; ++i) wrapped[i] = rows[i].wrapped_key;
  std::vector<Result<storage::DataMacKeys, MemoryError>> keys(n);
  sealed_atoms_keys(atom_wrap_key, wrapped, keys);
  std::vector<storage::PayloadToOpen> payloads;
  payloads.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (!keys[i]) continue;
    payloads.push_back(storage::PayloadToOpen{&*keys[i], sealed_atom_context(rows[i].id), rows[i].sealed});
  }
  std::vector<Result<std::vector<uint8_t>, storage::StorageError>> plains(payloads.size());
  storage::decrypt_payloads(payloads, plains);
  // Every plaintext is wiped on the way out, the rows after a failing one
  // included.
  struct Wipe {
    std::vector<Result<std::vector<uint8_t>, storage::StorageError>>& plains;
    ~Wipe() {
      for (auto& p : plains) {
        if (p) scrub_bytes(*p);
      }
    }
  } wipe{plains};
  size_t next_keyed = 0;
  for (size_t i = 0; i < n; ++i) {
    if (!keys[i]) return fail(std::move(keys[i]).error());
    auto& plain = plains[next_keyed++];
    if (!plain) return fail(tampered_or(rows[i].id, std::move(plain).error()));
    out[i] = DZ_TRY(sealed_content_from_blob(*plain, true));
    if (check) DZ_CHECK(check(first + i, out[i]));
  }
  return {};
}

}  // namespace

Result<std::vector<SealedContent>, MemoryError> open_sealed_atoms(const Key32& atom_wrap_key,
                                                                  std::span<const SealedOpenInput> rows,
                                                                  const CancelFlag* cancel,
                                                                  const SealedOpenCheck& check) {
  std::vector<SealedContent> out(rows.size());
  const size_t runs = (rows.size() + kRun - 1) / kRun;
  auto opened = parallel_for<MemoryError>(
      runs,
      [&](size_t r) -> Result<void, MemoryError> {
        const size_t first = r * kRun;
        const size_t count = std::min(kRun, rows.size() - first);
        g_runs.fetch_add(1, std::memory_order_relaxed);
        return open_run(atom_wrap_key, rows.subspan(first, count), first, std::span(out).subspan(first, count), check);
      },
      cancel, MemoryError::interrupted());
  if (!opened) return fail(std::move(opened).error());
  return out;
}

uint64_t sealed_open_runs() { return g_runs.load(std::memory_order_relaxed); }

}  // namespace dz::mem

#include "mem/sealed/sealed_open_batch.hpp"

#include "base/thread_pool.hpp"

namespace dz::mem {

Result<std::vector<SealedContent>, MemoryError> open_sealed_atoms(const Key32& atom_wrap_key,
                                                                  std::span<const SealedOpenInput> rows,
                                                                  const CancelFlag* cancel,
                                                                  const SealedOpenCheck& check) {
  std::vector<SealedContent> out(rows.size());
  auto opened = parallel_for<MemoryError>(
      rows.size(),
      [&](size_t i) -> Result<void, MemoryError> {
        const SealedOpenInput& row = rows[i];
        out[i] = DZ_TRY(open_sealed_atom_with_embedding(atom_wrap_key, *row.wrapped_key, row.id, row.sealed));
        if (check) DZ_CHECK(check(i, out[i]));
        return {};
      },
      cancel, MemoryError::interrupted());
  if (!opened) return fail(std::move(opened).error());
  return out;
}

}  // namespace dz::mem

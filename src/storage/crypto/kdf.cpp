#include "storage/crypto/kdf.hpp"

#include <argon2.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>

namespace dz::storage {
namespace {

thread_local Argon2AllocationLog* t_alloc_log = nullptr;
// The allocation callback cannot report why it failed; this flag tells the
// caller that our own allocation (not the computation) ran out of memory.
thread_local bool t_alloc_failed = false;

StorageError invalid(std::string message) {
  return StorageError::io_message(IoErrorKind::InvalidInput, std::move(message));
}
StorageError out_of_memory(std::string message) {
  return StorageError::io_message(IoErrorKind::OutOfMemory, std::move(message));
}

int allocate_work_area(uint8_t** memory, size_t bytes) {
  if (t_alloc_log) {
    ++t_alloc_log->calls;
    t_alloc_log->last_bytes = bytes;
  }
  size_t rounded = (bytes + 63) / 64 * 64;
  void* p = rounded == 0 ? nullptr : std::aligned_alloc(64, rounded);
  if (p == nullptr) {
    t_alloc_failed = true;
    *memory = nullptr;
    return ARGON2_MEMORY_ALLOCATION_ERROR;
  }
  std::memset(p, 0, rounded);
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}

void free_work_area(uint8_t* memory, size_t bytes) {
  // The work area holds passphrase-derived state.
  if (memory) secure_zero(memory, bytes);
  std::free(memory);
}

// Physical memory in bytes, or 0 when it cannot be determined.
uint64_t physical_memory() {
  long pages = ::sysconf(_SC_PHYS_PAGES);
  long page_size = ::sysconf(_SC_PAGESIZE);
  if (pages <= 0 || page_size <= 0) return 0;
  uint64_t total;
  if (__builtin_mul_overflow(static_cast<uint64_t>(pages), static_cast<uint64_t>(page_size),
                             &total)) {
    return 0;
  }
  return total;
}

}  // namespace

void set_argon2_allocation_log(Argon2AllocationLog* log) { t_alloc_log = log; }

Result<Key32, StorageError> pbkdf2_hmac_sha256(std::span<const uint8_t> passphrase,
                                               std::span<const uint8_t, 16> salt,
                                               uint32_t iterations) {
  if (iterations < kPbkdf2MinIterations) {
    return fail(invalid("PBKDF2 iterations too low: " + std::to_string(iterations) +
                        " (minimum " + std::to_string(kPbkdf2MinIterations) + ")"));
  }
  if (iterations > kPbkdf2MaxIterations) {
    return fail(invalid("PBKDF2 iterations too high: " + std::to_string(iterations) +
                        " (maximum " + std::to_string(kPbkdf2MaxIterations) + ")"));
  }
  if (passphrase.size() > static_cast<size_t>(INT32_MAX)) {
    return fail(invalid("passphrase is too long"));
  }
  Key32 key;
  static const uint8_t kEmpty = 0;
  const char* pass = passphrase.empty() ? reinterpret_cast<const char*>(&kEmpty)
                                        : reinterpret_cast<const char*>(passphrase.data());
  if (PKCS5_PBKDF2_HMAC(pass, static_cast<int>(passphrase.size()), salt.data(), 16,
                        static_cast<int>(iterations), EVP_sha256(), 32, key.data()) != 1) {
    return fail(invalid("PBKDF2 computation failed"));
  }
  return key;
}

Result<Key32, StorageError> argon2id_derive(std::span<const uint8_t> passphrase,
                                            std::span<const uint8_t, 16> salt, uint32_t memory_kib,
                                            uint32_t time_cost, uint32_t parallelism) {
  if (time_cost > kArgon2MaxTimeCost) {
    return fail(invalid("Argon2 time cost too high: " + std::to_string(time_cost) + " (maximum " +
                        std::to_string(kArgon2MaxTimeCost) + ")"));
  }
  if (parallelism > kArgon2MaxParallelism) {
    return fail(invalid("Argon2 parallelism too high: " + std::to_string(parallelism) +
                        " (maximum " + std::to_string(kArgon2MaxParallelism) + ")"));
  }
  if (memory_kib < 8 || static_cast<uint64_t>(memory_kib) < 8ull * parallelism) {
    return fail(invalid("memory cost is too small"));
  }
  if (time_cost == 0) return fail(invalid("time cost is too small"));
  if (parallelism == 0) return fail(invalid("not enough threads"));

  uint64_t per_lane_group = 4ull * parallelism;
  uint64_t blocks = per_lane_group * (memory_kib / per_lane_group);
  uint64_t required = blocks * 1024;
  uint64_t physical = physical_memory();
  if (physical != 0 && physical < required) {
    return fail(out_of_memory("Argon2 memory cost of " + std::to_string(required >> 20) +
                              " MiB exceeds this machine's " + std::to_string(physical >> 20) +
                              " MiB of physical memory"));
  }
  if (passphrase.size() > UINT32_MAX) return fail(invalid(argon2_error_message(ARGON2_PWD_TOO_LONG)));

  Key32 key;
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  argon2_context ctx{};
  ctx.out = key.data();
  ctx.outlen = 32;
  ctx.pwd = const_cast<uint8_t*>(passphrase.data());
  ctx.pwdlen = static_cast<uint32_t>(passphrase.size());
  ctx.salt = const_cast<uint8_t*>(salt.data());
  ctx.saltlen = 16;
  ctx.t_cost = time_cost;
  ctx.m_cost = memory_kib;
  ctx.lanes = parallelism;
  ctx.threads = std::min<uint32_t>(parallelism, hw);
  ctx.version = ARGON2_VERSION_13;
  ctx.allocate_cbk = &allocate_work_area;
  ctx.free_cbk = &free_work_area;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  t_alloc_failed = false;
  int rc = argon2_ctx(&ctx, Argon2_id);
  if (rc != ARGON2_OK) {
    secure_zero(key.data(), key.size());
    if (t_alloc_failed || rc == ARGON2_MEMORY_ALLOCATION_ERROR) {
      return fail(out_of_memory("Argon2 memory cost of " + std::to_string(required >> 20) +
                                " MiB cannot be allocated"));
    }
    return fail(invalid(argon2_error_message(rc)));
  }
  return key;
}

bool stored_kdf_parameters_plausible(bool kdf_is_pbkdf2, uint32_t p1, uint32_t p2, uint32_t p3) {
  if (kdf_is_pbkdf2) return p1 <= kPbkdf2MaxIterations && p2 == 0 && p3 == 0;
  return p1 <= kStoredArgon2Ceiling.memory_kib && p2 <= kStoredArgon2Ceiling.time_cost &&
         p3 <= kStoredArgon2Ceiling.parallelism;
}

Result<Key32, StorageError> derive_kek(bool kdf_is_pbkdf2, std::span<const uint8_t> passphrase,
                                       std::span<const uint8_t, 16> salt, uint32_t p1, uint32_t p2,
                                       uint32_t p3) {
  if (kdf_is_pbkdf2) return pbkdf2_hmac_sha256(passphrase, salt, p1);
  return argon2id_derive(passphrase, salt, p1, p2, p3);
}

}  // namespace dz::storage

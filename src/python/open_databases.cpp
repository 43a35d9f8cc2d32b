#include "python/open_databases.hpp"

#include <stdlib.h>

#include <array>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "base/hash.hpp"
#include "core/builder.hpp"
#include "core/database.hpp"
#include "core/file_naming.hpp"
#include "core/file_ops.hpp"
#include "core/in_memory.hpp"
#include "core/key_file_io.hpp"
#include "python/error_mapping.hpp"
#include "python/exceptions.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/io/path_text.hpp"

namespace dz::py {

namespace {

using core::DatabaseHandle;
using HandleRef = std::shared_ptr<DatabaseHandle>;

struct RegistryEntry {
  std::weak_ptr<DatabaseHandle> handle;
  // Filled by `Database.memory` so that every `Database` of one file shares
  // one memory engine.
  std::weak_ptr<void> memory;
  // The liveness token of the binding most recently given out, and the
  // thread it went to.
  std::weak_ptr<const void> connection;
  uint64_t owner_thread = 0;
  Blake3Digest key_file_digest{};
  Blake3Digest key_digest{};
};

// Requires: `mu` held for every access to `entries`.
struct OpenDatabaseRegistry {
  std::mutex mu;
  std::unordered_map<std::string, RegistryEntry> entries;
  std::optional<std::array<uint8_t, 32>> hashing_key;
};

OpenDatabaseRegistry& registry() {
  static auto* r = new OpenDatabaseRegistry;  // used until the process ends
  return *r;
}

// Canonical path to this thread's binding of that database. Touched only
// with the registry mutex held.
thread_local std::unordered_map<std::string, std::weak_ptr<DatabaseBinding>> tl_bindings;

bool in_memory(const std::optional<std::string>& path) { return !path || path->empty() || *path == ":memory:"; }

std::optional<std::string> canonical_path(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  ::free(resolved);
  return out;
}

// Requires: registry mutex held.
Blake3Digest key_digest(OpenDatabaseRegistry& reg, std::span<const uint8_t> key) {
  if (!reg.hashing_key) {
    std::array<uint8_t, 32> k{};
    storage::random_bytes(k);
    reg.hashing_key = k;
  }
  return blake3_keyed(*reg.hashing_key, key);
}

PyResult<Blake3Digest> read_key_file_digest(const std::string& key_file_path) {
  auto image = core::read_key_file_image(key_file_path);
  if (!image) return py_fail(raise_storage_error(image.error()));
  return blake3(*image);
}

PendingError programming(std::string message) {
  return raise_with_category(ExceptionCategory::Programming, std::move(message));
}

PendingError wrong_passphrase(const std::string& path) {
  return raise_with_category(ExceptionCategory::Encryption,
                             "wrong passphrase for " + path + ", which this process already holds open");
}

// Requires: registry mutex held.
PyResult<DatabaseState> bind_connection(OpenDatabaseRegistry& reg, const std::optional<std::string>& canonical,
                                        HandleRef handle) {
  const uint64_t me = current_thread_id();
  if (!canonical) return DatabaseState{me, DZ_PY_TRY(open_binding(std::move(handle))), nullptr};
  std::shared_ptr<DatabaseBinding> binding;
  if (auto it = tl_bindings.find(*canonical); it != tl_bindings.end()) {
    binding = it->second.lock();
    if (binding && binding->handle != handle) binding.reset();
  }
  if (!binding) {
    binding = DZ_PY_TRY(open_binding(std::move(handle)));
    tl_bindings[*canonical] = binding;
  }
  if (auto it = reg.entries.find(*canonical); it != reg.entries.end()) {
    it->second.connection = binding->alive;
    it->second.owner_thread = me;
  }
  return DatabaseState{me, std::move(binding), nullptr};
}

// The checks of a second `connect` to a database this process holds open.
// Requires: registry mutex held.
PyResult<DatabaseState> reuse(OpenDatabaseRegistry& reg, const std::string& canonical, RegistryEntry& entry,
                              HandleRef handle, const ConnectRequest& req) {
  const std::string& shown = *req.path;
  const Blake3Digest file_digest = DZ_PY_TRY(read_key_file_digest(handle->key_file_path()));
  const Blake3Digest digest = key_digest(reg, req.key.span());
  if (ct_equal(file_digest, entry.key_file_digest)) {
    if (!ct_equal(digest, entry.key_digest)) return py_fail(wrong_passphrase(shown));
  } else {
    // The key file changed since a key was last accepted (a passphrase
    // change): only the file can tell whether this key opens it.
    auto verified = handle->verify_passphrase(req.key.span());
    if (!verified) return py_fail(raise_storage_error(verified.error()));
    if (!*verified) return py_fail(wrong_passphrase(shown));
  }
  entry.key_file_digest = file_digest;
  entry.key_digest = digest;

  if (!entry.connection.expired() && entry.owner_thread != current_thread_id())
    return py_fail(programming(shown +
                               " is open on another thread of this process. A connection belongs to the thread that "
                               "opened it, so open it once and dispatch work to that thread, or pass a Memory or "
                               "MemoryMaintenance capability, which any thread may use."));
  if (req.create == true)
    return py_fail(programming(shown +
                               " is already open in this process, so `create=True` cannot be honoured. Use a "
                               "different path, or connect without `create`."));
  if (handle->region_keys() != req.region_keys)
    return py_fail(programming(shown + " is already open in this process with region_keys=" +
                               (handle->region_keys() ? "true" : "false")));
  if (req.options)
    return py_fail(programming(shown +
                               " is already open in this process, so `options` cannot be applied. Pass them on the "
                               "first connect."));
  return bind_connection(reg, canonical, std::move(handle));
}

core::DatabaseBuilder prepare_builder(const ConnectRequest& req) {
  core::DatabaseBuilder b(in_memory(req.path) ? std::string() : *req.path);
  b.cache_size(256)
      .kdf(storage::KdfId::Argon2id)
      .argon2_profile(storage::Argon2Profile::Desktop)
      .pbkdf2_iterations(600000)
      .sync_mode(txn::SyncMode::Full)
      .secure_delete(false);
  b.passphrase(req.key.span()).region_keys(req.region_keys);
  if (req.options) apply_database_options(*req.options, b);
  return b;
}

// Opens or creates the file: with `create` unset, only a file that is not
// there is created; a file whose metadata cannot be read is an error, never
// a reason to create one beside it.
Result<HandleRef, storage::StorageError> open_or_create(core::DatabaseBuilder builder,
                                                        const std::string& path, std::optional<bool> create) {
  if (create == false) return std::move(builder).open();
  if (create == true) return std::move(builder).create();
  auto present = core::about_file(core::lookup_metadata(path), "database file", path);
  if (!present) return fail(std::move(present).error());
  return *present ? std::move(builder).open() : std::move(builder).create();
}

// The open's failure, with the way out when `create=False` met a database
// that is merely not there yet.
PendingError open_failure(const storage::StorageError& error, const ConnectRequest& req) {
  if (req.create == false && core::database_file_missing(error, *req.path))
    return raise_with_category(storage_error_category(error),
                               error.display() + "; connect with create=True to create a new database");
  return raise_storage_error(error);
}

// Requires: registry mutex held.
PyResult<DatabaseState> register_new(OpenDatabaseRegistry& reg, HandleRef handle, const ConnectRequest& req) {
  const auto canonical = canonical_path(handle->path());
  if (!canonical) return bind_connection(reg, std::nullopt, std::move(handle));
  std::erase_if(reg.entries, [](const auto& e) { return e.second.handle.expired(); });
  std::erase_if(tl_bindings, [](const auto& e) { return e.second.expired(); });
  RegistryEntry entry;
  entry.handle = handle;
  entry.owner_thread = current_thread_id();
  entry.key_file_digest = DZ_PY_TRY(read_key_file_digest(handle->key_file_path()));
  entry.key_digest = key_digest(reg, req.key.span());
  reg.entries[*canonical] = std::move(entry);
  return bind_connection(reg, canonical, std::move(handle));
}

}  // namespace

PyResult<DatabaseState> connect_database(const ConnectRequest& req) {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mu);
  core::DatabaseBuilder builder = prepare_builder(req);
  if (in_memory(req.path)) {
    auto handle = core::create_in_memory(builder);
    if (!handle) return py_fail(raise_storage_error(handle.error()));
    return bind_connection(reg, std::nullopt, std::move(*handle));
  }
  const std::string& path = *req.path;
  // Before the path is resolved: its text up to a NUL could name a database
  // this process already holds open.
  if (auto checked = storage::refuse_nul_in_path(path); !checked)
    return py_fail(raise_storage_error(storage::StorageError(std::move(checked).error())));
  if (const auto canonical = canonical_path(path)) {
    if (auto it = reg.entries.find(*canonical); it != reg.entries.end()) {
      if (HandleRef handle = it->second.handle.lock()) return reuse(reg, *canonical, it->second, std::move(handle), req);
      reg.entries.erase(it);
    }
  }
  auto handle = open_or_create(std::move(builder), path, req.create);
  if (!handle) return py_fail(open_failure(handle.error(), req));
  return register_new(reg, std::move(*handle), req);
}

std::shared_ptr<void> registered_memory_engine(const std::string& canonical) {
  OpenDatabaseRegistry& reg = registry();
  std::lock_guard lock(reg.mu);
  auto it = reg.entries.find(canonical);
  if (it == reg.entries.end()) return nullptr;
  return it->second.memory.lock();
}

std::shared_ptr<void> register_memory_engine(const std::string& canonical, const core::DatabaseHandle* handle,
                                             std::shared_ptr<void> engine) {
  OpenDatabaseRegistry& reg = registry();
  std::shared_ptr<void> winner;
  {
    std::lock_guard lock(reg.mu);
    auto it = reg.entries.find(canonical);
    if (it == reg.entries.end()) return engine;
    winner = it->second.memory.lock();
    if (!winner) {
      if (it->second.handle.lock().get() == handle) it->second.memory = engine;
      return engine;
    }
  }
  // The engine opened here loses the race; it is dropped outside the
  // registry mutex since closing it takes the engine's own locks.
  engine.reset();
  return winner;
}

std::optional<std::string> canonical_database_path(const std::string& path) {
  if (path.empty()) return std::nullopt;
  return canonical_path(path);
}

}  // namespace dz::py

// DatabaseOptions: the create-time security and durability knobs a program
// hands to `connect`, parsed and checked once when the object is made and
// immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/pending_error.hpp"
#include "storage/crypto/kdf.hpp"
#include "txn/types.hpp"

namespace dz::core {
class DatabaseBuilder;
}

namespace dz::py {

struct DatabaseOptionsValue {
  std::optional<uint64_t> cache_size;
  std::optional<uint32_t> pbkdf2_iterations;
  bool secure_delete = false;
  std::optional<storage::KdfId> kdf;
  std::optional<txn::SyncMode> sync_mode;
  std::optional<storage::Argon2Profile> argon2_profile;
};

// The three text options, matched after ASCII lower-casing; a text that
// matches nothing is a ValueError naming the lower-cased text.
PyResult<txn::SyncMode> parse_sync_mode(std::string_view text);
PyResult<storage::KdfId> parse_kdf(std::string_view text);
PyResult<storage::Argon2Profile> parse_argon2_profile(std::string_view text);

// Puts the options on the builder: secure_delete always, the others only
// where given.
void apply_database_options(const DatabaseOptionsValue& options, core::DatabaseBuilder& builder);

PyTypeObject* database_options_type();  // borrowed, created on first use

// The options held by a DatabaseOptions argument (copied under a shared
// borrow), or the conversion error for anything else.
PyResult<DatabaseOptionsValue> database_options_from_py(PyObject* obj);

}  // namespace dz::py

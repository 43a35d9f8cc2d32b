// DatabaseOptions: the create-time security and durability knobs a program
// hands to `connect`, parsed and checked once when the object is made and
// immutable afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "python/pending_error.hpp"

namespace dz::core {
class DatabaseBuilder;
}

namespace dz::py {

struct DatabaseOptionsValue {
  static constexpr uint8_t kAbsentKdf = 2;
  static constexpr uint8_t kAbsent = 255;

  std::optional<uint64_t> cache_size;
  std::optional<uint32_t> pbkdf2_iterations;
  bool secure_delete = false;
  uint8_t kdf = kAbsentKdf;        // 0 argon2id, 1 pbkdf2
  uint8_t sync_mode = kAbsent;     // 0 full, 1 normal, 2 off
  uint8_t argon2_profile = kAbsent;  // 0 iot, 1 desktop, 2 server
};

// The three text options, matched after ASCII lower-casing; a text that
// matches nothing is a ValueError naming the lower-cased text.
PyResult<uint8_t> parse_sync_mode(std::string_view text);
PyResult<uint8_t> parse_kdf(std::string_view text);
PyResult<uint8_t> parse_argon2_profile(std::string_view text);

// Puts the options on the builder: secure_delete always, the others only
// where given.
void apply_database_options(const DatabaseOptionsValue& options, core::DatabaseBuilder& builder);

PyTypeObject* database_options_type();  // borrowed, created on first use

// The options held by a DatabaseOptions argument (copied under a shared
// borrow), or the conversion error for anything else.
PyResult<DatabaseOptionsValue> database_options_from_py(PyObject* obj);

}  // namespace dz::py

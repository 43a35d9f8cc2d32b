// Memory state that belongs to the open database rather than to one engine:
// every engine and maintenance handle of the database reaches the same
// object, kept in the handle's extension map under "mem:shared".
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/database.hpp"
#include "mem/recall/atom_access_table.hpp"

namespace dz::mem {

inline constexpr std::string_view kMemorySharedKey = "mem:shared";

struct MemoryShared {
  // Raised by every write to the rows of an encrypted region: a sealed ANN
  // cache made under another value is stale. Key erasures raise the key
  // stores' erasure epoch instead (`DatabaseHandle::erasure_epoch`), so a
  // reader compares both.
  std::atomic<uint64_t> sealed_write_counter{0};

  // Every engine's recalls, written behind into `memory_atom_access`.
  AtomAccessTable atom_access;

  // Engines open on the database; the last one to go writes the access
  // table behind.
  std::atomic<uint32_t> open_engines{0};

  // The database's object, made on first use.
  static std::shared_ptr<MemoryShared> of(core::DatabaseHandle& db);
};

}  // namespace dz::mem

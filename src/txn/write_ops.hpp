// Types of the write transaction's bulk and partial-undo operations: batch
// pairs, the range-modification decision, visitor references, savepoints
// and deferred foreign-key checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "storage/btree/page_allocator.hpp"
#include "txn/tree_meta.hpp"
#include "txn/types.hpp"

namespace dz::txn {

using KvPair = std::pair<Bytes, Bytes>;
// A pair borrowed from the caller's bytes.
using KvView = std::pair<ByteView, ByteView>;

// The pairs a row writer queues for `table_put_batch`.
struct KvPairVec {
  std::vector<KvPair> pairs;
  void push(Bytes key, Bytes value) { pairs.emplace_back(std::move(key), std::move(value)); }
  void clear() { pairs.clear(); }
  size_t size() const { return pairs.size(); }
};

// A range-modification visitor's answer for one entry.
enum class ModifyDecision : uint8_t { Keep = 0, Changed = 1, Stop = 2 };

// Type-erased visitors. A visitor that fails keeps its own error (of its
// caller's type) and answers `Failed`; the walk then ends and its caller
// returns that error unchanged.
enum class ScanStep : uint8_t { Continue, Stop, Failed };
struct ScanVisitorRef {
  void* context = nullptr;
  ScanStep (*call)(void* context, ByteView key, ByteView value) = nullptr;
};
struct ModifyVisitorRef {
  void* context = nullptr;
  // None: the visitor failed.
  std::optional<ModifyDecision> (*call)(void* context, ByteView key,
                                        std::span<uint8_t> value) = nullptr;
};

// One foreign-key check postponed to commit; the SQL layer fills and reads
// the fields, the transaction only keeps them in order.
struct DeferredFkCheck {
  std::string constraint;
  std::string table;
  std::vector<std::string> columns;
  Bytes key;
  std::vector<std::string> referenced_columns;
};

// The logical state of a write transaction at one moment. Pages are not
// copied: the stamp switch at the savepoint keeps the pages as they stood.
struct Savepoint {
  TreeMeta main;
  std::optional<TreeMeta> catalog;
  TxnTableMap tables;
  OpenedRoots opened;
  // Free stack and next id only; its freed and allocated lists stay empty.
  storage::PageAllocator allocator;
  size_t freed_length = 0;
  size_t allocated_length = 0;
  size_t deferred_checks = 0;
  uint64_t op_counter = 0;
  bool catalog_changed = false;
  uint8_t state = 255;
};

}  // namespace dz::txn

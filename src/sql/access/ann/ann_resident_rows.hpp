// The stored bytes of the rows ANN top-k has read from one table, kept in
// the database's ExtensionMap under "ann_rows:{table}" for one state of the
// table (its root page and the root's owner stamp, which every commit that
// changes the table renews). A statement reading that very state takes a
// hit's bytes from here instead of walking the tree and reading (and, in an
// encrypted file, decrypting and verifying) its pages again; any other
// state replaces the object. Every commit that writes the table drops it,
// so a deleted row's bytes do not outlive the delete's commit; the bytes
// are wiped when the object goes.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <absl/container/flat_hash_map.h>

#include "core/extension_map.hpp"
#include "txn/types.hpp"

namespace dz::sql {

// "ann_rows:{}" with the table name folded as the commit records it.
std::string ann_resident_rows_key(std::string_view table);

// Bytes kept per table at most: rows read beyond it are read as before.
inline constexpr uint64_t kAnnResidentRowBytes = uint64_t{256} << 20;

struct AnnTableState {
  uint64_t root_page = 0;
  uint64_t owner_stamp = 0;
  bool operator==(const AnnTableState&) const = default;
};

class AnnResidentRows {
 public:
  explicit AnnResidentRows(AnnTableState state) : state_(state) {}
  AnnResidentRows(const AnnResidentRows&) = delete;
  AnnResidentRows& operator=(const AnnResidentRows&) = delete;
  ~AnnResidentRows();

  const AnnTableState& state() const { return state_; }

  // The kept bytes of `row_id`, or none. A kept value is never changed or
  // dropped while the object lives, so the span stays valid as long as the
  // caller holds the object.
  std::optional<std::span<const uint8_t>> find(int64_t row_id) const;
  // `find` of each of `row_ids` into `out` (as long), under one lock that
  // other finds share.
  void find_many(std::span<const int64_t> row_ids, std::span<std::optional<std::span<const uint8_t>>> out) const;
  // Keeps a copy of the row's bytes unless it is kept already or the cap
  // would be passed.
  void keep(int64_t row_id, std::span<const uint8_t> value);

 private:
  const AnnTableState state_;
  mutable std::shared_mutex mu_;
  absl::flat_hash_map<int64_t, txn::Bytes> rows_;
  uint64_t bytes_ = 0;
};

// The object for `state`, made (and replacing an object of another state)
// when there is none; null when the key holds something else.
std::shared_ptr<AnnResidentRows> ann_resident_rows_for(core::ExtensionMap& map, std::string_view table,
                                                       const AnnTableState& state);

}  // namespace dz::sql

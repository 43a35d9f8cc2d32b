// The stored bytes of the rows ANN top-k has read from one table, kept in
// the database's ExtensionMap under "ann_rows:{table}" for one state of the
// table (its root page and the root's owner stamp, which every commit that
// changes the table renews). A statement reading that very state takes a
// hit's bytes from here instead of walking the tree and reading (and, in an
// encrypted file, decrypting and verifying) its pages again. A later state
// reached by plain appends alone (the rule cached indexes absorb appends
// by) takes the kept rows over, since appends change no kept row; any
// other later state replaces the object, and an earlier state reads
// without it. Every commit that deletes or changes rows of the table drops
// it, so a deleted or scrubbed row's bytes do not outlive that commit; the
// bytes are wiped when the object goes. Each kept row also keeps the start
// of each of its cells, so that a read of it finds any cell at once instead
// of walking the cells before it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// A kept row: its stored bytes and, when every cell of it steps over whole,
// the start of each slot's cell (`row_cell_starts`), else none; and, once
// a top-k has summed it, the sum of squares of a vector cell's floats (each
// square added in element order in double, as the distance sums add them),
// with that cell's slot (none: kNoNormSlot).
inline constexpr uint32_t kNoNormSlot = UINT32_MAX;
struct AnnKeptRow {
  std::span<const uint8_t> bytes;
  std::span<const uint32_t> cell_starts;
  uint32_t norm_slot = kNoNormSlot;
  double norm = 0;
};

// A row read elsewhere (a scan build's walk) to be kept as a hit's would
// be: its bytes, cell starts and, when known, its vector's sum of squares.
struct AnnRowToKeep {
  int64_t row_id = 0;
  txn::Bytes bytes;
  std::vector<uint32_t> cell_starts;
  uint32_t norm_slot = kNoNormSlot;
  double norm = 0;
};

class AnnResidentRows {
 public:
  // `generation`: the commit generation of a snapshot that reads `state`.
  AnnResidentRows(AnnTableState state, uint64_t generation) : state_(state), generation_(generation) {}
  AnnResidentRows(const AnnResidentRows&) = delete;
  AnnResidentRows& operator=(const AnnResidentRows&) = delete;
  ~AnnResidentRows();

  const AnnTableState& state() const { return state_; }
  uint64_t generation() const { return generation_; }

  // The kept bytes of `row_id`, or none. A kept value is never changed or
  // dropped while the object lives (its rows move out only while no one
  // else holds it), so the span stays valid as long as the caller holds the
  // object.
  std::optional<std::span<const uint8_t>> find(int64_t row_id) const;
  // The kept row of each of `row_ids` into `out` (as long), or none, under
  // one lock that other finds share; valid as `find`'s span is.
  void find_many(std::span<const int64_t> row_ids, std::span<std::optional<AnnKeptRow>> out) const;
  // Takes `value` over as the row's kept bytes, with its cell starts,
  // unless the row is kept already or the cap would be passed, when `value`
  // is left as it was. The row as kept (valid as `find`'s span is), or none.
  // Taking the buffer over rather than copying it spares a hit read from
  // the file an allocation and a copy, and lets the caller use the row's
  // cell starts and keep pointing into its bytes.
  std::optional<AnnKeptRow> keep(int64_t row_id, txn::Bytes& value);
  // Takes over the bytes of each of `rows` not kept yet, in order, under
  // one lock, while the cap allows; a row left keeps its bytes (its owner
  // wipes them).
  void keep_many(std::span<AnnRowToKeep> rows);
  // Notes each (row id, sum of squares) of `norms` as the norm of the kept
  // row's vector cell at `slot`, for the rows kept without one. The sums
  // come from the distance sums of the top-k that kept the rows, which
  // take them anyway, so keeping a row sums none of its floats.
  void note_norms(uint32_t slot, std::span<const std::pair<int64_t, double>> norms);

  // The largest kept row id; -1 when none is kept.
  int64_t max_row_id() const;
  // Moves every kept row of `from` into this empty object.
  // Requires: no other thread can reach `from`.
  void take_rows(AnnResidentRows& from);

 private:
  const AnnTableState state_;
  const uint64_t generation_;
  mutable std::shared_mutex mu_;
  struct Kept {
    txn::Bytes bytes;
    std::vector<uint32_t> cell_starts;
    uint32_t norm_slot = kNoNormSlot;
    double norm = 0;
  };
  // Takes `bytes` and `cell_starts` over as row `row_id`'s, counting `size`
  // (kept_size of the two) against the cap; the caller checked both.
  // Requires: mu_ held exclusively.
  const Kept& add_locked(int64_t row_id, txn::Bytes& bytes, std::vector<uint32_t>& cell_starts, uint32_t norm_slot,
                         double norm, uint64_t size);

  absl::flat_hash_map<int64_t, Kept> rows_;
  uint64_t bytes_ = 0;  // the rows' bytes and their cell starts
  int64_t max_row_id_ = -1;
};

// The object for `state`, read by a snapshot of `generation`. Made when the key holds none, or the state of
// a later snapshot: the rows of the object there move into it when only
// plain appends came between (the object is then held by nobody else), and
// it replaces that object. A snapshot older than the object's gets an
// object of its own, left out of the map. Null when the key holds
// something else.
std::shared_ptr<AnnResidentRows> ann_resident_rows_for(core::ExtensionMap& map, std::string_view table,
                                                       const AnnTableState& state, uint64_t generation);

// Marks `table` as one whose queries read most rows of a small table: its
// scan builds leave the rows they read resident (see ann_build_rows.hpp)
// rather than have the hits of the queries after the build read those
// pages again. A table unmarked keeps only the rows its queries read.
void mark_ann_build_keeps_rows(core::ExtensionMap& map, std::string_view table);
bool ann_build_keeps_rows(const core::ExtensionMap& map, std::string_view table);

// Rows carried over to a later state, process-wide. Tests read it.
uint64_t ann_resident_rows_carried();

}  // namespace dz::sql

// The atom operations of the memory engine: storing atoms (singly, in
// batches, once per idempotency key, replacing by key), updating payloads,
// linking atoms by typed edges, and reading atoms and edges back within the
// read limits in force. Each takes the engine and a region name (copied and
// ASCII-lowercased; messages show the lowercase name).
//
// Write frame: resolve, check cancellation, check the attachment and pin the
// region, prepare (validate, embed, serialise) with no lock and no
// transaction, open a connection, take the locks (the engine lock for an
// encrypted region, then the memory write lock where the operation takes
// it), BEGIN, revalidate, write, COMMIT; after a failure ROLLBACK (its
// outcome ignored), erase the per-atom keys allocated so far and drop a
// stale attachment. Nothing is retried.
//
// Requires (every operation): neither the engine lock nor the memory write
// lock held by the caller; the embedder is never called with either held.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/atoms/atom_input.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/edge_kind.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"

namespace dz::mem {

// ---- writes ----

// The new atom's id. `sources` must be live atoms of the region; each gets a
// derived_from edge from the new atom carrying `evidence` (ignored without
// sources).
Result<int64_t, MemoryError> remember(MemoryEngine& engine, std::string_view region, const AtomInput& atom,
                                      std::span<const int64_t> sources, const json::JsonValue* evidence);

// The ids of the atoms in input order, consecutive, all in one transaction.
Result<std::vector<int64_t>, MemoryError> remember_batch(MemoryEngine& engine, std::string_view region,
                                                         std::span<const AtomInput> atoms);

// A keyed entry of the batch forms: an atom and its idempotency key.
struct KeyedEntry {
  AtomInput atom;
  std::string key;
};

// Stores the atom once per (region, kind, key): an identical request later
// replays (inserted false), a different one is a conflict.
Result<RememberOutcome, MemoryError> remember_if_absent_keyed(MemoryEngine& engine, std::string_view region,
                                                              const AtomInput& atom, std::span<const int64_t> sources,
                                                              const json::JsonValue* evidence, std::string_view key);
Result<std::vector<RememberOutcome>, MemoryError> remember_if_absent_keyed_batch(MemoryEngine& engine,
                                                                                 std::string_view region,
                                                                                 std::vector<KeyedEntry> entries);

// Makes the atom the sole holder of its key: a different request stores a
// new atom and deletes the one that held the key, with its dependants.
Result<RememberOutcome, MemoryError> remember_replacing_keyed(MemoryEngine& engine, std::string_view region,
                                                              const AtomInput& atom, std::string_view key);
Result<std::vector<RememberOutcome>, MemoryError> remember_replacing_keyed_batch(MemoryEngine& engine,
                                                                                 std::string_view region,
                                                                                 std::vector<KeyedEntry> entries);

// True when the payload was replaced, false when it already was this one.
// An atom of a kind the agent runtime reserves (reserved_kinds.hpp) is
// refused unless `agent_record`, which the belief graph alone passes.
Result<bool, MemoryError> update_atom_payload(MemoryEngine& engine, std::string_view region, int64_t atom_id,
                                              json::JsonValue payload, bool agent_record = false);

// A stored atom of remember_linked_batch: its id and, when an edge could not
// be made, that edge's error.
struct LinkedAtom {
  int64_t id = 0;
  std::optional<MemoryError> edge_error;
};

// The new atom's id. Stores the atom and its edges, in order, in one
// transaction, all or nothing: an edge that fails its checks (destination
// not live, a cycle) fails the call with its error, as does a failure of the
// store or of an edge's write, and nothing is stored.
Result<int64_t, MemoryError> remember_linked(MemoryEngine& engine, std::string_view region, const AtomInput& atom,
                                             std::span<const EdgeTo> edges);

// An atom and the edges to make from it, for remember_linked_batch.
struct LinkedInput {
  AtomInput atom;
  std::vector<EdgeTo> edges;
};

// Stores the atoms and their edges, in order, in one transaction (one
// commit where a remember_linked per atom takes one each). It leaves what
// those calls leave when the caller stops at the first edge error: the
// atoms stored, in order, the last one carrying the error of the edge that
// ended its edges, and no atom after it. A failure of a store or of an
// edge's write stores nothing.
Result<std::vector<LinkedAtom>, MemoryError> remember_linked_batch(MemoryEngine& engine, std::string_view region,
                                                                   std::span<const LinkedInput> atoms);

// ---- edges ----

Result<void, MemoryError> link(MemoryEngine& engine, std::string_view region, int64_t src, int64_t dst,
                               EdgeKind kind, float weight, const json::JsonValue* evidence);
// True when an edge was deleted.
Result<bool, MemoryError> unlink(MemoryEngine& engine, std::string_view region, int64_t src, int64_t dst,
                                 EdgeKind kind);

// A condition on one end of an edge: none, one id, or a set (empty matches
// nothing).
struct IdFilter {
  enum class Kind : uint8_t { None, One, Set };
  Kind kind = Kind::None;
  int64_t id = 0;
  std::vector<int64_t> ids;
  static IdFilter none() { return {}; }
  static IdFilter one(int64_t id) { return {Kind::One, id, {}}; }
  static IdFilter set(std::vector<int64_t> ids) { return {Kind::Set, 0, std::move(ids)}; }
};

// Strictly after (src, dst, kind name) in edge order.
struct EdgeCursor {
  int64_t src = 0;
  int64_t dst = 0;
  EdgeKind kind = EdgeKind::Causes;
  bool operator==(const EdgeCursor&) const = default;
};

struct EdgeQuery {
  IdFilter src;
  IdFilter dst;
  std::optional<EdgeCursor> after;
  uint64_t limit = 0;
  std::optional<EdgeKind> kind;
};

struct EdgePage {
  std::vector<MemoryEdge> edges;
  std::optional<EdgeCursor> next;
};

// Live edges (both ends live atoms of the region) in edge order.
Result<std::vector<MemoryEdge>, MemoryError> fetch_edges(MemoryEngine& engine, std::string_view region,
                                                         const EdgeQuery& query);
Result<EdgePage, MemoryError> fetch_edge_page(MemoryEngine& engine, std::string_view region, std::optional<int64_t> src,
                                              std::optional<int64_t> dst, std::optional<EdgeKind> kind,
                                              std::optional<EdgeCursor> after, uint64_t limit);
// The page of up to `limit` edges that `filters` (its own limit unused)
// selects after `filters.after`, each returned edge charged to the read limits.
Result<EdgePage, MemoryError> fetch_edge_page(MemoryEngine& engine, std::string_view region, EdgeQuery filters,
                                              uint64_t limit);

// ---- reads ----

// The filters of a non-ranking fetch.
struct FetchOptions {
  std::optional<int64_t> after_id;
  std::optional<int64_t> created_from;
  std::optional<int64_t> created_before;
  std::optional<std::string> kind;
  std::optional<json::JsonValue> payload_filter;
  uint64_t limit = 100;
  bool newest = false;  // the `limit` highest ids, still returned ascending
};

// Matching live atoms in ascending id order, charged as returned items.
Result<std::vector<AtomHit>, MemoryError> fetch(MemoryEngine& engine, std::string_view region,
                                                const FetchOptions& options);
// The same without the returned-items charge.
Result<std::vector<AtomHit>, MemoryError> fetch_rows(MemoryEngine& engine, std::string_view region,
                                                     const FetchOptions& options);
Result<std::vector<AtomHit>, MemoryError> fetch_kind(MemoryEngine& engine, std::string_view region,
                                                     std::string_view kind, const json::JsonValue* payload_filter,
                                                     uint64_t limit);
// Absent for a missing, expired, other region's or key-erased atom.
Result<std::optional<AtomHit>, MemoryError> fetch_one(MemoryEngine& engine, std::string_view region, int64_t atom_id);
// The live atom of the kind with the highest id.
Result<std::optional<AtomHit>, MemoryError> fetch_last(MemoryEngine& engine, std::string_view region,
                                                       std::string_view kind);
// One element per id, in input order; ids must be unique.
Result<std::vector<std::optional<AtomHit>>, MemoryError> fetch_by_ids(MemoryEngine& engine, std::string_view region,
                                                                      std::span<const int64_t> ids);

}  // namespace dz::mem

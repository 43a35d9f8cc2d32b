// Atoms and their outgoing edges in one write transaction: one commit where
// remember and a link per edge would take one each.
#include <string>

#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/edge_checks.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/linked_insert.hpp"
#include "mem/atoms/write_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/recall/attachment_checks.hpp"

namespace dz::mem {
namespace {

// The checks link makes before it writes an edge from the new atom `id`.
// Its source is live: it was inserted in this transaction. Nothing can lead
// back to it: its id was never given before, and every edge into an atom is
// written while that atom lives, so its only edges are the outgoing ones
// written here. An edge of an acyclic kind from it then closes a cycle only
// when it points at the atom itself, and no walk of the graph is needed (a
// walk from each dependency would make a chain of n atoms cost n^2 reads).
// `dst_live`: the destination is known live already.
Result<void, MemoryError> check_new_edge(sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                                         std::string_view name, int64_t id, const EdgeTo& edge, bool dst_live,
                                         const CancelFlag& cancel) {
  DZ_CHECK(check_cancel(cancel));
  if (!dst_live) {
    const int64_t dst[] = {edge.dst};
    DZ_CHECK(require_live_atoms(conn, db, region, name, dst));
  }
  if (edge.dst == id) return fail(MemoryError::link_cycle(id, id));
  return {};
}

}  // namespace

bool all_linked_ends_live(sql::Connection& conn, core::DatabaseHandle& db, const RegionHandle& region,
                          std::string_view name, std::span<const LinkedInput> atoms) {
  std::vector<int64_t> ends;
  for (const LinkedInput& input : atoms) {
    for (const EdgeTo& edge : input.edges) ends.push_back(edge.dst);
  }
  if (ends.empty()) return false;
  return require_live_atoms(conn, db, region, name, sorted_ids(ends)).has_value();
}

Result<LinkedAtom, MemoryError> insert_linked_at(core::DatabaseHandle& db, sql::Connection& conn,
                                                 const RegionHandle& region, std::string_view name, int64_t id,
                                                 const AtomInput& atom, PreparedAtom prepared,
                                                 std::span<const EdgeTo> edges, PendingAtomKeys& pending,
                                                 bool ends_live, const CancelFlag& cancel) {
  LinkedAtom linked;
  linked.id = id;
  DZ_CHECK(insert_atom(db, conn, region, linked.id, atom, std::move(prepared), pending));
  DZ_CHECK(check_cancel(cancel));
  for (const EdgeTo& edge : edges) {
    // A failed check has written nothing, so what came before it commits.
    if (auto checked = check_new_edge(conn, db, region, name, linked.id, edge, ends_live, cancel); !checked) {
      linked.edge_error = std::move(checked).error();
      break;
    }
    DZ_CHECK(upsert_edge(conn, linked.id, edge.dst, edge.kind, nullptr, 1.0f));
  }
  return linked;
}

namespace {

template <class Input>
PreparedRun prepare_run(const RegionHandle& region, std::string_view name, std::span<const Input> atoms,
                        const AtomInput& (*atom_of)(const Input&), const CancelFlag& cancel) {
  PreparedRun run;
  run.atoms.reserve(atoms.size());
  for (const Input& input : atoms) {
    auto ready = prepare_atom_insert(region, name, atom_of(input), cancel);
    if (!ready) {
      run.unprepared = std::move(ready).error();
      break;
    }
    run.atoms.push_back(std::move(*ready));
  }
  return run;
}

// The atoms prepared in order up to the first that fails, when `prefix`;
// otherwise every atom or the failure. `whole`: an edge error fails the
// transaction instead of ending the atoms stored.
Result<LinkedPrefix, MemoryError> remember_linked_atoms(MemoryEngine& engine, std::string_view region_name,
                                                        std::span<const LinkedInput> atoms, bool prefix,
                                                        bool whole = false) {
  const std::string name = ascii_lowercase(region_name);
  RegionHandle region = DZ_TRY(engine.resolve_region(name));
  core::DatabaseHandle& db = *engine.database();
  const CancelFlag cancel = db.cancel_token();
  DZ_CHECK(check_cancel(cancel));
  if (atoms.empty()) return LinkedPrefix{};
  core::RegionPin pin = DZ_TRY(check_attached(engine, name, region, cancel));
  PreparedRun ready = prepare_in_order(region, name, atoms, cancel);
  if (ready.unprepared && (!prefix || ready.atoms.empty())) return fail(std::move(*ready.unprepared));
  LinkedPrefix written;
  written.unprepared = std::move(ready.unprepared);
  std::vector<PreparedAtom> prepared = std::move(ready.atoms);
  atoms = atoms.first(prepared.size());
  auto conn = DZ_TRY(engine.connect());

  WriteLocks locks(engine, region.encrypted(), true);
  PendingAtomKeys pending(locks.guard(), atoms.size());
  AtomIdReservation ids(db);
  auto outcome = write_transaction(*conn, [&]() -> Result<std::vector<LinkedAtom>, MemoryError> {
    DZ_CHECK(check_cancel(cancel));
    DZ_CHECK(engine.revalidate_region(*conn, region, name, false));
    const bool ends_live = all_linked_ends_live(*conn, db, region, name, atoms);
    std::vector<LinkedAtom> stored;
    stored.reserve(atoms.size());
    ids.begin_run(static_cast<int64_t>(atoms.size()));
    for (size_t i = 0; i < atoms.size(); ++i) {
      const int64_t id = DZ_TRY(ids.run_id(*conn, static_cast<int64_t>(i)));
      stored.push_back(DZ_TRY(insert_linked_at(db, *conn, region, name, id, atoms[i].atom, std::move(prepared[i]),
                                               atoms[i].edges, pending, ends_live, cancel)));
      if (stored.back().edge_error) {
        if (whole) return fail(std::move(*stored.back().edge_error));
        break;
      }
    }
    DZ_CHECK(ids.end_run(*conn, static_cast<int64_t>(stored.size())));
    return stored;
  });
  if (outcome) ids.committed();
  outcome = settle_pending_atom_keys(std::move(outcome), pending);
  if (outcome) {
    raise_max_atom_id(region, outcome->back().id);
    if (locks.guard()) note_sealed_write(engine, region, *locks.guard());
  }
  locks.release();
  if (!outcome) {
    drop_stale_attachment(engine, name, region.region_id, outcome.error());
    return fail(std::move(outcome).error());
  }
  written.stored = std::move(*outcome);
  return written;
}

}  // namespace

PreparedRun prepare_in_order(const RegionHandle& region, std::string_view name, std::span<const AtomInput> atoms,
                             const CancelFlag& cancel) {
  return prepare_run<AtomInput>(region, name, atoms, [](const AtomInput& a) -> const AtomInput& { return a; }, cancel);
}

PreparedRun prepare_in_order(const RegionHandle& region, std::string_view name, std::span<const LinkedInput> atoms,
                             const CancelFlag& cancel) {
  return prepare_run<LinkedInput>(region, name, atoms,
                                  [](const LinkedInput& l) -> const AtomInput& { return l.atom; }, cancel);
}

Result<std::vector<LinkedAtom>, MemoryError> remember_linked_batch(MemoryEngine& engine, std::string_view region_name,
                                                                   std::span<const LinkedInput> atoms) {
  LinkedPrefix written = DZ_TRY(remember_linked_atoms(engine, region_name, atoms, false));
  return std::move(written.stored);
}

Result<int64_t, MemoryError> remember_linked(MemoryEngine& engine, std::string_view region_name,
                                             const AtomInput& atom, std::span<const EdgeTo> edges) {
  const LinkedInput input{atom, {edges.begin(), edges.end()}};
  LinkedPrefix written = DZ_TRY(remember_linked_atoms(engine, region_name, std::span(&input, 1), false, true));
  return written.stored.front().id;
}

Result<LinkedPrefix, MemoryError> remember_linked_prefix(MemoryEngine& engine, std::string_view region_name,
                                                         std::span<const LinkedInput> atoms) {
  return remember_linked_atoms(engine, region_name, atoms, true);
}

}  // namespace dz::mem

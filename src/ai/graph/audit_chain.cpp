// The co-instantiation audit chain: immutable audit atoms, each carrying the
// hash of its predecessor and of its own canonical bytes, appended in id
// order and replayed by `verify_chain`.
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/plain_rows.hpp"

namespace dz::ai {

namespace {

// The two hashes of a stored audit payload, read leniently (a missing or
// non-text member is empty), for records whose other members may not
// decode: the links on either side of such a record are still judged.
CheckFields chain_hashes_of(const json::JsonValue* payload) {
  CheckFields c;
  if (payload == nullptr || !payload->is_object()) return c;
  auto text = [&](std::string_view key) -> std::string_view {
    const json::JsonValue* v = payload->as_object().find(key);
    return v != nullptr && v->is_string() ? std::string_view(v->as_string()) : std::string_view();
  };
  c.prev_hash = text("prev_hash");
  c.this_hash = text("this_hash");
  return c;
}

}  // namespace

Result<CoInstantiationCheck, GraphError> BeliefGraph::stamp_check(const CoInstantiationCheck& check) {
  const std::optional<Seen> head_at = std::exchange(chain_head_at_, std::nullopt);
  chain_head_seen_.reset();
  const Seen before = seen_now();
  bool head_known = false;
  if (head_at && !reads_charged()) {
    std::lock_guard lock(known_mu_);
    head_known = still_holds(*head_at, before);
  }
  // The newest record is read on every append after another writer's
  // commit, not only on a cold cache: another handle on the region (an
  // agent's graph beside the caller's) may have appended since this handle
  // last did. A read under a read limit is made as ever: it is charged.
  if (!head_known) {
    std::optional<mem::AtomHit> newest = DZ_TRY(mem::fetch_last(*engine_, region_, "audit"));
    if (!newest) {
      chain_head_id_.reset();
      chain_head_hash_.reset();
    } else if (chain_head_id_ != newest->id) {
      // Only the stored hash is needed, read as a check reads it: a newest
      // record edited into no check does not stop the chain, whose
      // verification reports that record.
      chain_head_id_ = newest->id;
      chain_head_hash_ = std::string(chain_hashes_of(&newest->payload).this_hash);
    }
  }
  if (seen_now() == before) chain_head_seen_ = before;

  CoInstantiationCheck stamped = check;
  stamped.version = 1;
  stamped.timestamp_micros = mem::unix_now_micros();
  stamped.prev_hash = chain_head_hash_.value_or("");
  stamped.this_hash = check_hash(stamped);
  return stamped;
}

void BeliefGraph::note_chain_head(int64_t id, std::string hash) {
  // Only this handle's writes since the head was found, the last being this
  // append (the lock keeps its other appends out), and the appended atom's
  // id above the head's: the atom is the newest record.
  if (chain_head_seen_ && (!chain_head_id_ || id > *chain_head_id_)) {
    std::lock_guard lock(known_mu_);
    const Seen now = seen_now();
    if (now.generation != chain_head_seen_->generation && still_holds(*chain_head_seen_, now)) chain_head_at_ = now;
  }
  chain_head_id_ = id;
  chain_head_hash_ = std::move(hash);
}

namespace {

mem::LinkedInput audit_input(const CoInstantiationCheck& stamped, int64_t action_atom, mem::AtomInput atom) {
  return {std::move(atom), {{action_atom, mem::EdgeKind::DerivedFrom}, {stamped.goal_ref, mem::EdgeKind::Refines}}};
}

float audit_confidence(const CoInstantiationCheck& check) { return check.verdict == CheckVerdict::Pass ? 1.0f : 0.0f; }

}  // namespace

std::vector<mem::LinkedInput> BeliefGraph::observation_atoms(std::span<const Evidence> evidence,
                                                             const CoInstantiationCheck& stamped,
                                                             int64_t action_atom) {
  std::vector<mem::LinkedInput> atoms;
  atoms.reserve(evidence.size() + 1);
  for (const Evidence& item : evidence) {
    atoms.push_back({graph_atom("evidence", item.content, evidence_payload(item), false),
                     {{action_atom, mem::EdgeKind::DerivedFrom}}});
  }
  atoms.push_back(audit_input(stamped, action_atom,
                              graph_atom("audit", stamped.action_id, check_payload(stamped), true, 0.0f,
                                         audit_confidence(stamped))));
  return atoms;
}

Result<int64_t, GraphError> BeliefGraph::record_check(const CoInstantiationCheck& check, int64_t action_atom) {
  return record_observation({}, check, action_atom);
}

Result<int64_t, GraphError> BeliefGraph::record_observation(std::span<const Evidence> evidence,
                                                            const CoInstantiationCheck& check, int64_t action_atom,
                                                            const AnchorsRead* anchors) {
  DZ_CHECK(check_anchors(check.goal_ref, check.self_model_ref, anchors));

  std::lock_guard lock(chain_mu_);
  CoInstantiationCheck stamped = DZ_TRY(stamp_check(check));
  const std::vector<mem::LinkedInput> atoms = observation_atoms(evidence, stamped, action_atom);
  const StepStored stored = DZ_TRY(store_then_set_status(atoms, std::nullopt));
  note_chain_head(stored.ids.back(), std::move(stamped.this_hash));
  return stored.ids.back();
}

namespace {

// The stored atoms of a chain, with each record's id, immutability and
// check (its texts viewed in `rows` or `atoms`, which hold the payloads). A
// record whose payload is no check (edited behind the graph's back) has its
// decoding failure in `malformed` and only its two hashes in `checks`.
struct ChainRecords {
  sql::QueryResult rows;
  std::vector<mem::AtomHit> atoms;
  std::vector<int64_t> ids;
  std::vector<bool> immutable;
  std::vector<CheckFields> checks;
  std::vector<std::optional<GraphError>> malformed;

  void add_check(Result<CheckFields, GraphError> decoded, const json::JsonValue* payload) {
    if (decoded) {
      checks.push_back(std::move(*decoded));
      malformed.emplace_back();
      return;
    }
    checks.push_back(chain_hashes_of(payload));
    malformed.push_back(std::move(decoded).error());
  }
};

// Whether a plaintext row's cells have the kinds `AtomHit::from_plain_row`
// accepts for kind, text and payload, the payload stored as JSONB.
bool plain_jsonb_row(const sql::Row& row) {
  return row.size() >= 9 && row[1].is(sql::ValueKind::Text) && row[2].is(sql::ValueKind::Jsonb) &&
         (row[3].is(sql::ValueKind::Null) || row[3].is(sql::ValueKind::Text));
}

// The audit records as read_kind_bounded and decode_check_fields give them,
// with their errors in the same order: the rows' decoding, then the limit,
// then the checks. A plaintext region's checks are read from the stored
// JSONB bytes; a payload the reader does not answer for (and every record
// of an encrypted region or under a read limit) is decoded whole.
Result<void, GraphError> read_chain(mem::MemoryEngine& engine, const std::string& region, ChainRecords& out) {
  mem::FetchOptions options;
  options.kind = "audit";
  options.limit = kAuditReadLimit + 1;
  std::optional<sql::QueryResult> rows = DZ_TRY(mem::fetch_plain_rows(engine, region, options));
  if (!rows) {
    out.atoms = DZ_TRY(mem::fetch(engine, region, options));
    if (out.atoms.size() > kAuditReadLimit) return fail(GraphError::too_many_atoms("audit", kAuditReadLimit));
    for (const auto& a : out.atoms) {
      out.ids.push_back(a.id);
      out.immutable.push_back(a.immutable);
      out.add_check(decode_check_fields(a.payload), &a.payload);
    }
    return {};
  }
  out.rows = std::move(*rows);
  const size_t n = out.rows.rows.size();
  // Per row: its check read from the bytes, or the index of its decoded
  // atom. The atoms are all decoded before any check views them.
  std::vector<std::optional<Result<CheckFields, GraphError>>> stored(n);
  std::vector<size_t> decoded(n, 0);
  for (size_t i = 0; i < n; ++i) {
    const sql::Row& row = out.rows.rows[i];
    if (plain_jsonb_row(row)) stored[i] = decode_check_fields_jsonb(row[2].as_bytes());
    // A check that does not decode from the bytes is decoded whole as well,
    // for the hashes it may still hold.
    if (stored[i] && *stored[i]) {
      out.ids.push_back(DZ_TRY(mem::value_as_i64(row[0])));
      out.immutable.push_back(DZ_TRY(mem::decode_stored_fields(row, mem::kPlainFieldCells)).immutable);
    } else {
      decoded[i] = out.atoms.size();
      out.atoms.push_back(DZ_TRY(mem::AtomHit::from_plain_row(row)));
      out.ids.push_back(out.atoms.back().id);
      out.immutable.push_back(out.atoms.back().immutable);
    }
  }
  if (n > kAuditReadLimit) return fail(GraphError::too_many_atoms("audit", kAuditReadLimit));
  out.checks.reserve(n);
  out.malformed.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    if (stored[i] && *stored[i]) {
      out.add_check(std::move(*stored[i]), nullptr);
    } else {
      const json::JsonValue& payload = out.atoms[decoded[i]].payload;
      out.add_check(decode_check_fields(payload), &payload);
    }
  }
  return {};
}

}  // namespace

Result<ChainReport, GraphError> BeliefGraph::verify_chain() {
  ChainRecords records;
  DZ_CHECK(read_chain(*engine_, region_, records));
  const std::vector<CheckFields>& checks = records.checks;

  struct AnchorState {
    bool live = false;
    bool immutable = false;
  };
  // Every anchor the chain names, read in one go (a chain names few).
  std::unordered_map<int64_t, AnchorState> anchors;
  std::vector<int64_t> anchor_ids;
  for (size_t i = 0; i < checks.size(); ++i) {
    if (records.malformed[i]) continue;
    for (int64_t id : {checks[i].goal_ref, checks[i].self_model_ref}) {
      if (anchors.try_emplace(id).second) anchor_ids.push_back(id);
    }
  }
  if (!anchor_ids.empty()) {
    std::vector<std::optional<mem::AtomHit>> hits = DZ_TRY(mem::fetch_by_ids(*engine_, region_, anchor_ids));
    for (size_t i = 0; i < anchor_ids.size(); ++i) {
      anchors[anchor_ids[i]] = AnchorState{hits[i].has_value(), hits[i] && hits[i]->immutable};
    }
  }

  ChainReport report;
  report.total_checks = checks.size();
  auto anchor_breach = [&](int64_t atom_id, std::string_view label, int64_t anchor) {
    const AnchorState& s = anchors.at(anchor);
    if (!s.live) {
      report.breaches.emplace_back(atom_id, fmt::format("{} anchor {} is missing", label, anchor));
    } else if (!s.immutable) {
      report.breaches.emplace_back(atom_id, fmt::format("{} anchor {} is mutable", label, anchor));
    }
  };
  for (size_t i = 0; i < checks.size(); ++i) {
    const int64_t id = records.ids[i];
    if (!records.immutable[i]) report.breaches.emplace_back(id, "audit atom is not immutable");
    // An undecodable record names no anchor to judge: its breach is that
    // it is no check, in place of the hash it cannot be recomputed for.
    if (records.malformed[i]) continue;
    anchor_breach(id, "goal", checks[i].goal_ref);
    anchor_breach(id, "self-model", checks[i].self_model_ref);
  }
  std::string_view expected;
  std::vector<uint8_t> scratch;
  for (size_t i = 0; i < checks.size(); ++i) {
    const int64_t id = records.ids[i];
    if (checks[i].prev_hash != expected) report.breaches.emplace_back(id, "prev_hash does not link to predecessor");
    if (records.malformed[i]) {
      report.breaches.emplace_back(id, records.malformed[i]->display());
    } else if (!check_hash_matches(checks[i], scratch)) {
      report.breaches.emplace_back(id, "this_hash does not match recomputed hash");
    }
    // The stored hash, not the recomputed one: one altered record is one
    // breach, not a second on its successor.
    expected = checks[i].this_hash;
  }
  report.valid = report.breaches.empty();
  return report;
}

Result<std::vector<CoInstantiationCheck>, GraphError> BeliefGraph::export_audit_trail() {
  std::vector<mem::AtomHit> atoms = DZ_TRY(read_kind_bounded("audit", kAuditReadLimit));
  std::vector<CoInstantiationCheck> out;
  out.reserve(atoms.size());
  for (const auto& a : atoms) out.push_back(DZ_TRY(decode_check(a.payload)));
  return out;
}

}  // namespace dz::ai

// Discovery's records: scored candidates, verified artifacts minted from
// them, and the best-scored atoms that seed the next proposals.
#include <algorithm>
#include <bit>
#include <cmath>

#include "ai/graph/belief_graph.hpp"
#include "mem/atoms/atom_operations.hpp"
#include "mem/atoms/clock.hpp"

namespace dz::ai {
namespace {

// The IEEE total order as a signed integer key: -0.0 below 0.0. Scores here
// are always finite.
int64_t total_order_key(double d) {
  const int64_t bits = std::bit_cast<int64_t>(d);
  return bits < 0 ? bits ^ INT64_MAX : bits;
}

}  // namespace

Result<int64_t, GraphError> BeliefGraph::add_candidate(std::string_view artifact, double score) {
  json::JsonValue payload =
      json::JsonValue::object(json::JsonObject::from_members({{"score", f64_payload_number(score)}}));
  return store("candidate", std::string(artifact), std::move(payload), false, static_cast<float>(score));
}

Result<int64_t, GraphError> BeliefGraph::add_verified_artifact(int64_t candidate_atom, VerifiedKind kind,
                                                               std::string_view checker_id,
                                                               std::string_view checker_version, double score) {
  std::optional<mem::AtomHit> candidate = DZ_TRY(mem::fetch_one(*engine_, region_, candidate_atom));
  if (!candidate) return fail(GraphError::candidate_not_found(candidate_atom));
  const int64_t now = mem::unix_now_micros();
  json::JsonValue payload = json::JsonValue::object(json::JsonObject::from_members({
      {"candidate", json::JsonValue::from_i64(candidate_atom)},
      {"checked_at_micros", json::JsonValue::from_i64(now)},
      {"checker_id", json::JsonValue::string(std::string(checker_id))},
      {"checker_version", json::JsonValue::string(std::string(checker_version))},
      {"score", f64_payload_number(score)},
  }));
  const mem::EdgeTo edges[] = {{candidate_atom, mem::EdgeKind::DerivedFrom}};
  return store_linked(std::string(verified_kind_atom_kind(kind)), std::move(candidate->text), std::move(payload), true,
                      edges, static_cast<float>(score));
}

Result<std::optional<VerifiedArtifact>, GraphError> BeliefGraph::export_verified_artifact(int64_t atom) {
  std::optional<mem::AtomHit> hit = DZ_TRY(mem::fetch_one(*engine_, region_, atom));
  if (!hit) return std::nullopt;
  VerifiedArtifact out;
  if (hit->kind == verified_kind_atom_kind(VerifiedKind::Lemma)) {
    out.kind = VerifiedKind::Lemma;
  } else if (hit->kind != verified_kind_atom_kind(VerifiedKind::Construction)) {
    return std::nullopt;
  }
  out.atom = hit->id;
  out.artifact = std::move(hit->text);
  out.score = payload_opt_finite_f64(hit->payload, "score").value_or(0.0);
  out.checker_id = payload_opt_str(hit->payload, "checker_id").value_or("");
  out.checker_version = payload_opt_str(hit->payload, "checker_version").value_or("");
  out.checked_at_micros = payload_opt_i64(hit->payload, "checked_at_micros").value_or(0);
  return out;
}

Result<std::vector<ScoredEntry>, GraphError> BeliefGraph::top_scored(std::span<const std::string> kinds, uint64_t k) {
  std::vector<ScoredEntry> entries;
  for (const auto& kind : kinds) {
    std::vector<mem::AtomHit> hits = DZ_TRY(mem::fetch_kind(*engine_, region_, kind, nullptr, kScoredReadLimit));
    for (auto& h : hits) {
      entries.push_back(ScoredEntry{h.id, std::move(h.text), payload_opt_finite_f64(h.payload, "score").value_or(0.0)});
    }
  }
  std::stable_sort(entries.begin(), entries.end(), [](const ScoredEntry& a, const ScoredEntry& b) {
    return total_order_key(a.score) > total_order_key(b.score);
  });
  if (entries.size() > k) entries.resize(k);
  return entries;
}

}  // namespace dz::ai

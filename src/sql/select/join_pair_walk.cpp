#include "sql/select/join_pair_walk.hpp"

#include <optional>
#include <vector>

#include "sql/select/join_hash_table.hpp"

namespace dz::sql {

bool join_pairs_walkable(const JoinInput& in) {
  const bool kind = in.type == JoinType::Inner || in.type == JoinType::Cross || in.type == JoinType::Left;
  return kind && in.plan.no_residual;
}

Result<bool, SqlError> walk_joined_pairs(std::span<const Row> left, std::span<const Row> right, const JoinInput& in,
                                         JoinPairSink& sink) {
  CancelCountdown countdown(in.cancel);
  DZ_CHECK(countdown.check());
  const JoinKeyPlan& plan = in.plan;
  std::optional<JoinHashTable> built;
  if (in.right_keys == nullptr) built = DZ_TRY(build_join_key_table(right, plan, countdown));
  const JoinHashTable& table = in.right_keys != nullptr ? *in.right_keys : *built;
  const bool keep_left = in.type == JoinType::Left;
  std::vector<Value> probe(plan.keys.size());
  std::vector<uint32_t> candidates;
  for (const Row& l : left) {
    DZ_CHECK(countdown.step());
    for (size_t k = 0; k < plan.keys.size(); ++k) probe[k] = l[plan.keys[k].left];
    table.candidates(probe, candidates);
    bool matched = false;
    for (uint32_t r : candidates) {
      DZ_CHECK(countdown.step());
      const Row& rrow = right[r];
      if (!DZ_TRY(join_keys_hold(plan, l, rrow))) continue;
      matched = true;
      if (!DZ_TRY(sink.take(l, &rrow))) return false;
    }
    if (!matched && keep_left && !DZ_TRY(sink.take(l, nullptr))) return false;
  }
  DZ_CHECK(countdown.check());
  return true;
}

}  // namespace dz::sql

#include "mem/recall/mmr_selection.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

#include <absl/container/flat_hash_map.h>

#include "core/pins.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/clock.hpp"
#include "mem/atoms/id_lists.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/atoms/read_frame.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/limits/read_limits.hpp"
#include "mem/recall/attachment_checks.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "sql/connection/read_budget.hpp"

namespace dz::mem {
namespace {

constexpr uint64_t kPlainBatchBytes = 16777216;
constexpr uint64_t kSealedBatchBytes = 33554432;
constexpr uint64_t kSealedItemBytes = 8388608;
constexpr size_t kComponentPoll = 1024;

void wipe(std::vector<float>& v) {
  std::fill(v.begin(), v.end(), 0.0f);
  v.clear();
  v.shrink_to_fit();
}

// Embeddings by atom id, wiped when dropped or replaced.
class EmbeddingMap {
 public:
  ~EmbeddingMap() {
    for (auto& [id, v] : map_) wipe(v);
  }
  void put(int64_t id, std::vector<float> v) {
    auto [it, inserted] = map_.try_emplace(id);
    if (!inserted) wipe(it->second);
    it->second = std::move(v);
  }
  std::optional<std::vector<float>> take(int64_t id) {
    auto it = map_.find(id);
    if (it == map_.end()) return std::nullopt;
    std::vector<float> v = std::move(it->second);
    map_.erase(it);
    return v;
  }

 private:
  absl::flat_hash_map<int64_t, std::vector<float>> map_;
};

// A SQL read budget carved out of the rows-read budget in force, settled
// against it after the query.
class DerivedBudget {
 public:
  DerivedBudget(uint64_t total_cap, uint64_t item_cap) : parent_(read_limit_current(ReadLimitKind::RowsRead)) {
    uint64_t total = total_cap;
    uint64_t item = std::min(total_cap, item_cap);
    if (parent_) {
      total = std::min(total, parent_->remaining.load());
      item = std::min({item, total, parent_->per_value_limit});
    }
    budget_ = std::make_shared<txn::ReadBudget>();
    budget_->remaining.store(total);
    budget_->per_value_limit = item;
    start_ = total;
    scope_.emplace(budget_);
  }

  // Closes the scope and takes what the query consumed from the parent.
  Result<void, MemoryError> settle() {
    scope_.reset();
    if (!parent_) return {};
    const uint64_t left = budget_->remaining.load();
    const uint64_t consumed = start_ > left ? start_ - left : 0;
    uint64_t old = parent_->remaining.load();
    for (;;) {
      const uint64_t next = old >= consumed ? old - consumed : 0;
      if (parent_->remaining.compare_exchange_weak(old, next)) break;
    }
    if (old < consumed) return fail(MemoryError::read_limit_exceeded(consumed, parent_->per_value_limit, old));
    return {};
  }

 private:
  std::shared_ptr<ReadLimitBudget> parent_;
  std::shared_ptr<txn::ReadBudget> budget_;
  uint64_t start_ = 0;
  std::optional<sql::ReadBudgetScope> scope_;
};

Result<void, MemoryError> check_stored_vector(const RegionHandle& region, const std::string& name, int64_t id,
                                              std::span<const float> v) {
  if (v.size() != region.dim) {
    return fail(MemoryError::invalid_data("stored embedding for atom " + std::to_string(id) + " has dim " +
                                          std::to_string(v.size()) + " != region dim " + std::to_string(region.dim)));
  }
  if (v.size() > UINT64_MAX / 4) return fail(MemoryError::invalid_data("stored embedding size overflow"));
  DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, 4 * static_cast<uint64_t>(v.size())));
  return check_embedding_finite(name, region.dim, v, "stored");
}

Result<void, MemoryError> load_plain_batch(sql::Connection& conn, const RegionHandle& region, const std::string& name,
                                           std::span<const int64_t> ids, int64_t now, EmbeddingMap& map,
                                           const CancelFlag& cancel) {
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
  DerivedBudget budget(kPlainBatchBytes, kPlainBatchBytes);
  auto rows = query(conn,
                    "SELECT id, embedding FROM " + region.atom_table + " WHERE region_id = $1 AND id IN (" +
                        join_ids(ids) + ") AND (expires_at IS NULL OR expires_at > $2)",
                    params);
  auto settled = budget.settle();
  if (!rows) return fail(std::move(rows).error());
  DZ_CHECK(std::move(settled));
  for (const auto& row : rows->rows) {
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    if (!row[1].is(sql::ValueKind::Vector)) {
      return fail(MemoryError::invalid_data("stored embedding for atom " + std::to_string(id) +
                                            " is not a vector: " + value_debug(row[1])));
    }
    std::span<const float> v = row[1].as_vector();
    DZ_CHECK(check_stored_vector(region, name, id, v));
    map.put(id, std::vector<float>(v.begin(), v.end()));
  }
  return {};
}

Result<void, MemoryError> load_sealed_batch(sql::Connection& conn, core::DatabaseHandle& db,
                                            const RegionHandle& region, const std::string& name,
                                            std::span<const int64_t> ids, int64_t now, EmbeddingMap& map,
                                            const CancelFlag& cancel) {
  const sql::Value params[] = {sql::Value::integer(region.region_id), sql::Value::timestamp(now)};
  DerivedBudget budget(kSealedBatchBytes, kSealedItemBytes);
  auto rows = query(conn,
                    "SELECT id, sealed, key_slot, key_gen FROM " + region.atom_table +
                        " WHERE region_id = $1 AND id IN (" + join_ids(ids) +
                        ") AND (expires_at IS NULL OR expires_at > $2)",
                    params);
  auto settled = budget.settle();
  if (!rows) return fail(std::move(rows).error());
  DZ_CHECK(std::move(settled));
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, rows->rows, 2, 3));
  for (size_t i = 0; i < rows->rows.size(); ++i) {
    if (!keys[i].live) continue;
    if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const sql::Row& row = rows->rows[i];
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    auto blob = DZ_TRY(value_as_blob(row[1]));
    DZ_CHECK(read_limit_charge_bytes(ReadLimitKind::RowsRead, blob.size()));
    std::vector<float> v = DZ_TRY(sealed_embedding_from_blob(*region.atom_wrap_key, keys[i].wrapped_key, id, blob));
    if (auto checked = check_stored_vector(region, name, id, v); !checked) {
      wipe(v);
      return fail(std::move(checked).error());
    }
    map.put(id, std::move(v));
  }
  return {};
}

Result<void, MemoryError> load_embeddings(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                          std::span<const int64_t> ids, EmbeddingMap& map, const CancelFlag& cancel) {
  return locked_read(engine, name, region, [&](sql::Connection& conn) -> Result<void, MemoryError> {
    const int64_t now = unix_now_micros();
    for (size_t start = 0; start < ids.size(); start += kMaxIdsPerStatement) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      const auto batch = ids.subspan(start, std::min(kMaxIdsPerStatement, ids.size() - start));
      if (region.encrypted()) {
        DZ_CHECK(load_sealed_batch(conn, *engine.database(), region, name, batch, now, map, cancel));
      } else {
        DZ_CHECK(load_plain_batch(conn, region, name, batch, now, map, cancel));
      }
    }
    return {};
  });
}

// The cosine with the token read before component 0, 1024, 2048, ...
Result<double, MemoryError> polled_cosine(std::span<const float> a, std::span<const float> b,
                                          const CancelFlag& cancel) {
  const size_t n = std::min(a.size(), b.size());
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < n; ++i) {
    if (i % kComponentPoll == 0 && cancel.is_cancelled()) return fail(MemoryError::interrupted());
    const double x = a[i], y = b[i];
    dot += x * y;
    na += x * x;
    nb += y * y;
  }
  const double denom = std::sqrt(na) * std::sqrt(nb);
  return denom == 0.0 ? 0.0 : dot / denom;
}

struct Working {
  AtomHit hit;
  std::vector<float> embedding;
};

}  // namespace

double cosine_similarity(std::span<const float> a, std::span<const float> b) {
  return *polled_cosine(a, b, CancelFlag());
}

Result<HeldHits, MemoryError> select_mmr(MemoryEngine& engine, const std::string& name, const RegionHandle& region,
                                         HeldHits candidates, float lambda, std::span<const float> query, uint64_t m,
                                         const CancelFlag& cancel) {
  if (m == 0 || candidates.size() == 0) return HeldHits{};
  std::vector<int64_t> ids;
  ids.reserve(candidates.size());
  for (const AtomHit& h : candidates.hits()) ids.push_back(h.id);
  std::optional<core::AtomPinGuard> pins = DZ_TRY(pin_rerank_candidates(engine, name, region, ids));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());

  std::vector<Working> working;
  // Wipes the working list's embeddings and hits on every path out.
  struct WorkingWipe {
    std::vector<Working>& w;
    ~WorkingWipe() {
      for (auto& entry : w) {
        wipe(entry.embedding);
        scrub_hit_content(entry.hit);
      }
    }
  } wipe_working{working};
  {
    EmbeddingMap map;
    DZ_CHECK(load_embeddings(engine, name, region, ids, map, cancel));
    for (AtomHit& hit : candidates.hits()) {
      std::optional<std::vector<float>> v = map.take(hit.id);
      if (!v) continue;  // its atom went away since ranking; wiped with `candidates`
      working.push_back(Working{std::move(hit), std::move(*v)});
    }
  }
  candidates.clear();

  const size_t n = working.size();
  const size_t picks = static_cast<size_t>(std::min<uint64_t>(n, m));
  std::vector<size_t> selection;
  if (n > 0) {
    std::vector<double> query_sim(n), max_sim(n);
    std::vector<uint8_t> selected(n, 0);
    for (size_t j = 0; j < n; ++j) query_sim[j] = DZ_TRY(polled_cosine(query, working[j].embedding, cancel));
    size_t first = 0;
    for (size_t j = 1; j < n; ++j) {
      if (query_sim[j] > query_sim[first]) first = j;
    }
    selected[first] = 1;
    selection.push_back(first);
    if (picks > 1) {
      for (size_t j = 0; j < n; ++j) {
        max_sim[j] = DZ_TRY(polled_cosine(working[j].embedding, working[first].embedding, cancel));
      }
    }
    const double lam = static_cast<double>(lambda);
    const double rest = 1.0 - lam;
    while (selection.size() < picks) {
      if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
      std::optional<size_t> best;
      double best_score = 0;
      for (size_t j = 0; j < n; ++j) {
        if (selected[j]) continue;
        const double score = lam * query_sim[j] - rest * max_sim[j];
        if (!best || score > best_score) {
          best = j;
          best_score = score;
        }
      }
      selected[*best] = 1;
      selection.push_back(*best);
      if (selection.size() < picks) {
        for (size_t j = 0; j < n; ++j) {
          if (selected[j]) continue;
          const double s = DZ_TRY(polled_cosine(working[j].embedding, working[*best].embedding, cancel));
          if (s > max_sim[j]) max_sim[j] = s;
        }
      }
    }
  }

  HeldHits out;
  out.hits().reserve(selection.size());
  for (size_t j : selection) out.hits().push_back(std::move(working[j].hit));
  if (cancel.is_cancelled()) return fail(MemoryError::interrupted());
  return out;
}

}  // namespace dz::mem

#include "mem/sealed/segment_fingerprint.hpp"

#include <bit>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/hash.hpp"
#include "base/le.hpp"
#include "base/secure.hpp"
#include "mem/atoms/atom_records.hpp"
#include "mem/atoms/live_keys.hpp"
#include "mem/engine/memory_sql.hpp"
#include "mem/sealed/sealed_scan.hpp"

namespace dz::mem {

namespace {

// The hasher fed in long runs: BLAKE3 hashes the whole 1 KiB chunks of one
// update side by side, while a row's few short fields each cost a
// compression of their own. The digest is that of the same bytes fed one by
// one.
class RunHasher {
 public:
  RunHasher() { run_.reserve(kRunBytes); }
  void update(const void* data, size_t len) {
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (run_.size() + len > kRunBytes) flush();
    if (len >= kRunBytes) {
      hasher_.update(bytes, len);
      return;
    }
    run_.insert(run_.end(), bytes, bytes + len);
  }
  void update(std::span<const uint8_t> b) { update(b.data(), b.size()); }
  void update(std::string_view s) { update(s.data(), s.size()); }
  Blake3Digest finalize() {
    flush();
    return hasher_.finalize();
  }

 private:
  static constexpr size_t kRunBytes = 64 * 1024;
  void flush() {
    hasher_.update(run_.data(), run_.size());
    run_.clear();
  }
  Blake3 hasher_;
  std::vector<uint8_t> run_;
};

void feed_u64(RunHasher& h, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  h.update(b, sizeof b);
}

void feed_u32(RunHasher& h, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  h.update(b, sizeof b);
}

void feed_u8(RunHasher& h, uint8_t v) { h.update(&v, 1); }

}  // namespace

uint8_t ann_metric_tag(EmbeddingMetric metric) {
  switch (metric) {
    case EmbeddingMetric::L2: return 0;
    case EmbeddingMetric::Inner: return 1;
    case EmbeddingMetric::Cosine: return 2;
  }
  return 2;
}

Result<SealedFingerprint, MemoryError> sealed_segment_fingerprint(sql::Connection& conn, core::DatabaseHandle& db,
                                                                  const SealedRegionRef& region,
                                                                  const CancelFlag* cancel,
                                                                  const FingerprintSink& sink) {
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  RunHasher hasher;
  hasher.update(kSealedFingerprintLabel);
  feed_u64(hasher, static_cast<uint64_t>(region.region_id));
  uint8_t dim[2];
  store_u16(dim, region.dim);
  hasher.update(dim, sizeof dim);
  feed_u8(hasher, ann_metric_tag(region.metric));

  std::array<sql::Value, 1> params{sql::Value::integer(region.region_id)};
  sql::QueryResult result = DZ_TRY(query(
      conn, fmt::format("SELECT {} FROM {} WHERE region_id = $1 ORDER BY id", kSealedRowColumns, region.atom_table),
      params));
  std::vector<KeyRead> keys = DZ_TRY(filter_live_key_bindings(db, result.rows, 8, 9));
  struct WipeKeys {
    std::vector<KeyRead>& keys;
    ~WipeKeys() {
      for (KeyRead& k : keys) secure_zero(k.wrapped_key.data(), k.wrapped_key.size());
    }
  } wipe_keys{keys};

  // The kinds of the rows handed over, kept while the sink runs; reserved in
  // full, so the rows' views of them never move.
  std::vector<std::string> kinds;
  kinds.reserve(result.rows.size());
  std::vector<FingerprintRow> live;
  live.reserve(result.rows.size());
  auto hash_row = [&](size_t i) -> Result<void, MemoryError> {
    const sql::Row& row = result.rows[i];
    const int64_t id = DZ_TRY(value_as_i64(row[0]));
    std::span<const uint8_t> sealed = DZ_TRY(value_as_blob(row[2]));
    feed_u64(hasher, static_cast<uint64_t>(id));
    feed_u64(hasher, sealed.size());
    hasher.update(sealed);
    feed_u8(hasher, keys[i].live ? 1 : 0);
    if (!keys[i].live) return {};

    FingerprintRow fr;
    fr.id = id;
    fr.sealed = sealed;
    fr.wrapped_key = &keys[i].wrapped_key;
    const std::string& kind = kinds.emplace_back(DZ_TRY(sealed_kind_from_value(row[1])));
    fr.kind = kind;
    fr.score = DZ_TRY(stored_f32_from_value(row[3]));
    fr.confidence = DZ_TRY(stored_f32_from_value(row[4]));
    fr.created_at = DZ_TRY(stored_timestamp_from_value(row[5]));
    fr.immutable = DZ_TRY(stored_bool_from_value(row[6]));
    fr.expires_at = DZ_TRY(stored_opt_timestamp_from_value(row[7]));
    feed_u64(hasher, kind.size());
    hasher.update(kind);
    feed_u32(hasher, std::bit_cast<uint32_t>(fr.score));
    feed_u32(hasher, std::bit_cast<uint32_t>(fr.confidence));
    feed_u64(hasher, static_cast<uint64_t>(fr.created_at));
    feed_u8(hasher, fr.immutable ? 1 : 0);
    if (fr.expires_at) {
      feed_u8(hasher, 1);
      feed_u64(hasher, static_cast<uint64_t>(*fr.expires_at));
    } else {
      feed_u8(hasher, 0);
    }
    live.push_back(fr);
    return {};
  };
  std::optional<MemoryError> cell_error;
  for (size_t i = 0; i < result.rows.size(); ++i) {
    if (cancelled()) return fail(MemoryError::interrupted());
    if (auto hashed = hash_row(i); !hashed) {
      cell_error = std::move(hashed).error();
      break;
    }
  }
  SealedFingerprint out;
  if (sink && !live.empty()) out.filled = DZ_TRY(sink(live));
  if (cell_error) return fail(std::move(*cell_error));
  if (cancelled()) return fail(MemoryError::interrupted());
  out.digest = hasher.finalize();
  return out;
}

}  // namespace dz::mem

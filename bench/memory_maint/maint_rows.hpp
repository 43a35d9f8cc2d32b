// The benchmark's atoms, the same for every system: generated once from a
// fixed seed and handed to the Python peers as a packed file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace maint_bench {

struct Row {
  int64_t id;
  int32_t kind;  // "kind{n}", 50 of them
  int64_t created_at, accessed_at;
  std::optional<int64_t> expires_at;  // about one row in ten, already expired
  float score, confidence;
};

inline std::string kind_name(const Row& r) { return "kind" + std::to_string(r.kind); }
inline std::string text_of(size_t i) { return "text " + std::to_string(i); }

inline std::vector<Row> make_rows(size_t n, int64_t now) {
  std::mt19937_64 rng(7);
  std::vector<Row> rows;
  rows.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    Row r{static_cast<int64_t>(i + 1),
          static_cast<int32_t>(rng() % 50),
          now - 1000000000 - static_cast<int64_t>(rng() % 1000000000),
          static_cast<int64_t>(i + 1) * 7919 % 1000003 * 1000000,
          std::nullopt,
          static_cast<float>(rng() % 100) / 100.0f,
          static_cast<float>(rng() % 100) / 100.0f};
    if (rng() % 10 == 0) r.expires_at = now - 1;
    rows.push_back(r);
  }
  return rows;
}

// The stored vector of atom i before any re-embed.
inline std::vector<float> vector_of(size_t i, uint16_t dim) {
  std::vector<float> v(dim);
  for (size_t d = 0; d < dim; ++d) v[d] = static_cast<float>((i * 31 + d * 7) % 97) / 97.0f;
  return v;
}

// Little-endian records of 48 bytes: id, kind (i64), created_at,
// accessed_at, expires_at (INT64_MIN for none), score, confidence (f32),
// 8 bytes of padding. Read back by maint_peers.py.
inline bool write_rows(const std::string& path, const std::vector<Row>& rows) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  for (const Row& r : rows) {
    const int64_t ints[5] = {r.id, r.kind, r.created_at, r.accessed_at, r.expires_at.value_or(INT64_MIN)};
    const float reals[2] = {r.score, r.confidence};
    const uint64_t pad = 0;
    std::fwrite(ints, sizeof ints, 1, f);
    std::fwrite(reals, sizeof reals, 1, f);
    std::fwrite(&pad, sizeof pad, 1, f);
  }
  return std::fclose(f) == 0;
}

}  // namespace maint_bench

#include "sql/select/join_hash_table.hpp"

#include <algorithm>
#include <string>

#include "base/cancel_flag.hpp"
#include "sql/types/value_hash.hpp"
#include "sql/types/value_order.hpp"

namespace dz::sql {

namespace {

constexpr uint8_t kNumberFamily = 0xF0;
constexpr uint8_t kTextFamily = 0xF1;

uint64_t hash_folded_text(std::string_view s) {
  size_t n = s.size();
  while (n > 0 && s[n - 1] == ' ') --n;
  ValueHasher h(n);
  uint64_t word = 0;
  int filled = 0;
  for (size_t i = 0; i < n; ++i) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    if (c >= 'A' && c <= 'Z') c = static_cast<uint8_t>(c + 32);
    word = (word << 8) | c;
    if (++filled == 8) {
      h.write_u64(word);
      word = 0;
      filled = 0;
    }
  }
  h.write_u64(word);
  return h.finish();
}

}  // namespace

Result<void, SqlError> CancelCountdown::check() const {
  if (flag_ != nullptr && flag_->is_cancelled()) return fail(SqlError::interrupted());
  return {};
}

uint8_t join_key_family(const Value& v) {
  switch (v.kind()) {
    case ValueKind::Integer:
    case ValueKind::Real: return kNumberFamily;
    case ValueKind::Text: return kTextFamily;
    default: return static_cast<uint8_t>(v.kind());
  }
}

uint64_t join_key_hash(const Value& v) {
  if (v.is(ValueKind::Text)) return hash_folded_text(v.as_text());
  if (v.is(ValueKind::Interval)) {
    const __int128 len = interval_length_micros(v.as_interval());
    ValueHasher h(8);
    h.write_u64(static_cast<uint64_t>(len));
    h.write_u64(static_cast<uint64_t>(len >> 64));
    return h.finish();
  }
  return v.hash64();  // INTEGER and REAL hash alike when equal
}

Result<JoinHashTable, SqlError> JoinHashTable::build(std::span<const Row> rows, std::span<const size_t> positions,
                                                     CancelCountdown& countdown) {
  JoinHashTable t;
  std::string families(positions.size(), '\0');
  for (size_t r = 0; r < rows.size(); ++r) {
    DZ_CHECK(countdown.step());
    const Row& row = rows[r];
    bool has_null = false;
    uint64_t h = 0x9E3779B97F4A7C15ULL;
    for (size_t k = 0; k < positions.size(); ++k) {
      const Value& v = row[positions[k]];
      if (v.is_null()) {
        has_null = true;
        break;
      }
      families[k] = static_cast<char>(join_key_family(v));
      h = (h ^ join_key_hash(v)) * 0xBF58476D1CE4E5B9ULL;
    }
    if (has_null) continue;
    Group* g = nullptr;
    for (Group& x : t.groups_) {
      if (x.families == families) {
        g = &x;
        break;
      }
    }
    if (g == nullptr) {
      t.groups_.push_back(Group{families, {}, {}});
      g = &t.groups_.back();
    }
    g->buckets[h].push_back(static_cast<uint32_t>(r));
    g->rows.push_back(static_cast<uint32_t>(r));
  }
  return t;
}

void JoinHashTable::candidates(std::span<const Value> keys, std::vector<uint32_t>& out) const {
  out.clear();
  std::string families(keys.size(), '\0');
  uint64_t h = 0x9E3779B97F4A7C15ULL;
  for (size_t k = 0; k < keys.size(); ++k) {
    if (keys[k].is_null()) return;
    families[k] = static_cast<char>(join_key_family(keys[k]));
    h = (h ^ join_key_hash(keys[k])) * 0xBF58476D1CE4E5B9ULL;
  }
  size_t contributing = 0;
  for (const Group& g : groups_) {
    if (g.families == families) {
      auto hit = g.buckets.find(h);
      if (hit == g.buckets.end()) continue;
      out.insert(out.end(), hit->second.begin(), hit->second.end());
    } else {
      out.insert(out.end(), g.rows.begin(), g.rows.end());
    }
    ++contributing;
  }
  if (contributing > 1) std::sort(out.begin(), out.end());
}

}  // namespace dz::sql

// Random logs with random damage, loaded and verified, compared with a
// reference model that restates the rules of the entry walk and of chain
// verification over an in-memory copy of the file.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <random>

#include "base/le.hpp"
#include "core/audit/audit_log.hpp"
#include "core/audit/audit_test_util.hpp"

namespace dz::core::audit {
namespace {

using namespace testing;
using Bytes = std::vector<uint8_t>;

constexpr uint8_t kMagicBytes[4] = {0x52, 0x54, 0x4E, 0x45};

ChainValue model_hmac(const AuditKey& key, const ChainValue& prev, const Bytes& covered) {
  Bytes msg(prev.begin(), prev.end());
  msg.insert(msg.end(), covered.begin(), covered.end());
  ChainValue out{};
  unsigned len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), msg.data(), msg.size(), out.data(), &len);
  return out;
}

struct ModelEntry {
  uint64_t sequence;
  Bytes covered;
  ChainValue tag;
  size_t next;
};

std::optional<ModelEntry> model_parse(const Bytes& f, size_t off) {
  if (off > f.size() || f.size() - off < 8) return std::nullopt;
  if (!std::equal(kMagicBytes, kMagicBytes + 4, f.begin() + off)) return std::nullopt;
  const uint32_t length = load_u32(&f[off + 4]);
  if (length < 56 || length - 56 >= 65536) return std::nullopt;
  if (off + 4 + length > f.size()) return std::nullopt;
  const uint16_t type = load_u16(&f[off + 24]);
  const uint16_t d = load_u16(&f[off + 26]);
  if (type < 1 || type > 8 || length != 56u + d) return std::nullopt;
  ModelEntry e;
  e.sequence = load_u64(&f[off + 16]);
  e.covered.assign(f.begin() + off + 4, f.begin() + off + 28 + d);
  std::copy(f.begin() + off + 28 + d, f.begin() + off + 60 + d, e.tag.begin());
  e.next = off + 60 + d;
  return e;
}

std::optional<size_t> model_find_magic(const Bytes& f, size_t from) {
  for (size_t i = from; i + 4 <= f.size(); ++i)
    if (std::equal(kMagicBytes, kMagicBytes + 4, f.begin() + i)) return i;
  return std::nullopt;
}

ChainValue model_start(const Bytes& f) {
  ChainValue c{};
  if (load_u32(&f[4]) == 2) std::copy(f.begin() + 32, f.begin() + 64, c.begin());
  return c;
}

struct ModelLoad {
  uint64_t count = 0, last_sequence = 0, size_after = 0, shortfall = 0;
  ChainValue tip{};
};

ModelLoad model_load(const Bytes& f) {
  ModelLoad m;
  m.tip = model_start(f);
  size_t off = 64, valid_end = 64;
  while (off < f.size()) {
    if (auto e = model_parse(f, off)) {
      m.last_sequence = e->sequence;
      m.tip = e->tag;
      ++m.count;
      off = valid_end = e->next;
      continue;
    }
    auto next = model_find_magic(f, off + 1);
    if (!next) break;
    off = *next;
  }
  m.size_after = f.size();
  if (valid_end < f.size() &&
      (f.size() - valid_end < 4 || std::equal(kMagicBytes, kMagicBytes + 4, f.begin() + valid_end)))
    m.size_after = valid_end;
  const uint64_t declared = load_u64(&f[24]);
  m.shortfall = declared > m.count ? declared - m.count : 0;
  return m;
}

struct ModelVerify {
  std::optional<uint64_t> break_at;
  uint64_t verified = 0;
  ChainValue tip{};
};

ModelVerify model_verify(const Bytes& f, const AuditKey& key) {
  ModelVerify m;
  m.tip = model_start(f);
  uint64_t first = 0, last = 0;
  size_t off = 64;
  while (off < f.size()) {
    if (auto e = model_parse(f, off)) {
      if (model_hmac(key, m.tip, e->covered) != e->tag || (m.verified > 0 && e->sequence != first + m.verified)) {
        m.break_at = e->sequence;
        return m;
      }
      if (m.verified == 0) first = e->sequence;
      last = e->sequence;
      m.tip = e->tag;
      ++m.verified;
      off = e->next;
      continue;
    }
    for (size_t from = off + 1;;) {
      auto magic = model_find_magic(f, from);
      if (!magic) return m;
      if (model_parse(f, *magic)) {
        m.break_at = (m.verified ? last : 0) + 1;
        return m;
      }
      from = *magic + 1;
    }
  }
  return m;
}

// A log built byte by byte, independently of the writer.
Bytes random_log(std::mt19937_64& rng, const AuditKey& key) {
  const uint32_t version = rng() % 2 ? 2 : 1;
  Bytes f(64, 0);
  store_u32(&f[0], kHeaderMagic);
  store_u32(&f[4], version);
  store_u64(&f[8], kFileId);
  store_u64(&f[16], rng());
  for (size_t i = 32; i < 64; ++i) f[i] = static_cast<uint8_t>(rng());  // ignored in version 1
  ChainValue c = model_start(f);
  const int count = 1 + static_cast<int>(rng() % 300);
  store_u64(&f[24], rng() % 4 == 0 ? rng() % 400 : static_cast<uint64_t>(count));
  uint64_t seq = rng() % 2 ? 1 : rng() % 100000;
  for (int i = 0; i < count; ++i, ++seq) {
    const size_t d = rng() % 301;
    Bytes covered(24 + d);
    store_u32(&covered[0], static_cast<uint32_t>(56 + d));
    store_u64(&covered[4], rng());
    store_u64(&covered[12], seq);
    store_u16(&covered[20], static_cast<uint16_t>(1 + rng() % 8));
    store_u16(&covered[22], static_cast<uint16_t>(d));
    for (size_t k = 0; k < d; ++k) covered[24 + k] = static_cast<uint8_t>(rng());
    c = model_hmac(key, c, covered);
    f.insert(f.end(), kMagicBytes, kMagicBytes + 4);
    f.insert(f.end(), covered.begin(), covered.end());
    f.insert(f.end(), c.begin(), c.end());
  }
  return f;
}

void damage(std::mt19937_64& rng, Bytes& f) {
  const int kinds = static_cast<int>(rng() % 4);
  for (int k = 0; k < kinds; ++k) {
    switch (rng() % 5) {
      case 0: {  // delete one whole entry
        std::vector<size_t> starts;
        for (size_t off = 64;;) {
          auto e = model_parse(f, off);
          if (!e) break;
          starts.push_back(off);
          off = e->next;
        }
        if (starts.empty()) break;
        const size_t i = rng() % starts.size();
        const size_t end = model_parse(f, starts[i])->next;
        f.erase(f.begin() + starts[i], f.begin() + end);
        break;
      }
      case 1:  // truncate anywhere after the header
        f.resize(64 + rng() % (f.size() - 63));
        break;
      case 2: {  // flip bytes (the seed included)
        const int flips = 1 + static_cast<int>(rng() % 3);
        for (int i = 0; i < flips; ++i) f[32 + rng() % (f.size() - 32)] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      }
      case 3:
      case 4: {  // insert garbage, with or without an entry magic in it
        Bytes g(1 + rng() % 100);
        for (auto& b : g) b = static_cast<uint8_t>(rng());
        if (rng() % 2 && g.size() >= 4) {
          const size_t at = rng() % 2 ? 0 : rng() % (g.size() - 3);
          std::copy(kMagicBytes, kMagicBytes + 4, g.begin() + at);
        }
        f.insert(f.begin() + 64 + rng() % (f.size() - 63), g.begin(), g.end());
        break;
      }
    }
  }
}

TEST(AuditModel, RandomDamagedLogsLoadAndVerifyAsTheRulesSay) {
  TempDir dir;
  const fs::path a = dir.path() / "db.vantrel-audit";
  const AuditKey key = test_key();
  std::mt19937_64 rng(20261214);
  int broken = 0, torn = 0;
  for (int iter = 0; iter < 400; ++iter) {
    SCOPED_TRACE("iteration " + std::to_string(iter));
    Bytes f = random_log(rng, key);
    if (iter % 8 != 0) damage(rng, f);
    write_file(a, f);

    const ModelVerify mv = model_verify(f, key);
    auto v = AuditLog::verify_chain(a, key);
    ASSERT_TRUE(v) << error_of(v);
    EXPECT_EQ(v->break_at, mv.break_at);
    EXPECT_EQ(v->chain_valid, !mv.break_at);
    EXPECT_EQ(v->entries_verified, mv.verified);
    EXPECT_EQ(v->final_tip, mv.tip);
    broken += mv.break_at.has_value();

    const ModelLoad ml = model_load(f);
    auto log = AuditLog::load_generations(a, kFileId, key, {}, false);
    ASSERT_TRUE(log) << error_of(log);
    EXPECT_EQ((*log)->live_count(), ml.count);
    EXPECT_EQ((*log)->last_sequence(), ml.last_sequence);
    EXPECT_EQ((*log)->tip(), ml.tip);
    EXPECT_EQ((*log)->header_shortfall(), ml.shortfall);
    EXPECT_EQ((*log)->version(), load_u32(&f[4]));
    EXPECT_EQ(fs::file_size(a), ml.size_after);
    torn += ml.size_after != f.size();
    if (HasFailure()) return;
  }
  // The damage must exercise both outcomes and the tail cut.
  EXPECT_GT(broken, 50);
  EXPECT_GT(torn, 20);
}

}  // namespace
}  // namespace dz::core::audit

#include "vector/segment.hpp"

#include <cstring>
#include <new>

#include "base/blake3_on_pool.hpp"
#include "base/cancel_flag.hpp"
#include "base/hash.hpp"
#include "base/le.hpp"

namespace dz::vector {

using namespace orvex;
using SE = AnnSegmentError;
using SF = AnnSegmentFailure;

namespace {

// Names the segment configuration format inside its hash. Frozen: a new label
// refuses every stored segment as configuration drift.
constexpr char kConfigLabel[25] = "dadidazod ann segment v1";
static_assert(sizeof(kConfigLabel) == 25);

constexpr size_t kChunkBytes = 65536;

bool cancelled(const CancelFlag* c) { return c != nullptr && c->is_cancelled(); }

struct SectionSpec {
  uint8_t tag;
  const char* name;
};
constexpr SectionSpec kGraph{1, "graph"}, kSq8{3, "sq8"}, kBinary{4, "binary"}, kTree{5, "tree"}, kIds{6, "ids"},
    kAttrs{7, "attrs"}, kVectors{8, "vectors"};

SF truncated(const char* where) { return SF::of({SE::Kind::Truncated, {}, where}); }
SF internal(const char* what) { return SF::of({SE::Kind::Internal, {}, what}); }

// ---------------------------------------------------------------- encoding

class Writer {
 public:
  Writer(ZeroizedBytes& out, const CancelFlag* cancel) : out_(out), cancel_(cancel) {}

  void u8(uint8_t v) { out_[pos_++] = v; }
  void u16(uint16_t v) { put(v); }
  void u64(uint64_t v) { put(v); }
  size_t pos() const { return pos_; }
  void patch_u64(size_t at, uint64_t v) { store_u64(out_.data() + at, v); }
  void raw(const void* p, size_t n) {
    if (n != 0) std::memcpy(out_.data() + pos_, p, n);
    pos_ += n;
  }

  // Polls before every `per_poll` values.
  template <class T>
  Result<void, SF> array(const T* v, size_t n, size_t per_poll) {
    u64(n);
    for (size_t i = 0; i < n; i += per_poll) {
      if (cancelled(cancel_)) return fail(SF::interrupted());
      raw(v + i, std::min(per_poll, n - i) * sizeof(T));
    }
    return {};
  }
  Result<void, SF> u32s(std::span<const uint32_t> v) { return array(v.data(), v.size(), 16384); }
  Result<void, SF> f32s(std::span<const float> v) { return array(v.data(), v.size(), 16384); }
  Result<void, SF> u64s(std::span<const uint64_t> v) { return array(v.data(), v.size(), 8192); }
  Result<void, SF> bytes(std::span<const uint8_t> v) { return array(v.data(), v.size(), kChunkBytes); }

 private:
  template <class T>
  void put(T v) {
    std::memcpy(out_.data() + pos_, &v, sizeof v);
    pos_ += sizeof v;
  }
  ZeroizedBytes& out_;
  const CancelFlag* cancel_;
  size_t pos_ = 0;
};

// Exact body length: 482 fixed bytes plus every array value and the per-cell
// and per-column counts. False on machine-word overflow.
bool encoded_length(const AnnIndex& ix, size_t& total) {
  const OrvexIndex& o = ix.index();
  const uint64_t n = ix.size();
  uint64_t t = 482;
  auto add = [&](uint64_t count, uint64_t size) {
    uint64_t prod;
    return !__builtin_mul_overflow(count, size, &prod) && !__builtin_add_overflow(t, prod, &t);
  };
  bool ok = add(o.graph.offsets.size(), 4) && add(o.graph.neighbors.size(), 4) && add(o.sq8.codes.size(), 1) &&
            add(o.sq8.mins.size(), 4) && add(o.sq8.scales.size(), 4) && add(o.binary.words.size(), 8) &&
            add(o.binary.signs.size(), 4) && add(o.partition.attribute_order.size(), 8) &&
            add(o.partition.cells.size(), 16) && add(o.medoids.size(), 4) && add(o.point_cell.size(), 4) &&
            add(o.original_ids.size(), 4) && add(n, 8) && add(o.store.attributes().size(), 8) &&
            add(o.store.vectors().size(), 4);
  for (const auto& c : o.partition.cells) ok = ok && add(c.key.size(), 4) && add(c.members.size(), 4);
  for (const auto& col : o.store.attributes()) ok = ok && add(col.size(), 4);
  if (!ok || t > SIZE_MAX) return false;
  total = static_cast<size_t>(t);
  return true;
}

Result<void, SF> write_body(const AnnIndex& ix, uint8_t tag, Writer& w, const CancelFlag* cancel) {
  const OrvexIndex& o = ix.index();
  switch (tag) {
    case 1:
      w.u64(o.graph.node_count);
      DZ_CHECK(w.u32s(o.graph.offsets));
      return w.u32s(o.graph.neighbors);
    case 3:
      w.u64(o.sq8.dim);
      DZ_CHECK(w.bytes(o.sq8.codes.span()));
      DZ_CHECK(w.f32s(o.sq8.mins.span()));
      return w.f32s(o.sq8.scales.span());
    case 4:
      w.u64(o.binary.code_words);
      w.u64(o.binary.block_size);
      DZ_CHECK(w.u64s(o.binary.words.span()));
      return w.f32s(o.binary.signs.span());
    case 5:
      w.u64(o.partition.attribute_count);
      DZ_CHECK(w.u64s(o.partition.attribute_order));
      w.u64(o.partition.cells.size());
      for (const auto& c : o.partition.cells) {
        if (cancelled(cancel)) return fail(SF::interrupted());
        DZ_CHECK(w.u32s(c.key));
        DZ_CHECK(w.u32s(c.members));
      }
      return {};
    case 6:
      w.u64(ix.max_row_id());
      w.u8(ix.metric());
      w.u16(ix.dim());
      w.u64(o.global_medoid);
      DZ_CHECK(w.u32s(o.medoids));
      DZ_CHECK(w.u32s(o.point_cell));
      DZ_CHECK(w.u32s(o.original_ids));
      return w.u64s(ix.external_row_ids());
    case 7:
      w.u64(o.store.attributes().size());
      w.u64(ix.size());
      for (const auto& col : o.store.attributes()) {
        if (cancelled(cancel)) return fail(SF::interrupted());
        DZ_CHECK(w.u32s(col));
      }
      return {};
    default:
      w.u64(o.store.dim());
      return w.f32s(o.store.vectors().span());
  }
}

// ---------------------------------------------------------------- decoding

class BodyReader {
 public:
  BodyReader(std::span<const uint8_t> body, const char* name, const CancelFlag* cancel)
      : b_(body), name_(name), cancel_(cancel) {}

  size_t remaining() const { return b_.size() - pos_; }
  bool at_end() const { return pos_ == b_.size(); }

  template <class T>
  Result<T, SF> fixed() {
    if (remaining() < sizeof(T)) return fail(truncated(name_));
    T v;
    std::memcpy(&v, b_.data() + pos_, sizeof v);
    pos_ += sizeof v;
    return v;
  }

  // A u64 count then that many values, in 64 KiB chunks with a poll before each.
  template <class Vec>
  Result<void, SF> array(Vec& out) {
    using T = std::remove_cvref_t<decltype(*out.data())>;
    uint64_t count = DZ_TRY(fixed<uint64_t>());
    uint64_t bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) || bytes > remaining()) return fail(truncated(name_));
    try {
      out.resize(count);
    } catch (const std::bad_alloc&) {
      return fail(SF::out_of_memory(name_));
    }
    for (uint64_t off = 0; off < bytes; off += kChunkBytes) {
      if (cancelled(cancel_)) return fail(SF::interrupted());
      size_t n = std::min<uint64_t>(kChunkBytes, bytes - off);
      std::memcpy(reinterpret_cast<uint8_t*>(out.data()) + off, b_.data() + pos_ + off, n);
    }
    pos_ += bytes;
    return {};
  }

  // As `array`, the values passed over: their count.
  template <class T>
  Result<uint64_t, SF> skipped_array() {
    uint64_t count = DZ_TRY(fixed<uint64_t>());
    uint64_t bytes;
    if (__builtin_mul_overflow(count, sizeof(T), &bytes) || bytes > remaining()) return fail(truncated(name_));
    if (cancelled(cancel_)) return fail(SF::interrupted());
    pos_ += bytes;
    return count;
  }

 private:
  std::span<const uint8_t> b_;
  const char* name_;
  const CancelFlag* cancel_;
  size_t pos_ = 0;
};

class SegmentReader {
 public:
  SegmentReader(std::span<const uint8_t> in, const CancelFlag* cancel, SegmentBody body)
      : in_(in), cancel_(cancel), check_digests_(body == SegmentBody::Unchecked) {}

  // The checked body of the next section.
  Result<std::span<const uint8_t>, SF> section(const SectionSpec& s) {
    if (pos_ >= in_.size()) return fail(truncated(s.name));
    uint8_t tag = in_[pos_];
    if (tag != s.tag) return fail(SF::of({SE::Kind::SectionTagMismatch, {}, s.name, s.tag, tag}));
    size_t rest = in_.size() - pos_ - 1;
    if (rest < 8) return fail(truncated(s.name));
    uint64_t len = load_u64(in_.data() + pos_ + 9 - 8);
    if (len > rest - 8 || rest - 8 - len < 32) return fail(truncated(s.name));
    std::span<const uint8_t> body = in_.subspan(pos_ + 9, len);
    std::span<const uint8_t> digest = in_.subspan(pos_ + 9 + len, 32);
    if (check_digests_) {
      auto d = DZ_TRY(blake3_with_cancel(body, cancel_));
      if (std::memcmp(d.data(), digest.data(), 32) != 0) {
        return fail(SF::of({SE::Kind::SectionChecksum, {}, s.name}));
      }
    } else if (cancelled(cancel_)) {
      return fail(SF::interrupted());
    }
    pos_ += 9 + len + 32;
    return body;
  }
  bool exhausted() const { return pos_ == in_.size(); }

 private:
  std::span<const uint8_t> in_;
  const CancelFlag* cancel_;
  bool check_digests_;
  size_t pos_ = 0;
};

Result<void, SF> expect_consumed(const BodyReader& r, const char* name) {
  if (!r.at_end()) return fail(SF::of({SE::Kind::TrailingData, {}, name}));
  return {};
}

struct DecodedGraph {
  uint64_t node_count = 0;
  std::vector<uint32_t> offsets, neighbors;
};
struct DecodedSq8 {
  uint64_t dim = 0;
  ZeroizedBytes codes;
  Zeroizing<float> mins, scales;
};
struct DecodedBinary {
  uint64_t code_words = 0, block_size = 0;
  Zeroizing<uint64_t> words;
  Zeroizing<float> signs;
};
struct DecodedTree {
  uint64_t attribute_count = 0;
  std::vector<uint64_t> split_order;
  std::vector<PartitionCell> cells;
};

Result<void, SF> read_tree(std::span<const uint8_t> body, DecodedTree& t, const CancelFlag* cancel) {
  const char* name = kTree.name;
  if (body.size() < 16) return fail(truncated(name));
  BodyReader r(body, name, cancel);
  t.attribute_count = DZ_TRY(r.fixed<uint64_t>());
  uint64_t c = DZ_TRY(r.fixed<uint64_t>());
  const uint64_t limit = body.size() < 24 ? 0 : (body.size() - 24) / 8;
  if (c > limit) return fail(SF::of({SE::Kind::CountExceedsPayload, {}, "tree split order"}));
  try {
    t.split_order.reserve(c);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("tree split order"));
  }
  for (uint64_t i = 0; i < c; ++i) {
    if (i % 8192 == 0 && cancelled(cancel)) return fail(SF::interrupted());
    if (r.remaining() < 8) return fail(truncated("tree split order"));
    t.split_order.push_back(DZ_TRY(r.fixed<uint64_t>()));
  }
  uint64_t cells = DZ_TRY(r.fixed<uint64_t>());
  if (cells > r.remaining() / 16) return fail(SF::of({SE::Kind::CountExceedsPayload, {}, "tree cells"}));
  try {
    t.cells.reserve(cells);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("tree cells"));
  }
  for (uint64_t i = 0; i < cells; ++i) {
    if (cancelled(cancel)) return fail(SF::interrupted());
    PartitionCell cell;
    DZ_CHECK(r.array(cell.key));
    DZ_CHECK(r.array(cell.members));
    t.cells.push_back(std::move(cell));
  }
  return expect_consumed(r, name);
}

Result<void, SF> read_ids(std::span<const uint8_t> body, AnnIndexParts& p, const CancelFlag* cancel) {
  const char* name = kIds.name;
  if (body.size() <= 8) return fail(truncated(name));
  BodyReader r(body, name, cancel);
  p.max_row_id = DZ_TRY(r.fixed<uint64_t>());
  p.metric = DZ_TRY(r.fixed<uint8_t>());
  if (p.metric > 2) return fail(SF::of({SE::Kind::MetricTag, {}, name, p.metric}));
  if (body.size() < 19) return fail(truncated(name));
  p.dim = DZ_TRY(r.fixed<uint16_t>());
  uint64_t gm = DZ_TRY(r.fixed<uint64_t>());
  if (gm > 0xFFFFFFFFull) return fail(SF::of({SE::Kind::ValueOutOfRange, {}, "global medoid"}));
  p.global_medoid = static_cast<uint32_t>(gm);
  DZ_CHECK(r.array(p.medoids));
  DZ_CHECK(r.array(p.point_cell));
  DZ_CHECK(r.array(p.original_ids));
  DZ_CHECK(r.array(p.external_row_ids));
  return expect_consumed(r, name);
}

Result<void, SF> read_attrs(std::span<const uint8_t> body, AnnIndexParts& p, const CancelFlag* cancel) {
  const char* name = kAttrs.name;
  if (body.size() < 16) return fail(truncated(name));
  BodyReader r(body, name, cancel);
  uint64_t cols = DZ_TRY(r.fixed<uint64_t>());
  p.point_count = DZ_TRY(r.fixed<uint64_t>());
  if (cols > (body.size() - 16) / 8) return fail(SF::of({SE::Kind::CountExceedsPayload, {}, "attribute columns"}));
  try {
    p.attributes.reserve(cols);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("attribute columns"));
  }
  for (uint64_t i = 0; i < cols; ++i) {
    if (cancelled(cancel)) return fail(SF::interrupted());
    std::vector<uint32_t> col;
    DZ_CHECK(r.array(col));
    if (col.size() != p.point_count) return fail(internal("attr column length != n"));
    p.attributes.push_back(std::move(col));
  }
  return expect_consumed(r, name);
}

// original_ids must be a permutation; the row ids, placed at their original
// positions, must ascend strictly and end at the stored maximum.
Result<void, SF> check_id_order(const AnnIndexParts& p, const CancelFlag* cancel) {
  const uint64_t n = p.point_count;
  if (n == 0) return {};
  std::vector<uint64_t> slots;
  std::vector<uint8_t> seen;
  try {
    slots.resize(n);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("external row-id order"));
  }
  try {
    seen.resize(n);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("original-id permutation"));
  }
  for (uint64_t j = 0; j < n; ++j) {
    if (j % 1024 == 0 && cancelled(cancel)) return fail(SF::interrupted());
    uint32_t o = p.original_ids[j];
    if (o >= n || seen[o]) return fail(internal("original ids are not a permutation of 0..n"));
    seen[o] = 1;
    slots[o] = p.external_row_ids[j];
  }
  for (uint64_t i = 1; i < n; ++i) {
    if (i % 1024 == 0 && cancelled(cancel)) return fail(SF::interrupted());
    if (slots[i] == slots[i - 1]) return fail(SF::of({SE::Kind::DuplicateExternalRowId, {}, "", slots[i]}));
    if (slots[i] < slots[i - 1]) return fail(internal("external row ids do not follow original-id order"));
  }
  if (slots[n - 1] != p.max_row_id) {
    return fail(SF::of({SE::Kind::SnapshotMaxMismatch, {}, "", p.max_row_id, slots[n - 1]}));
  }
  return {};
}

Result<AnnIndexParts, SF> decode_impl(std::span<const uint8_t> bytes, const CancelFlag* cancel,
                                      SegmentBody body_state, SegmentVectors wanted) {
  if (cancelled(cancel)) return fail(SF::interrupted());
  SegmentReader seg(bytes, cancel, body_state);
  AnnIndexParts p;

  DecodedGraph g;
  {
    auto body = DZ_TRY(seg.section(kGraph));
    if (body.size() < 8) return fail(truncated(kGraph.name));
    BodyReader r(body, kGraph.name, cancel);
    g.node_count = DZ_TRY(r.fixed<uint64_t>());
    DZ_CHECK(r.array(g.offsets));
    DZ_CHECK(r.array(g.neighbors));
    DZ_CHECK(expect_consumed(r, kGraph.name));
    if (g.node_count == UINT64_MAX || g.node_count + 1 != g.offsets.size()) {
      return fail(internal("graph offsets length != n+1"));
    }
  }
  DecodedSq8 q;
  {
    auto body = DZ_TRY(seg.section(kSq8));
    if (body.size() < 8) return fail(truncated(kSq8.name));
    BodyReader r(body, kSq8.name, cancel);
    q.dim = DZ_TRY(r.fixed<uint64_t>());
    DZ_CHECK(r.array(q.codes));
    DZ_CHECK(r.array(q.mins));
    DZ_CHECK(r.array(q.scales));
    DZ_CHECK(expect_consumed(r, kSq8.name));
  }
  DecodedBinary bin;
  {
    auto body = DZ_TRY(seg.section(kBinary));
    if (body.size() < 16) return fail(truncated(kBinary.name));
    BodyReader r(body, kBinary.name, cancel);
    bin.code_words = DZ_TRY(r.fixed<uint64_t>());
    bin.block_size = DZ_TRY(r.fixed<uint64_t>());
    DZ_CHECK(r.array(bin.words));
    DZ_CHECK(r.array(bin.signs));
    DZ_CHECK(expect_consumed(r, kBinary.name));
  }
  DecodedTree tree;
  DZ_CHECK(read_tree(DZ_TRY(seg.section(kTree)), tree, cancel));
  DZ_CHECK(read_ids(DZ_TRY(seg.section(kIds)), p, cancel));
  DZ_CHECK(read_attrs(DZ_TRY(seg.section(kAttrs)), p, cancel));
  uint64_t vector_dim;
  uint64_t vector_values;
  {
    auto body = DZ_TRY(seg.section(kVectors));
    if (!seg.exhausted()) return fail(SF::of({SE::Kind::TrailingData, {}, "body"}));
    if (body.size() < 8) return fail(truncated(kVectors.name));
    BodyReader r(body, kVectors.name, cancel);
    vector_dim = DZ_TRY(r.fixed<uint64_t>());
    if (wanted == SegmentVectors::Read) {
      DZ_CHECK(r.array(p.vectors));
      vector_values = p.vectors.size();
    } else {
      vector_values = DZ_TRY(r.skipped_array<float>());
    }
    DZ_CHECK(expect_consumed(r, kVectors.name));
  }

  const uint64_t n = p.point_count;
  uint64_t n_dim;
  if (__builtin_mul_overflow(n, static_cast<uint64_t>(p.dim), &n_dim)) return fail(internal("n*dim overflows usize"));
  if (vector_dim != p.dim) return fail(internal("vector section dimension disagrees with ids dimension"));
  if (vector_values != n_dim) return fail(SF::of({SE::Kind::RehydratedLength, {}, "", vector_values, n_dim}));
  if (p.external_row_ids.size() != n || p.original_ids.size() != n || p.point_cell.size() != n) {
    return fail(internal("id arrays disagree on n"));
  }
  if (n >= (uint64_t{1} << 32)) return fail(internal("point count exceeds u32 ids"));
  DZ_CHECK(check_id_order(p, cancel));

  auto orvex_fail = [](OrvexError e) { return SF::orvex(std::move(e)); };
  if (cancelled(cancel)) return fail(SF::interrupted());
  auto graph = CsrGraph::from_parts(std::move(g.offsets), std::move(g.neighbors), g.node_count);
  if (!graph) return fail(orvex_fail(std::move(graph).error()));
  p.graph = std::move(*graph);
  if (cancelled(cancel)) return fail(SF::interrupted());
  auto sq8 = Sq8Codes::from_parts(std::move(q.codes), std::move(q.mins), std::move(q.scales), q.dim);
  if (!sq8) return fail(orvex_fail(std::move(sq8).error()));
  p.sq8 = std::move(*sq8);
  if (cancelled(cancel)) return fail(SF::interrupted());
  auto binary = BinaryCodes::from_parts(std::move(bin.words), bin.code_words, std::move(bin.signs), bin.block_size);
  if (!binary) return fail(orvex_fail(std::move(binary).error()));
  p.binary = std::move(*binary);
  if (cancelled(cancel)) return fail(SF::interrupted());
  auto part = Partition::from_parts(std::move(tree.cells), std::move(tree.split_order), tree.attribute_count, n);
  if (!part) return fail(orvex_fail(std::move(part).error()));
  p.partition = std::move(*part);
  if (cancelled(cancel)) return fail(SF::interrupted());
  return p;
}

}  // namespace

Result<std::array<uint8_t, 32>, AnnSegmentFailure> blake3_with_cancel(std::span<const uint8_t> bytes,
                                                                      const CancelFlag* cancel) {
  // A large segment's body is hashed on the pool: one thread took about a
  // quarter of a loaded 100k-point index's first query.
  std::optional<Blake3Digest> digest = blake3_on_pool(bytes, cancel);
  if (!digest || cancelled(cancel)) return fail(SF::interrupted());
  return *digest;
}

std::array<uint8_t, 32> ann_segment_config_hash(const AnnBuildParams& p) {
  Blake3 h;
  h.update(kConfigLabel, 24);
  auto u = [&](uint64_t v) {
    uint8_t b[8];
    store_u64(b, v);
    h.update(b, 8);
  };
  auto f = [&](float v) {
    uint8_t b[4];
    store_u32(b, std::bit_cast<uint32_t>(v));
    h.update(b, 4);
  };
  u(p.m_local);
  u(p.m_greedy);
  u(p.m_random);
  u(p.covering_strength);
  f(p.alpha);
  f(p.vamana_alpha);
  u(p.beam_width);
  u(p.cross_cell_exact_ranking_limit);
  h.update(&p.metric, 1);
  f(p.sigma_high);
  f(p.sigma_low);
  f(p.beta);
  f(p.epsilon);
  u(p.binary_rerank_factor);
  u(p.exact_threshold);
  u(p.multi_cell_limit);
  u(p.graph_expansion);
  u(p.seed);
  return h.finalize();
}

SegmentResult encode_ann_segment(const AnnIndex& index, const CancelFlag* cancel) {
  if (cancelled(cancel)) return fail(SF::interrupted());
  size_t total = 0;
  if (!encoded_length(index, total)) return fail(internal("encoded segment length overflows usize"));
  ZeroizedBytes out;
  try {
    out.resize(total);
  } catch (const std::bad_alloc&) {
    return fail(SF::out_of_memory("encode output"));
  }
  // `out` wipes its whole capacity on every early return.
  Writer w(out, cancel);
  const SectionSpec order[] = {kGraph, kSq8, kBinary, kTree, kIds, kAttrs, kVectors};
  bool first = true;
  for (const auto& s : order) {
    if (!first && cancelled(cancel)) return fail(SF::interrupted());
    first = false;
    w.u8(s.tag);
    const size_t len_at = w.pos();
    w.u64(0);
    DZ_CHECK(write_body(index, s.tag, w, cancel));
    const size_t body_len = w.pos() - len_at - 8;
    w.patch_u64(len_at, body_len);
    auto digest = DZ_TRY(blake3_with_cancel(std::span<const uint8_t>(out.data() + len_at + 8, body_len), cancel));
    w.raw(digest.data(), digest.size());
  }
  if (cancelled(cancel)) return fail(SF::interrupted());
  return out;
}

Result<AnnIndexParts, AnnSegmentFailure> decode_ann_segment(std::span<const uint8_t> bytes, const CancelFlag* cancel,
                                                            SegmentBody body, SegmentVectors vectors) {
  return decode_impl(bytes, cancel, body, vectors);
}

Result<bool, AnnSegmentFailure> validate_attribute_columns(std::span<const std::vector<uint32_t>> columns,
                                                           std::span<const uint64_t> cardinalities,
                                                           const CancelFlag* cancel) {
  if (cancelled(cancel)) return fail(SF::interrupted());
  const bool no_attributes = cardinalities.empty();
  if (columns.size() != (no_attributes ? 1 : cardinalities.size())) return false;
  auto verdict = [&](bool ok) -> Result<bool, SF> {
    if (cancelled(cancel)) return fail(SF::interrupted());
    return ok;
  };
  for (size_t j = 0; j < columns.size(); ++j) {
    const auto& col = columns[j];
    const uint64_t bound = no_attributes ? 1 : cardinalities[j];
    for (size_t i = 0; i < col.size(); ++i) {
      if (i % 16384 == 0 && cancelled(cancel)) return fail(SF::interrupted());
      if (col[i] >= bound) return verdict(false);
    }
  }
  return verdict(true);
}

}  // namespace dz::vector

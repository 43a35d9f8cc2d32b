// Segment bodies: round trip, every refusal of the decoder and of assembly,
// cancellation, and fuzzed corruption that must never crash.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "ann_fixture.hpp"
#include "base/cancel_flag.hpp"
#include "base/hash.hpp"
#include "base/le.hpp"
#include "vector/segment.hpp"

namespace dz::vector {
namespace {

using orvex::ZeroizedBytes;
using orvex::ZeroizedFloats;
using testing::Dataset;
using testing::make_dataset;

std::vector<uint8_t> bytes_of(const ZeroizedBytes& z) { return std::vector<uint8_t>(z.begin(), z.end()); }

// Section frames of a body: tag, body offset, body length.
struct Frame {
  uint8_t tag;
  size_t body;
  size_t len;
};
std::vector<Frame> frames(const std::vector<uint8_t>& b) {
  std::vector<Frame> out;
  size_t pos = 0;
  while (pos < b.size()) {
    uint64_t len = load_u64(b.data() + pos + 1);
    out.push_back({b[pos], pos + 9, size_t(len)});
    pos += 9 + len + 32;
  }
  return out;
}

// Rewrites one section's body and its length and digest.
std::vector<uint8_t> with_section(const std::vector<uint8_t>& b, uint8_t tag,
                                  const std::function<void(std::vector<uint8_t>&)>& edit) {
  std::vector<uint8_t> out;
  for (const Frame& f : frames(b)) {
    std::vector<uint8_t> body(b.begin() + f.body, b.begin() + f.body + f.len);
    if (f.tag == tag) edit(body);
    out.push_back(f.tag);
    uint8_t len[8];
    store_u64(len, body.size());
    out.insert(out.end(), len, len + 8);
    out.insert(out.end(), body.begin(), body.end());
    auto d = blake3(body.data(), body.size());
    out.insert(out.end(), d.begin(), d.end());
  }
  return out;
}

std::string decode_error(const std::vector<uint8_t>& b) {
  auto r = decode_ann_segment(b, nullptr);
  return r ? "ok" : r.error().display();
}

std::string load_error(const std::vector<uint8_t>& b) {
  auto parts = decode_ann_segment(b, nullptr);
  if (!parts) return parts.error().display();
  ZeroizedFloats v = std::move(parts->vectors);
  auto ix = AnnIndex::from_parts(std::move(*parts), std::move(v));
  return ix ? "ok" : ix.error().display();
}

class SegmentTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    small_ = new Dataset(make_dataset({.n = 60, .dim = 5, .metric = 0, .attribute_count = 2, .cardinality = 3,
                                       .seed = 8}));
    small_ix_ = new AnnIndex(testing::build_index(*small_));
    small_bytes_ = new std::vector<uint8_t>(bytes_of(encode_ann_segment(*small_ix_, nullptr).value()));
  }
  static void TearDownTestSuite() {
    delete small_bytes_;
    delete small_ix_;
    delete small_;
  }
  static Dataset* small_;
  static AnnIndex* small_ix_;
  static std::vector<uint8_t>* small_bytes_;
};
Dataset* SegmentTest::small_ = nullptr;
AnnIndex* SegmentTest::small_ix_ = nullptr;
std::vector<uint8_t>* SegmentTest::small_bytes_ = nullptr;

void expect_same_answers(const AnnIndex& a, const AnnIndex& b, const Dataset& d, size_t attrs) {
  std::mt19937_64 rng(1);
  for (int i = 0; i < 30; ++i) {
    std::vector<float> q = d.vectors[rng() % d.size()];
    q[0] += 0.25f;
    std::vector<orvex::FilterTerm> f;
    if (attrs && i % 2) f.push_back({0, {uint32_t(i % 3)}});
    auto x = a.search(q, 7, 64, f).value();
    auto y = b.search(q, 7, 64, f).value();
    ASSERT_EQ(x, y);
  }
}

TEST_F(SegmentTest, RoundTripSearchesAsTheOriginal) {
  struct Case {
    size_t n, dim;
    uint8_t metric;
    size_t attrs;
  };
  // Scan-only and graph-based (above 20,000 points) indexes of every metric.
  for (Case c : {Case{60, 5, 0, 2}, Case{300, 3, 1, 1}, Case{200, 7, 2, 0}, Case{20001, 4, 2, 1}}) {
    Dataset d = make_dataset({.n = c.n, .dim = c.dim, .metric = c.metric, .attribute_count = c.attrs, .seed = c.n});
    AnnIndex ix = testing::build_index(d);
    auto bytes = bytes_of(encode_ann_segment(ix, nullptr).value());
    auto parts = decode_ann_segment(bytes, nullptr).value();
    EXPECT_EQ(parts.external_row_ids, ix.external_row_ids());
    EXPECT_EQ(parts.graph, ix.index().graph);
    EXPECT_TRUE(parts.sq8.same_as(ix.index().sq8));
    EXPECT_EQ(parts.partition.cells, ix.index().partition.cells);
    ZeroizedFloats v = std::move(parts.vectors);
    AnnIndex back = AnnIndex::from_parts(std::move(parts), std::move(v)).value();
    expect_same_answers(ix, back, d, c.attrs);
    EXPECT_EQ(bytes_of(encode_ann_segment(back, nullptr).value()), bytes) << c.n;
    // A body its caller matched against the recorded digest, its section
    // digests, point values and SQ8 codes taken as written: the same index.
    auto trusted = decode_ann_segment(bytes, nullptr, SegmentBody::Authenticated).value();
    ZeroizedFloats tv = std::move(trusted.vectors);
    AnnIndex trusted_back = AnnIndex::from_parts(std::move(trusted), std::move(tv), SegmentBody::Authenticated).value();
    expect_same_answers(ix, trusted_back, d, c.attrs);
    EXPECT_EQ(bytes_of(encode_ann_segment(trusted_back, nullptr).value()), bytes) << c.n;
  }
}

TEST_F(SegmentTest, FramingErrors) {
  const auto& b = *small_bytes_;
  EXPECT_EQ(decode_error({}), "segment truncated in graph");
  auto wrong_tag = b;
  wrong_tag[0] = 2;
  EXPECT_EQ(decode_error(wrong_tag), "segment section tag mismatch: expected 1, got 2");
  auto extra = b;
  extra.push_back(0);
  EXPECT_EQ(decode_error(extra), "segment has trailing data in body");
  auto cut = b;
  cut.resize(b.size() - 1);
  EXPECT_EQ(decode_error(cut), "segment truncated in vectors");
  const char* names[] = {"graph", "sq8", "binary", "tree", "ids", "attrs", "vectors"};
  auto fr = frames(b);
  ASSERT_EQ(fr.size(), 7u);
  for (size_t i = 0; i < fr.size(); ++i) {
    std::string want = std::string("segment section ") + names[i] + " failed its BLAKE3 check (corrupt)";
    if (fr[i].len > 0) {
      auto body_flip = b;
      body_flip[fr[i].body + fr[i].len / 2] ^= 0x10;
      EXPECT_EQ(decode_error(body_flip), want);
    }
    auto digest_flip = b;
    digest_flip[fr[i].body + fr[i].len + 5] ^= 1;
    EXPECT_EQ(decode_error(digest_flip), want);
  }
}

TEST_F(SegmentTest, BodyErrors) {
  const auto& b = *small_bytes_;
  // ids body: max_row_id u64, metric byte, dim u16, global medoid u64, ...
  EXPECT_EQ(decode_error(with_section(b, 6, [](auto& body) { body[8] = 3; })), "segment metric tag 3 unknown");
  EXPECT_EQ(decode_error(with_section(b, 6, [](auto& body) { store_u64(body.data() + 11, 1ull << 32); })),
            "segment value in global medoid exceeds its supported range");
  EXPECT_EQ(decode_error(with_section(b, 6, [](auto& body) { body.resize(8); })), "segment truncated in ids");
  // tree body: attribute count, split-order count, ...
  EXPECT_EQ(decode_error(with_section(b, 5, [](auto& body) { store_u64(body.data() + 8, 1ull << 60); })),
            "segment count in tree split order exceeds the available payload");
  EXPECT_EQ(decode_error(with_section(b, 7, [](auto& body) { store_u64(body.data(), 1ull << 40); })),
            "segment count in attribute columns exceeds the available payload");
  EXPECT_EQ(decode_error(with_section(b, 1, [](auto& body) { body.push_back(0); })),
            "segment has trailing data in graph");
  // An array count whose byte size overflows is a truncation, not an allocation.
  EXPECT_EQ(decode_error(with_section(b, 1, [](auto& body) { store_u64(body.data() + 8, ~0ull / 2); })),
            "segment truncated in graph");
  // Row ids: duplicates, wrong order, stored maximum.
  const size_t n = small_ix_->size();
  auto ids_at = [&](std::vector<uint8_t>& body) {
    // global medoid, then medoids, point_cell, original_ids as u32 arrays.
    size_t pos = 19;
    for (int a = 0; a < 3; ++a) pos += 8 + 4 * load_u64(body.data() + pos);
    return pos + 8;  // first external row id
  };
  uint64_t max_id = small_ix_->max_row_id();
  EXPECT_EQ(decode_error(with_section(b, 6, [&](auto& body) { store_u64(body.data(), max_id + 1); })),
            "segment snapshot max " + std::to_string(max_id + 1) + " does not match maximum row id " +
                std::to_string(max_id));
  // Give the point at original position 1 the row id of position 0.
  auto dup = with_section(b, 6, [&](auto& body) {
    size_t ext = ids_at(body);
    size_t orig = ext - 8 - 4 * n;
    size_t j0 = 0, j1 = 0;
    for (size_t j = 0; j < n; ++j) {
      uint32_t o = load_u32(body.data() + orig + 4 * j);
      if (o == 0) j0 = j;
      if (o == 1) j1 = j;
    }
    std::memcpy(body.data() + ext + 8 * j1, body.data() + ext + 8 * j0, 8);
  });
  EXPECT_EQ(decode_error(dup), "segment contains duplicate external row id " +
                                   std::to_string(*std::min_element(small_->row_ids.begin(), small_->row_ids.end())));
  auto perm = with_section(b, 6, [&](auto& body) {
    size_t at = ids_at(body) - 8 - 4 * n;  // original_ids values
    std::memcpy(body.data() + at + 4, body.data() + at, 4);
  });
  EXPECT_EQ(decode_error(perm), "segment internal inconsistency: original ids are not a permutation of 0..n");
}

TEST_F(SegmentTest, AssemblyRefusals) {
  const auto& b = *small_bytes_;
  auto with_parts = [&](const std::function<void(AnnIndexParts&)>& edit) {
    auto parts = decode_ann_segment(b, nullptr).value();
    edit(parts);
    ZeroizedFloats v = std::move(parts.vectors);
    auto ix = AnnIndex::from_parts(std::move(parts), std::move(v));
    return ix ? std::string("ok") : ix.error().display();
  };
  const std::string prefix = "ORVEX rejected the decoded segment: invalid format: ";
  EXPECT_EQ(with_parts([](AnnIndexParts&) {}), "ok");
  EXPECT_EQ(with_parts([](AnnIndexParts& p) { p.global_medoid = 1; }),
            prefix + "an index without global graph traversal must use deterministic global_medoid 0");
  EXPECT_EQ(with_parts([](AnnIndexParts& p) {
              p.graph = orvex::CsrGraph::from_parts({0, 1}, {0}, 1).value();
              p.graph.offsets.assign(p.point_cell.size() + 1, 1);
              p.graph.offsets[0] = 0;
              p.graph.neighbors = {1};
              p.graph.node_count = p.point_cell.size();
            }),
            prefix + "an exact/scan-only index must not persist unused graph edges");
  EXPECT_EQ(with_parts([](AnnIndexParts& p) { p.sq8.mins[0] = std::nextafter(p.sq8.mins[0], 1.0f); }),
            prefix + "SQ8 codes or metadata do not match the persisted point store");
  EXPECT_EQ(with_parts([](AnnIndexParts& p) { std::swap(p.medoids[0], p.medoids[1]); }),
            prefix + "medoid " + std::to_string(small_ix_->index().medoids[1]) + " does not belong to partition cell 0");
  EXPECT_EQ(with_parts([](AnnIndexParts& p) { p.original_ids[1] = p.original_ids[0] == 2 ? 3 : 2; }).substr(0, 80),
            (prefix + "original_ids must be a permutation of 0..60; invalid value").substr(0, 80));

  // Zero points.
  AnnIndexParts empty;
  empty.dim = 4;
  empty.sq8 = orvex::Sq8Codes::empty(4).value();
  empty.binary = orvex::BinaryCodes::empty(4).value();
  empty.attributes = {{}};
  empty.partition.attribute_count = 1;
  auto e = AnnIndex::from_parts(std::move(empty), ZeroizedFloats());
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().display(), prefix + "a ORVEX index cannot contain zero points");

  // An inner-product index above 20,000 points must not carry SQ8 codes.
  // (Checked here through a graph-based L2 segment relabelled as inner product.)
  Dataset big = make_dataset({.n = 20001, .dim = 2, .metric = 0, .seed = 4});
  AnnIndex bix = testing::build_index(big);
  auto bb = bytes_of(encode_ann_segment(bix, nullptr).value());
  auto relabelled = with_section(bb, 6, [](auto& body) { body[8] = 1; });
  EXPECT_EQ(load_error(relabelled),
            prefix + "SQ8 shape (20001, 2) must have dimension 2 and 0 point codes for this configuration");
}

TEST_F(SegmentTest, RehydrationAndAttributeColumns) {
  auto parts = decode_ann_segment(*small_bytes_, nullptr).value();
  ZeroizedFloats nine(std::vector<float>(9 * 5, 0.0f));
  auto r = AnnIndex::from_parts_with_vectors(std::move(parts), std::move(nine), 9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "rehydration filled 9 of 60 vector slots");
  parts = decode_ann_segment(*small_bytes_, nullptr).value();
  ZeroizedFloats v = std::move(parts.vectors);
  // A caller that brings the vectors leaves the stored ones out: the rest of
  // the parts as read in full, the vector section's shape checked alike.
  auto left_out = decode_ann_segment(*small_bytes_, nullptr, SegmentBody::Unchecked, SegmentVectors::LeftOut).value();
  EXPECT_TRUE(left_out.vectors.empty());
  EXPECT_EQ(left_out.external_row_ids, parts.external_row_ids);
  EXPECT_EQ(left_out.graph, parts.graph);
  EXPECT_TRUE(left_out.sq8.same_as(parts.sq8));
  EXPECT_EQ(left_out.point_count, parts.point_count);
  ZeroizedFloats v2(std::vector<float>(v.begin(), v.end()));
  AnnIndex from_left_out = AnnIndex::from_parts_with_vectors(std::move(left_out), std::move(v2), 60).value();
  EXPECT_EQ(bytes_of(encode_ann_segment(from_left_out, nullptr).value()), *small_bytes_);
  auto shorter = with_section(*small_bytes_, 8, [](auto& body) { store_u64(body.data() + 8, load_u64(body.data() + 8) - 1); });
  for (SegmentVectors wanted : {SegmentVectors::Read, SegmentVectors::LeftOut}) {
    auto whole = decode_ann_segment(*small_bytes_, nullptr, SegmentBody::Unchecked, wanted);
    ASSERT_TRUE(whole);
    auto refused = decode_ann_segment(shorter, nullptr, SegmentBody::Unchecked, wanted);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), decode_error(shorter));
  }
  EXPECT_TRUE(AnnIndex::from_parts_with_vectors(std::move(parts), std::move(v), 60));

  // Cosine rehydration normalises like the build: (3, 4) -> (0.6, 0.8).
  Dataset c;
  c.dim = 2;
  c.metric = 2;
  c.vectors = {{3, 4}, {0, 0}, {1, 0}};
  c.row_ids = {1, 2, 3};
  c.attributes.assign(3, {});
  AnnIndex cix = testing::build_index(c);
  auto cb = bytes_of(encode_ann_segment(cix, nullptr).value());
  auto cp = decode_ann_segment(cb, nullptr).value();
  ZeroizedFloats raw(std::vector<float>{3, 4, 0, 0, 1, 0});
  AnnIndex back = AnnIndex::from_parts_with_vectors(std::move(cp), std::move(raw), 3).value();
  auto p0 = back.index().store.vector(0);
  EXPECT_EQ(p0[0], 0.6f);
  EXPECT_EQ(p0[1], 0.8f);

  std::vector<std::vector<uint32_t>> zeros = {{0, 0}}, one = {{0, 1}}, four = {{3, 4}}, three = {{3, 0}};
  EXPECT_TRUE(validate_attribute_columns(zeros, {}, nullptr).value());
  EXPECT_FALSE(validate_attribute_columns(one, {}, nullptr).value());
  std::vector<uint64_t> card4 = {4};
  EXPECT_FALSE(validate_attribute_columns(four, card4, nullptr).value());
  EXPECT_TRUE(validate_attribute_columns(three, card4, nullptr).value());
  std::vector<uint64_t> card2 = {4, 4};
  EXPECT_FALSE(validate_attribute_columns(three, card2, nullptr).value());
}

TEST_F(SegmentTest, CancellationWins) {
  CancelFlag flag = CancelFlag::make();
  flag.cancel();
  auto is_interrupted = [](const AnnSegmentFailure& f) { return f.kind == AnnSegmentFailure::Kind::Interrupted; };
  EXPECT_TRUE(is_interrupted(encode_ann_segment(*small_ix_, &flag).error()));
  EXPECT_TRUE(is_interrupted(decode_ann_segment(*small_bytes_, &flag).error()));
  EXPECT_TRUE(is_interrupted(blake3_with_cancel(*small_bytes_, &flag).error()));
  std::vector<std::vector<uint32_t>> zeros = {{0}};
  EXPECT_TRUE(is_interrupted(validate_attribute_columns(zeros, {}, &flag).error()));
  auto plain = blake3_with_cancel(*small_bytes_, nullptr).value();
  EXPECT_EQ(plain, blake3(small_bytes_->data(), small_bytes_->size()));
}

TEST_F(SegmentTest, FuzzedFlipsAndCutsNeverCrash) {
  std::mt19937_64 rng(99);
  const auto& b = *small_bytes_;
  auto fr = frames(b);
  for (int i = 0; i < 3000; ++i) {
    std::vector<uint8_t> m = b;
    switch (i % 3) {
      case 0:  // raw flips and cuts: refused by the digests or the framing
        m[rng() % m.size()] ^= uint8_t(1 + rng() % 255);
        if (rng() % 2) m.resize(rng() % m.size());
        break;
      default: {  // flips behind valid digests reach the parsers and loaders
        const Frame& f = fr[rng() % fr.size()];
        m = with_section(b, f.tag, [&](auto& body) {
          if (body.empty()) return;
          for (int k = 0; k < 1 + int(rng() % 3); ++k) body[rng() % body.size()] ^= uint8_t(1 + rng() % 255);
          if (rng() % 4 == 0) body.resize(rng() % body.size());
        });
      }
    }
    (void)load_error(m);
  }
}

}  // namespace
}  // namespace dz::vector

#include "mem/annseg/segment_format.hpp"

#include <algorithm>
#include <string_view>

#include "base/le.hpp"
#include "base/utf8.hpp"

namespace dz::mem {

namespace {

bool is_cancelled(const CancelFlag* cancel) { return cancel != nullptr && cancel->is_cancelled(); }

void append_u32(orvex::ZeroizedBytes& out, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  out.append(std::span<const uint8_t>(b, 4));
}

}  // namespace

std::array<uint8_t, 4> annseg_count_key() { return {0, 0, 0, 0}; }

std::array<uint8_t, 4> annseg_chunk_key(uint32_t i) {
  return {static_cast<uint8_t>(i >> 24), static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8),
          static_cast<uint8_t>(i)};
}

uint64_t annseg_chunk_count(uint64_t blob_length) { return (blob_length + kAnnsegChunkSize - 1) / kAnnsegChunkSize; }

MemoryError ann_segment_error(const vector::AnnSegmentFailure& failure) {
  using K = vector::AnnSegmentFailure::Kind;
  switch (failure.kind) {
    case K::Interrupted: return MemoryError::interrupted();
    case K::OutOfMemory:
      return MemoryError::invalid_data(std::string("ANN segment allocation failed in ") + failure.where);
    case K::Segment: break;
  }
  return MemoryError::invalid_data("ANN segment operation failed: " + failure.display());
}

void sort_segment_entries(std::vector<std::pair<std::string, uint32_t>>& entries) {
  auto by_code = [](const auto& a, const auto& b) { return a.second < b.second; };
  if (entries.size() > 20) {
    std::stable_sort(entries.begin(), entries.end(), by_code);
    return;
  }
  for (size_t i = 1; i < entries.size(); ++i)
    for (size_t j = i; j > 0 && by_code(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
}

Result<orvex::ZeroizedBytes, MemoryError> encode_segment_plaintext(
    const std::array<uint8_t, 32>& fingerprint, const std::array<uint8_t, 32>& config_hash,
    const std::map<std::string, uint32_t, std::less<>>& kind_codes, std::span<const uint8_t> body,
    const CancelFlag* cancel) {
  orvex::ZeroizedBytes out;
  out.reserve(body.size() + 256);
  out.append(fingerprint);
  out.append(config_hash);
  append_u32(out, static_cast<uint32_t>(kind_codes.size()));
  if (is_cancelled(cancel)) return fail(MemoryError::interrupted());
  std::vector<std::pair<std::string, uint32_t>> entries(kind_codes.begin(), kind_codes.end());
  sort_segment_entries(entries);
  for (const auto& [kind, code] : entries) {
    if (is_cancelled(cancel)) return fail(MemoryError::interrupted());
    append_u32(out, static_cast<uint32_t>(kind.size()));
    out.append(std::span(reinterpret_cast<const uint8_t*>(kind.data()), kind.size()));
    append_u32(out, code);
  }
  out.append(body);
  if (is_cancelled(cancel)) return fail(MemoryError::interrupted());
  return out;
}

Result<std::optional<DecodedSegment>, vector::AnnSegmentFailure> decode_segment_plaintext(
    std::span<const uint8_t> plain, const CancelFlag* cancel, vector::SegmentBody body,
    vector::SegmentVectors vectors) {
  using Out = std::optional<DecodedSegment>;
  if (is_cancelled(cancel)) return fail(vector::AnnSegmentFailure::interrupted());
  const size_t length = plain.size();
  if (length < kSegmentHeaderSize) return Out();
  DecodedSegment out;
  std::copy_n(plain.begin(), 32, out.fingerprint.begin());
  std::copy_n(plain.begin() + 32, 32, out.config_hash.begin());
  const uint32_t k = load_u32(plain.data() + 64);
  if (k == 0 || (length - kSegmentHeaderSize) / 8 < k) return Out();
  size_t at = kSegmentHeaderSize;
  for (uint32_t j = 0; j < k; ++j) {
    if (is_cancelled(cancel)) return fail(vector::AnnSegmentFailure::interrupted());
    if (length - at < 4) return Out();
    const uint32_t m = load_u32(plain.data() + at);
    at += 4;
    if (length - at < m) return Out();
    std::string_view text(reinterpret_cast<const char*>(plain.data() + at), m);
    at += m;
    if (length - at < 4) return Out();
    const uint32_t code = load_u32(plain.data() + at);
    at += 4;
    if (!utf8_valid(text) || code != j) return Out();
    if (!out.kind_codes.emplace(std::string(text), code).second) return Out();
  }
  if (is_cancelled(cancel)) return fail(vector::AnnSegmentFailure::interrupted());
  out.parts = DZ_TRY(vector::decode_ann_segment(plain.subspan(at), cancel, body, vectors));
  const std::array<uint64_t, 1> cardinalities{k};
  if (!DZ_TRY(vector::validate_attribute_columns(out.parts.attributes, cardinalities, cancel))) return Out();
  return Out(std::move(out));
}

}  // namespace dz::mem

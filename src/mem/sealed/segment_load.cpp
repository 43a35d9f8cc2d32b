#include "mem/sealed/segment_load.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>

#include <fmt/format.h>

#include "base/le.hpp"
#include "base/secure.hpp"
#include "mem/annseg/segment_format.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/sealed/sealed_atom.hpp"
#include "mem/sealed/sealed_open_batch.hpp"
#include "mem/sealed/segment_fingerprint.hpp"
#include "storage/crypto/keys.hpp"
#include "storage/crypto/payload_cipher.hpp"
#include "txn/snapshot_value_reader.hpp"
#include "vector/segment.hpp"

namespace dz::mem {

namespace {

using Outcome = SegmentLoadOutcome;

Outcome failed(MemoryError error) {
  Outcome out;
  out.kind = Outcome::Kind::Failed;
  out.error = std::move(error);
  return out;
}

// A cancelled load reports the interruption rather than the reason.
Outcome segment_refusal(const CancelFlag& cancel, std::string reason) {
  if (cancel.is_cancelled()) return failed(MemoryError::interrupted());
  Outcome out;
  out.kind = Outcome::Kind::Refused;
  out.reason = std::move(reason);
  return out;
}

std::string_view slot_state_word(core::SlotState state) {
  switch (state) {
    case core::SlotState::Free: return "Empty";
    case core::SlotState::Live: return "Live";
    case core::SlotState::Tombstone: return "Tombstone";
  }
  return "Empty";
}

// What the fingerprint pass fills while it proves the segment current.
struct RehydrationState {
  std::optional<vector::AscendingRowIdPositions> position;  // made once the segment is open
  bool unknown = false;
  orvex::ZeroizedFloats vectors;
  uint64_t filled = 0;
  uint16_t dim = 0;
  bool cosine = false;
  const storage::Key32* atom_wrap_key = nullptr;
  std::unordered_set<int64_t> zero_vector_ids;
  std::shared_ptr<SealedAtomStore> store = std::make_shared<SealedAtomStore>();
};

// The checks on an opened row's embedding, the zero test noted in `zero`;
// then its copy goes to `into` and the row's own is wiped and freed at once,
// so a whole region's load never holds its vectors twice.
Result<void, MemoryError> take_embedding(uint16_t dim, SealedContent& content, float* into, uint8_t& zero) {
  const std::vector<float>& embedding = content.embedding;
  if (embedding.size() != dim) return fail(MemoryError::dim_mismatch("sealed ANN", dim, embedding.size()));
  bool all_zero = true;
  for (size_t d = 0; d < embedding.size(); ++d) {
    if (!std::isfinite(embedding[d]))
      return fail(MemoryError::invalid_data(
          fmt::format("stored embedding for region 'sealed ANN' has a non-finite component at index {}", d)));
    if (embedding[d] != 0.0f) all_zero = false;
  }
  zero = all_zero;
  std::copy(embedding.begin(), embedding.end(), into);
  secure_zero(content.embedding.data(), content.embedding.capacity() * sizeof(float));
  std::vector<float>().swap(content.embedding);
  return {};
}

// Enters the opened rows' content in id order.
void enter_opened_rows(RehydrationState& st, std::span<const FingerprintRow> rows,
                       std::vector<SealedContent>& contents, std::span<const uint8_t> all_zero) {
  // Room for every atom at once: growing the map row by row rehashes it
  // again and again, a cost per atom that rises with the region.
  st.store->atoms.reserve(st.store->atoms.size() + rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    const FingerprintRow& row = rows[i];
    if (st.cosine && all_zero[i]) st.zero_vector_ids.insert(row.id);
    st.filled += 1;
    CachedAtom cached;
    cached.expires_at = row.expires_at;
    cached.kind = std::string(row.kind);
    cached.text = std::move(contents[i].text);
    cached.payload = std::move(contents[i].payload);
    cached.charged_size = cached_atom_charge(cached.payload, cached.kind, cached.text);
    cached.created_at = row.created_at;
    cached.score = row.score;
    cached.confidence = row.confidence;
    cached.immutable = row.immutable;
    st.store->atoms.insert_or_assign(row.id, std::move(cached));
  }
}

// Opens the rows up to the first one the segment does not hold (which makes
// it stale) on the pool, each into its place among the index's vectors, and
// enters their content in id order.
Result<bool, MemoryError> rehydrate_sealed_rows(RehydrationState& st, std::span<const FingerprintRow> rows,
                                                const CancelFlag& cancel) {
  std::vector<SealedOpenInput> known;
  std::vector<uint32_t> positions;
  known.reserve(rows.size());
  positions.reserve(rows.size());
  for (const FingerprintRow& row : rows) {
    const std::optional<uint32_t> at = st.position->next(static_cast<uint64_t>(row.id));
    if (!at) break;
    known.push_back(SealedOpenInput{row.id, row.wrapped_key, row.sealed});
    positions.push_back(*at);
  }
  std::vector<uint8_t> all_zero(known.size(), 0);
  std::vector<SealedContent> contents = DZ_TRY(open_sealed_atoms(
      *st.atom_wrap_key, known, &cancel, [&](size_t i, SealedContent& content) -> Result<void, MemoryError> {
        return take_embedding(st.dim, content, st.vectors.data() + static_cast<size_t>(positions[i]) * st.dim,
                              all_zero[i]);
      }));
  enter_opened_rows(st, rows.first(known.size()), contents, all_zero);
  if (known.size() == rows.size()) return true;
  st.unknown = true;
  return false;
}

// Every row opened before the segment is at hand, its vector at the row's
// place in id order: a current segment holds exactly the live rows, in that
// order, so those places are the index's. False when a row failed to open
// or its embedding failed its checks: which failure the load reports depends
// on the segment, so the rows are then opened again once it is known.
bool open_rows_ahead(RehydrationState& st, std::span<const FingerprintRow> rows, const CancelFlag& cancel) {
  std::vector<SealedOpenInput> inputs;
  inputs.reserve(rows.size());
  for (const FingerprintRow& row : rows) inputs.push_back(SealedOpenInput{row.id, row.wrapped_key, row.sealed});
  st.vectors.resize_faulted_on_pool(rows.size() * st.dim);
  std::vector<uint8_t> all_zero(rows.size(), 0);
  auto contents = open_sealed_atoms(
      *st.atom_wrap_key, inputs, &cancel, [&](size_t i, SealedContent& content) -> Result<void, MemoryError> {
        return take_embedding(st.dim, content, st.vectors.data() + i * st.dim, all_zero[i]);
      });
  if (!contents) {
    st.vectors.wipe();
    return false;
  }
  enter_opened_rows(st, rows, *contents, all_zero);
  return true;
}

// The rows opened ahead matched against the segment's points, with the
// outcome `rehydrate_sealed_rows` gives: the rows up to the first one the
// segment does not hold are taken, each vector at its point's place.
bool place_rows_opened_ahead(RehydrationState& st, std::span<const FingerprintRow> rows, uint64_t point_count) {
  std::vector<uint32_t> positions;
  positions.reserve(rows.size());
  bool in_place = true;
  for (const FingerprintRow& row : rows) {
    const std::optional<uint32_t> at = st.position->next(static_cast<uint64_t>(row.id));
    if (!at) break;
    in_place = in_place && *at == positions.size();
    positions.push_back(*at);
  }
  const size_t known = positions.size();
  if (!in_place || rows.size() != point_count) {
    orvex::ZeroizedFloats placed;
    placed.resize_faulted_on_pool(static_cast<size_t>(point_count) * st.dim);
    for (size_t i = 0; i < known; ++i)
      std::copy_n(st.vectors.data() + i * st.dim, st.dim, placed.data() + static_cast<size_t>(positions[i]) * st.dim);
    st.vectors = std::move(placed);
  }
  // Only the rows the segment holds count, as when they are opened after it.
  st.filled = known;
  if (known == rows.size()) return true;
  st.unknown = true;
  return false;
}

// The segment as stored, its chunks read from one snapshot, then opened
// and decoded; `stop` is set when it must not be used.
struct OpenedSegment {
  std::optional<Outcome> stop;
  std::vector<uint8_t> bytes;  // as stored, for the digest
  DecodedSegment segment;
};

OpenedSegment open_stored_segment(const RegionHandle& region, core::DatabaseHandle& db, const AnnSegmentRecord& record,
                                  const storage::WrappedKey& wrapped_key, const CancelFlag& cancel) {
  OpenedSegment opened;
  auto stop = [&](Outcome outcome) {
    opened.stop = std::move(outcome);
    return std::move(opened);
  };
  // Reassemble the chunks from one snapshot.
  const std::string table = annseg_table_name(region.region_id, region.atom_table);
  std::vector<uint8_t>& bytes = opened.bytes;
  {
    txn::ReadTxn read = db.begin_read();
    auto count_row = read.table_get(table, annseg_count_key());
    if (!count_row || !*count_row) return stop(segment_refusal(cancel, "chunk count row missing"));
    if ((*count_row)->size() != 4) return stop(segment_refusal(cancel, "chunk count malformed"));
    const uint32_t count = load_u32((*count_row)->data());
    if (count < 1 || count > kAnnsegMaxChunks) return stop(segment_refusal(cancel, "chunk count implausible"));
    // Every chunk is located first, so the room taken is what is stored;
    // then each one's pages are copied straight to their place in it, the
    // chains sharing one read-ahead.
    txn::SnapshotValueReader reader(read);
    std::vector<txn::LeafValue> chunks;
    chunks.reserve(count);
    uint64_t total = 0;
    for (uint32_t i = 1; i <= count; ++i) {
      if (cancel.is_cancelled()) return stop(failed(MemoryError::interrupted()));
      auto chunk = reader.locate(table, annseg_chunk_key(i));
      if (!chunk || !*chunk) return stop(segment_refusal(cancel, "chunk missing"));
      total += (*chunk)->size();
      chunks.push_back(std::move(**chunk));
    }
    bytes.resize(total);
    uint64_t at = 0;
    for (const txn::LeafValue& chunk : chunks) {
      if (cancel.is_cancelled()) return stop(failed(MemoryError::interrupted()));
      auto copied = reader.read_into(chunk, std::span<uint8_t>(bytes.data() + at, chunk.size()));
      if (!copied) return stop(segment_refusal(cancel, "chunk missing"));
      at += chunk.size();
    }
  }

  if (cancel.is_cancelled()) return stop(failed(MemoryError::interrupted()));
  orvex::ZeroizedBytes plaintext;
  {
    auto segment_key = storage::unwrap_key32(*region.atom_wrap_key, wrapped_key);
    if (!segment_key) return stop(segment_refusal(cancel, "segment key unwrap failed"));
    storage::DataMacKeys keys = storage::derive_region_content_keys(*segment_key);
    auto decrypted = storage::decrypt_payload(keys, static_cast<uint64_t>(record.id), bytes);
    if (!decrypted) {
      std::fprintf(stderr,
                   "vantrel-mem: sealed ANN segment for region %lld failed authenticated decryption (corrupt); "
                   "rebuilding from scan\n",
                   static_cast<long long>(region.region_id));
      return stop(segment_refusal(cancel, "authenticated decryption failed"));
    }
    plaintext = orvex::ZeroizedBytes(std::move(*decrypted));
  }

  if (cancel.is_cancelled()) return stop(failed(MemoryError::interrupted()));
  // The plaintext passed its tag, so it is the encoder's bytes: the body's
  // section digests cannot fail and are not computed again. Its vectors are
  // left where they are: the index takes the ones opened from the rows.
  auto decoded = decode_segment_plaintext(plaintext.span(), &cancel, vector::SegmentBody::Authenticated,
                                          vector::SegmentVectors::LeftOut);
  plaintext.wipe();
  if (!decoded) {
    using K = vector::AnnSegmentFailure::Kind;
    if (decoded.error().kind == K::Interrupted) return stop(failed(MemoryError::interrupted()));
    if (decoded.error().kind == K::OutOfMemory) return stop(failed(ann_segment_error(decoded.error())));
    return stop(segment_refusal(cancel, "inner segment decode failed: " + decoded.error().display()));
  }
  if (!*decoded) return stop(segment_refusal(cancel, "inner parse/decode failed"));
  opened.segment = std::move(**decoded);

  const uint8_t metric_tag = ann_metric_tag(region.metric);
  if (vector::ann_segment_config_hash(orvex::AnnBuildParams::defaults(metric_tag)) != opened.segment.config_hash)
    return stop(segment_refusal(cancel, "orvex config changed since the segment was built"));

  return opened;
}

}  // namespace

SegmentLoadOutcome load_sealed_segment(const RegionHandle& region, sql::Connection& conn, core::DatabaseHandle& db,
                                       const AnnSegmentRecord& record, const AtomTableState& state,
                                       const SealedWriteCounter& counter, bool counts_terms,
                                       const CancelFlag& cancel) {
  const uint32_t slot_no = record.slot;
  auto slots = db.read_atom_key_slot_map(std::span(&slot_no, 1));
  if (!slots) return segment_refusal(cancel, "slot read: " + slots.error().display());
  const core::SlotRecord& slot = slots->front();
  if (slot.state != core::SlotState::Live || slot.owner != static_cast<uint64_t>(record.id) ||
      slot.generation != static_cast<uint64_t>(record.gen))
    return segment_refusal(cancel, fmt::format("slot mismatch: state={} owner={} (want {}) gen={} (want {})",
                                               slot_state_word(slot.state), slot.owner, record.id, slot.generation,
                                               record.gen));

  // The segment is read, opened and decoded on a thread of its own while
  // this one reads the region's rows for the fingerprint and unseals them;
  // their vectors are matched to the segment's points once both are at hand.
  std::optional<OpenedSegment> opened;
  auto open_segment = [&] { opened.emplace(open_stored_segment(region, db, record, slot.wrapped_key, cancel)); };
  std::optional<std::jthread> opener;
  try {
    opener.emplace(open_segment);
  } catch (const std::system_error&) {
    // No thread to spare: the segment is opened here, before the row scan.
    open_segment();
  }
  bool segment_taken = false;
  RehydrationState st;
  st.dim = region.dim;
  st.cosine = region.metric == EmbeddingMetric::Cosine;
  st.atom_wrap_key = region.atom_wrap_key.get();
  // Requires: called on this thread.
  auto take_segment = [&]() -> OpenedSegment& {
    if (!segment_taken) {
      segment_taken = true;
      if (opener) opener->join();
      if (!opened->stop) st.position.emplace(opened->segment.parts.external_row_ids);
    }
    return *opened;
  };
  const SealedRegionRef ref{region.region_id, region.atom_table, region.dim, region.metric};
  auto fingerprint = sealed_segment_fingerprint(
      conn, db, ref, &cancel, [&](std::span<const FingerprintRow> rows) -> Result<bool, MemoryError> {
        // The rows are unsealed (and their words counted) on the pool while
        // the segment's thread still deciphers and decodes it, work that
        // leaves the pool idle.
        const bool opened_ahead = open_rows_ahead(st, rows, cancel);
        // A cancelled count is not kept: the recall's own check reports it.
        if (opened_ahead && counts_terms) (void)st.store->term_counts(cancel);
        OpenedSegment& segment = take_segment();
        if (segment.stop) return false;
        if (opened_ahead) return place_rows_opened_ahead(st, rows, segment.segment.parts.point_count);
        // Tens of megabytes at a large region: their pages faulted in by the
        // pool, not one by one by the zero fill here.
        st.vectors.resize_faulted_on_pool(static_cast<size_t>(segment.segment.parts.point_count) * region.dim);
        return rehydrate_sealed_rows(st, rows, cancel);
      });
  OpenedSegment& stored = take_segment();
  if (stored.stop) return std::move(*stored.stop);
  DecodedSegment& segment = stored.segment;
  const std::vector<uint8_t>& bytes = stored.bytes;
  const uint64_t n = segment.parts.point_count;
  if (!fingerprint) return failed(std::move(fingerprint).error());
  const bool fp_match = fingerprint->digest == segment.fingerprint;
  if (st.unknown || !fp_match || st.filled != n)
    return segment_refusal(cancel, fmt::format("stale: unknown={} fp_match={} filled={}/{}", st.unknown, fp_match,
                                               st.filled, n));
  auto digest = vector::blake3_with_cancel(bytes, &cancel);
  if (!digest) return failed(ann_segment_error(digest.error()));
  if (st.filled != n || st.vectors.size() != static_cast<size_t>(n) * region.dim)
    return segment_refusal(cancel, "sealed ANN vector rehydration shape changed");
  auto index = vector::AnnIndex::from_parts_with_vectors(std::move(segment.parts), std::move(st.vectors), n);
  if (!index) return segment_refusal(cancel, "into_index: " + index.error().display());
  if (cancel.is_cancelled()) return failed(MemoryError::interrupted());
  auto now = atom_table_snapshot_state(db, region.atom_table);
  if (!now) return failed(std::move(now).error());
  if (*now != state) return segment_refusal(cancel, "atom table changed while the sealed segment was loaded");

  auto cache = std::make_unique<SealedRegionCache>();
  cache->index = std::move(*index);
  cache->segment_digest = *digest;
  cache->kind_codes = std::move(segment.kind_codes);
  cache->store = std::move(st.store);
  cache->zero_vector_ids = std::move(st.zero_vector_ids);
  cache->write_counter = counter;
  cache->table_state = state;
  Outcome out;
  out.kind = Outcome::Kind::Loaded;
  out.cache = std::move(cache);
  return out;
}

}  // namespace dz::mem

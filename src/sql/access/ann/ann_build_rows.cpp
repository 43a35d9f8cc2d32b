#include "sql/access/ann/ann_build_rows.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <mutex>
#include <utility>

#include "absl/strings/string_view.h"
#include "base/hash.hpp"
#include "base/large_pages.hpp"
#include "base/le.hpp"
#include "base/secure.hpp"
#include "base/thread_pool.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/leaf_run_walk.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

void feed_u64(Blake3& h, uint64_t v) {
  uint8_t b[8];
  store_u64(b, v);
  h.update(b, 8);
}
void feed_u32(Blake3& h, uint32_t v) {
  uint8_t b[4];
  store_u32(b, v);
  h.update(b, 4);
}

// One row's share of the content fingerprint: its key, its vector's
// components as little-endian IEEE bits (none for NULL) and its filter
// values' key encodings, each behind its length.
void feed_row(Blake3& h, std::span<const uint8_t> key, std::span<const float> components,
              std::span<const uint16_t> filter_columns, const Row& row, std::vector<uint8_t>& scratch) {
  feed_u64(h, key.size());
  h.update(key);
  feed_u64(h, components.size() * 4);
  if constexpr (std::endian::native == std::endian::little) {
    h.update(components.data(), components.size() * 4);
  } else {
    for (const float f : components) feed_u32(h, std::bit_cast<uint32_t>(f));
  }
  for (const uint16_t c : filter_columns) {
    scratch.clear();
    encode_key_value(scratch, row[c]);
    feed_u64(h, scratch.size());
    h.update(scratch);
  }
}

bool is_key_column(const TableSchema& table, size_t column) {
  for (const uint16_t k : table.primary_key) {
    if (k == column) return true;
  }
  return false;
}

SqlError non_vector() { return SqlError::invalid_value("ANN column produced non-vector value"); }

std::atomic<uint64_t> g_scan_builds{0};
std::mutex g_scan_build_hook_mu;
std::function<void()> g_scan_build_hook;
std::atomic<uint64_t> g_rows_decoded{0};

// Past this many rows a build's buffers grow as they fill rather than being
// made to the table's recorded size.
constexpr uint64_t kReservedRowsAtMost = uint64_t{1} << 22;

// Room for one more row, doubling the buffer: its growth copies (and wipes)
// each vector a bounded number of times.
void grow_for_row(orvex::ZeroizedFloats& vectors, size_t dim) {
  if (vectors.size() + dim > vectors.capacity()) vectors.reserve(std::max(vectors.size() + dim, 2 * vectors.capacity()));
}

}  // namespace

uint64_t ann_scan_build_count() { return g_scan_builds.load(std::memory_order_relaxed); }

void set_ann_scan_build_hook(std::function<void()> hook) {
  std::lock_guard lock(g_scan_build_hook_mu);
  g_scan_build_hook = std::move(hook);
}

uint64_t ann_build_rows_decoded() { return g_rows_decoded.load(std::memory_order_relaxed); }

namespace {

// How stored rows become build rows, the same for the one walk and for the
// runs of leaves: only the vector and the filter columns are decoded, the
// other cells of a row (an atom's text, say) stepped over. The vector cell
// is read in place where it lies whole and copied once, into the build's
// buffer; the whole decode is kept for every other cell, and for tables
// where the filter columns alone cannot be decoded apart from it.
struct BuildRowPlan {
  BuildRowPlan(const TableSchema& table, const AnnIdentity& identity)
      : identity(identity),
        plan(PreparedIndex::make(table, wanted_columns(identity))),
        filters_plan(PreparedIndex::make(
            table, std::vector<size_t>(identity.filter_columns.begin(), identity.filter_columns.end()))) {
    const size_t vector_column = identity.column;
    const PreparedIndex vector_alone = PreparedIndex::make(table, std::span<const size_t>(&vector_column, 1));
    in_place = vector_alone.row_slots.size() == 1 && vector_alone.key_columns.empty() &&
               vector_alone.virtual_columns.empty() && filters_plan.virtual_columns.empty();
    vector_slot = in_place ? vector_alone.row_slots[0] : 0;
    for (const uint16_t c : identity.filter_columns) collations.push_back(effective_collation(table.columns[c]));
  }

  static std::vector<size_t> wanted_columns(const AnnIdentity& identity) {
    std::vector<size_t> wanted{identity.column};
    wanted.insert(wanted.end(), identity.filter_columns.begin(), identity.filter_columns.end());
    return wanted;
  }

  const AnnIdentity& identity;
  const PreparedIndex plan;
  const PreparedIndex filters_plan;
  std::vector<Collation> collations;
  bool in_place = false;
  size_t vector_slot = 0;
};

// Where a walk's build rows go: the whole input for the one walk, a run's
// own part (its own filter codes) for a run of leaves.
struct BuildRowSink {
  vector::AnnBuildColumns& columns;
  std::vector<AnnDictionary>& dictionaries;
  std::vector<int64_t>& without_distance;
  uint64_t decoded = 0;
};

// What one walk keeps between rows.
struct BuildRowScratch {
  explicit BuildRowScratch(const CancelFlag* cancel) { session.cancel = cancel; }
  Row row;
  EvalSession session;
  std::vector<uint8_t> scratch;
};

// Adds one stored row to `sink`; feeds `fp` with it when not null.
Result<void, SqlError> add_build_row(const BuildRowPlan& p, std::span<const uint8_t> key,
                                     std::span<const uint8_t> value, BuildRowSink& sink, BuildRowScratch& s,
                                     Blake3* fp) {
  const AnnIdentity& identity = p.identity;
  const size_t dim = identity.dim;
  vector::AnnBuildColumns& columns = sink.columns;
  Row& row = s.row;
  const uint8_t* stored = p.in_place ? stored_vector_floats(value, p.vector_slot, dim) : nullptr;
  // The row's vector, appended to the buffer (taken off again when the
  // row is not indexed).
  const size_t at = columns.vectors.size();
  std::span<const float> components;
  bool is_null = false;
  if (stored != nullptr) {
    DZ_CHECK(index_key_values_from_row(p.filters_plan, key, value, row, &s.session));
    grow_for_row(columns.vectors, dim);
    columns.vectors.resize(at + dim);
    float* to = columns.vectors.data() + at;
    if constexpr (std::endian::native == std::endian::little) {
      std::memcpy(to, stored, dim * sizeof(float));
    } else {
      for (size_t j = 0; j < dim; ++j) to[j] = std::bit_cast<float>(load_u32(stored + 4 * j));
    }
    components = std::span<const float>(to, dim);
  } else {
    ++sink.decoded;
    DZ_CHECK(index_key_values_from_row(p.plan, key, value, row, &s.session));
    const Value& v = row[identity.column];
    if (!v.is_null() && !v.is(K::Vector)) return fail(non_vector());
    is_null = v.is_null();
    if (!is_null && v.as_vector().size() == dim) {
      grow_for_row(columns.vectors, dim);
      columns.vectors.append(v.as_vector());
      components = std::span<const float>(columns.vectors.data() + at, dim);
    } else if (!is_null) {
      components = v.as_vector();
    }
  }
  if (fp != nullptr) feed_row(*fp, key, components, identity.filter_columns, row, s.scratch);
  const bool integer_key = !key.empty() && key[0] == static_cast<uint8_t>(KeyTag::Integer);
  // A NULL vector has no distance; neither has a zero vector under
  // cosine: such rows are listed instead of indexed.
  if (is_null ||
      (identity.metric == 2 && std::all_of(components.begin(), components.end(), [](float f) { return f == 0; }))) {
    columns.vectors.resize(at);
    if (integer_key) sink.without_distance.push_back(DZ_TRY(decode_key_integer(key.subspan(1))).value);
    return {};
  }
  if (!integer_key) return fail(SqlError::invalid_value("not an integer key"));
  const int64_t row_id = DZ_TRY(decode_key_integer(key.subspan(1))).value;
  if (components.size() != dim) {
    // Left out; the build reports the first such row.
    if (!columns.first_wrong_width) columns.first_wrong_width.emplace(static_cast<uint64_t>(row_id), components.size());
    return {};
  }
  columns.row_ids.push_back(static_cast<uint64_t>(row_id));
  for (size_t i = 0; i < identity.filter_columns.size(); ++i) {
    s.scratch.clear();
    encode_index_key_value(row[identity.filter_columns[i]], p.collations[i], s.scratch);
    AnnDictionary& dict = sink.dictionaries[i];
    auto it = dict.find(absl::string_view(reinterpret_cast<const char*>(s.scratch.data()), s.scratch.size()));
    if (it == dict.end()) {
      it = dict.try_emplace(std::string(s.scratch.begin(), s.scratch.end()), static_cast<uint32_t>(dict.size())).first;
    }
    columns.attributes[i].push_back(it->second);
  }
  return {};
}

std::atomic<bool> g_runs_switch{true};
std::atomic<uint64_t> g_collections_in_runs{0};

// One run's build rows, its filter values coded in the run's own order of
// first appearance.
struct RunRows {
  vector::AnnBuildColumns columns;
  std::vector<AnnDictionary> dictionaries;
  std::vector<int64_t> without_distance;
  uint64_t decoded = 0;
  std::vector<AnnRowToKeep> kept;  // the run's rows to leave resident

  RunRows() = default;
  RunRows(RunRows&&) = default;
  RunRows& operator=(RunRows&&) = default;
  // A row not left resident (the cap, or a failed run) holds a stored
  // row's text: wiped with the run.
  ~RunRows() {
    for (AnnRowToKeep& row : kept) {
      if (!row.bytes.empty()) secure_zero(row.bytes.data(), row.bytes.size());
    }
  }
};

std::atomic<uint64_t> g_rows_kept{0};

// A run's copy of a stored row to leave resident, with its cell starts;
// none for a row without an integer key.
Result<void, SqlError> copy_row_to_keep(std::span<const uint8_t> key, std::span<const uint8_t> value,
                                        std::vector<AnnRowToKeep>& kept) {
  if (key.empty() || key[0] != static_cast<uint8_t>(KeyTag::Integer)) return {};
  AnnRowToKeep& row = kept.emplace_back();
  row.row_id = DZ_TRY(decode_key_integer(key.subspan(1))).value;
  row.bytes.assign(value.begin(), value.end());
  row_cell_starts(row.bytes, row.cell_starts);
  return {};
}

// Notes, for each kept row whose vector cell lies whole in it, the sum of
// squares of its floats at the cell's slot, eight rows at a time through
// the very sums a cosine top-k takes them from, so a later top-k over these
// rows finds each norm as its own sums would give it.
void note_kept_norms(const BuildRowPlan& p, std::vector<AnnRowToKeep>& kept) {
  if (!p.in_place || p.identity.metric != 2) return;
  const size_t dim = p.identity.dim;
  const std::vector<float> zero(dim, 0.0f);
  constexpr size_t kGroup = 8;
  size_t waiting[kGroup];
  const uint8_t* rows[kGroup];
  size_t count = 0;
  auto flush = [&] {
    for (size_t k = count; k < kGroup; ++k) rows[k] = rows[0];
    double a[kGroup], rr[kGroup];
    orvex::sequential_sums_f64_x8(zero, rows, rows, false, a, rr);
    for (size_t k = 0; k < count; ++k) {
      kept[waiting[k]].norm_slot = static_cast<uint32_t>(p.vector_slot);
      kept[waiting[k]].norm = rr[k];
    }
    count = 0;
  };
  for (size_t i = 0; i < kept.size(); ++i) {
    const uint8_t* floats = stored_vector_floats(kept[i].bytes, p.vector_slot, dim);
    if (floats == nullptr) continue;
    waiting[count] = i;
    rows[count++] = floats;
    if (count == kGroup) flush();
  }
  if (count != 0) flush();
}

// Leaves a wave's kept rows resident, in key order (the runs wipe those the
// cap left out).
void keep_wave_rows(std::vector<RunRows>& runs, AnnResidentRows& resident) {
  for (RunRows& run : runs) {
    resident.keep_many(run.kept);
    for (const AnnRowToKeep& row : run.kept) {
      if (row.bytes.empty()) g_rows_kept.fetch_add(1, std::memory_order_relaxed);
    }
  }
}

// Appends a run's rows other than its vectors to `out` in key order. A
// run's filter codes follow its own first appearances, so taking its values
// in code order gives each value new to `out` the code the one walk gives it.
void append_run_keys(const RunRows& run, AnnBuildInput& out, uint64_t& decoded) {
  vector::AnnBuildColumns& columns = out.rows;
  columns.row_ids.insert(columns.row_ids.end(), run.columns.row_ids.begin(), run.columns.row_ids.end());
  std::vector<uint32_t> to_global;
  std::vector<const std::string*> by_code;
  for (size_t i = 0; i < run.dictionaries.size(); ++i) {
    by_code.assign(run.dictionaries[i].size(), nullptr);
    for (const auto& [value, code] : run.dictionaries[i]) by_code[code] = &value;
    AnnDictionary& dict = out.dictionaries[i];
    to_global.resize(by_code.size());
    for (size_t code = 0; code < by_code.size(); ++code) {
      to_global[code] = dict.try_emplace(*by_code[code], static_cast<uint32_t>(dict.size())).first->second;
    }
    for (const uint32_t code : run.columns.attributes[i]) columns.attributes[i].push_back(to_global[code]);
  }
  out.without_distance.insert(out.without_distance.end(), run.without_distance.begin(), run.without_distance.end());
  if (!columns.first_wrong_width) columns.first_wrong_width = run.columns.first_wrong_width;
  decoded += run.decoded;
}

// Appends a wave's runs to `out` in key order: the vectors copied into
// their places on the pool (they are most of the bytes), the rest in order
// on this thread.
void append_wave(std::vector<RunRows>& runs, AnnBuildInput& out, uint64_t& decoded, ThreadPool& pool) {
  orvex::ZeroizedFloats& vectors = out.rows.vectors;
  std::vector<size_t> at(runs.size() + 1, vectors.size());
  for (size_t r = 0; r < runs.size(); ++r) at[r + 1] = at[r] + runs[r].columns.vectors.size();
  if (at.back() > vectors.capacity()) vectors.reserve(std::max(at.back(), 2 * vectors.capacity()));
  vectors.resize(at.back());
  float* const to = vectors.data();
  pool.run(
      runs.size(),
      [&](size_t r) {
        std::memcpy(to + at[r], runs[r].columns.vectors.data(), runs[r].columns.vectors.size() * sizeof(float));
        runs[r].columns.vectors.wipe();
      },
      [](size_t) { return false; });
  for (const RunRows& run : runs) append_run_keys(run, out, decoded);
}

std::atomic<uint64_t> g_runs_grown{0};

// The rows a run of `leaves` leaves is expected to hold, at `per_leaf` rows
// a leaf, an eighth more and one leaf more: its buffers are made once in
// the common case, not grown row by row (each growth copies and wipes what
// came before).
void reserve_run(RunRows& rows, size_t leaves, size_t per_leaf, size_t dim) {
  const size_t expected = leaves * per_leaf + leaves * per_leaf / 8 + per_leaf;
  rows.columns.vectors.reserve(expected * dim);
  rows.columns.row_ids.reserve(expected);
  for (auto& attribute : rows.columns.attributes) attribute.reserve(expected);
}

// The build rows collected in runs of leaves on the pool, a wave of as many
// runs as the pool has threads at a time, each wave appended in key order
// before the next starts (so at most a wave's rows are held twice); none
// when runs do not pay (see `shardable_leaves`), the snapshot carries
// writes of its own, or a run failed or overran the read budget: the one
// walk then reads the table and meets the first error in key order.
// `expected_rows` is the table's recorded size (0 when unknown).
Result<bool, SqlError> collect_in_runs(txn::ReadTxn& txn, const TableSchema& table, const BuildRowPlan& p,
                                       size_t expected_rows, AnnBuildInput& out, uint64_t& decoded,
                                       AnnResidentRows* keep_rows) {
  if (txn.has_overlay() || ThreadPool::inside_job() || !g_runs_switch.load(std::memory_order_relaxed)) return false;
  ThreadPool& pool = ThreadPool::global();
  std::optional<TreeLeaves> leaves = shardable_leaves(txn, table.name, pool);
  if (!leaves) return false;
  const size_t runs = leaf_run_count(*leaves);
  const size_t filters = p.identity.filter_columns.size();
  const size_t per_leaf = (expected_rows + leaves->ids.size() - 1) / leaves->ids.size();
  // Only a table whose leaves fit the cap leaves its rows resident, and no
  // more than the cap's bytes of values (overflow chains included) are
  // copied.
  const bool keeping = keep_rows != nullptr && leaves->ids.size() * storage::kPageBodySize <= kAnnBuildKeptRowBytes;
  std::atomic<int64_t> keep_budget{static_cast<int64_t>(kAnnBuildKeptRowBytes)};
  std::vector<RunTally> tallies(runs);
  const storage::PageRef none;
  for (size_t wave = 0; wave < runs; wave += pool.thread_count()) {
    const size_t in_wave = std::min(pool.thread_count(), runs - wave);
    auto parts = parallel_map<RunRows, SqlError>(
        in_wave,
        [&](size_t i) -> Result<RunRows, SqlError> {
          const size_t r = wave + i;
          const std::span<const storage::PageId> run = leaf_run(*leaves, r);
          RunRows rows;
          rows.dictionaries.resize(filters);
          rows.columns.attributes.resize(filters);
          reserve_run(rows, run.size(), per_leaf, p.identity.dim);
          const size_t reserved = rows.columns.vectors.capacity();
          BuildRowSink sink{rows.columns, rows.dictionaries, rows.without_distance};
          BuildRowScratch scratch(&txn.cancel_token());
          bool run_keeps = keeping;
          DZ_CHECK(walk_run(txn, run, r == 0 ? leaves->first : none, tallies[r],
                            [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<void, SqlError> {
                              DZ_CHECK(add_build_row(p, key, value, sink, scratch, nullptr));
                              if (!run_keeps) return {};
                              const auto size = static_cast<int64_t>(value.size());
                              if (keep_budget.fetch_sub(size, std::memory_order_relaxed) < size) {
                                run_keeps = false;
                                return {};
                              }
                              return copy_row_to_keep(key, value, rows.kept);
                            }));
          note_kept_norms(p, rows.kept);
          rows.decoded = sink.decoded;
          if (rows.columns.vectors.capacity() != reserved) g_runs_grown.fetch_add(1, std::memory_order_relaxed);
          return rows;
        },
        &txn.cancel_token(), SqlError::interrupted(), pool);
    if (!parts) return false;
    append_wave(*parts, out, decoded, pool);
    if (keeping) keep_wave_rows(*parts, *keep_rows);
  }
  if (!settle_runs(txn, tallies)) return false;
  g_collections_in_runs.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The rows a build makes room for up front: the table's recorded size up to
// kReservedRowsAtMost; 0 when the table is not described.
size_t reserved_rows(ScanSource& source, const TableSchema& table) {
  if (auto described = source.resolve(table.name)) {
    return static_cast<size_t>(std::min<uint64_t>(described->entry_count, kReservedRowsAtMost));
  }
  return 0;
}

// An input with its buffers made to `rows` rows (see `reserved_rows`): they
// are made once, not grown (each growth copies and wipes every vector before
// it). The vectors' buffer is filled at once, so it asks for large pages
// before its first touch: a few faults rather than one per 4 KiB.
AnnBuildInput empty_input(const AnnIdentity& identity, size_t rows) {
  AnnBuildInput out;
  out.dictionaries.resize(identity.filter_columns.size());
  vector::AnnBuildColumns& columns = out.rows;
  columns.attributes.resize(identity.filter_columns.size());
  if (rows != 0) {
    columns.vectors.reserve(rows * identity.dim);
    advise_large_pages(columns.vectors.data(), columns.vectors.capacity() * sizeof(float));
    columns.row_ids.reserve(rows);
    for (auto& attribute : columns.attributes) attribute.reserve(rows);
  }
  return out;
}

}  // namespace

std::atomic<bool>& ann_build_runs_switch() { return g_runs_switch; }

uint64_t ann_build_collections_in_runs() { return g_collections_in_runs.load(std::memory_order_relaxed); }

uint64_t ann_build_runs_grown() { return g_runs_grown.load(std::memory_order_relaxed); }

uint64_t ann_build_rows_kept() { return g_rows_kept.load(std::memory_order_relaxed); }

Result<AnnBuildInput, SqlError> collect_ann_build_rows(ScanSource& source, const TableSchema& table,
                                                       const AnnIdentity& identity, AnnFingerprint fingerprint,
                                                       AnnResidentRows* keep_rows) {
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (identity.column >= table.columns.size() || is_key_column(table, identity.column)) {
    return fail(SqlError::invalid_value("vector column must be non-PK for ANN build"));
  }
  for (const uint16_t c : identity.filter_columns) {
    if (c >= table.columns.size()) return fail(SqlError::invalid_value("ANN filter column not found in row"));
  }
  const BuildRowPlan plan(table, identity);
  const bool fingerprinting = fingerprint == AnnFingerprint::Compute;
  uint64_t decoded = 0;
  // Without a fingerprint (which hashes the rows in key order as they come)
  // the rows may be collected in runs of leaves on the pool.
  if (auto* read = dynamic_cast<ReadScanSource*>(&source); read != nullptr && !fingerprinting) {
    const size_t rows = reserved_rows(source, table);
    AnnBuildInput out = empty_input(identity, rows);
    if (DZ_TRY(collect_in_runs(read->txn(), table, plan, rows, out, decoded, keep_rows))) {
      g_rows_decoded.fetch_add(decoded, std::memory_order_relaxed);
      if (source.cancelled()) return fail(SqlError::interrupted());
      return out;
    }
    decoded = 0;
  }

  Blake3 fp;
  if (fingerprinting) {
    fp.update(std::string_view("vantrel-annseg-fp-v1"));
    feed_u64(fp, table.name.size());
    fp.update(std::string_view(table.name));
    feed_u32(fp, identity.column);
    feed_u32(fp, static_cast<uint32_t>(identity.filter_columns.size()));
    for (const uint16_t c : identity.filter_columns) feed_u32(fp, c);
    uint8_t dim_bytes[2];
    store_u16(dim_bytes, identity.dim);
    fp.update(dim_bytes, 2);
    fp.update(&identity.metric, 1);
  }
  AnnBuildInput out = empty_input(identity, reserved_rows(source, table));
  BuildRowSink sink{out.rows, out.dictionaries, out.without_distance};
  BuildRowScratch scratch(source.cancel());
  CancelPoll poll(source.cancel());
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> key, std::span<const uint8_t> value) -> Result<bool, SqlError> {
        if (poll.tick()) return fail(SqlError::interrupted());
        DZ_CHECK(add_build_row(plan, key, value, sink, scratch, fingerprinting ? &fp : nullptr));
        return true;
      }));
  g_rows_decoded.fetch_add(sink.decoded, std::memory_order_relaxed);
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (fingerprinting) out.content_fingerprint = fp.finalize();
  return out;
}

Result<std::shared_ptr<AnnCacheEntry>, SqlError> rebuild_ann_index_from_scan(ScanSource& source,
                                                                            const TableSchema& table,
                                                                            const AnnIdentity& identity,
                                                                            std::optional<std::string> refusal,
                                                                            uint64_t generation,
                                                                            AnnResidentRows* keep_rows) {
  using Ptr = std::shared_ptr<AnnCacheEntry>;
  if (source.cancelled()) return fail(SqlError::interrupted());
  g_scan_builds.fetch_add(1, std::memory_order_relaxed);
  AnnBuildInput input = DZ_TRY(collect_ann_build_rows(source, table, identity, AnnFingerprint::Skip, keep_rows));
  if (source.cancelled()) return fail(SqlError::interrupted());
  if (input.rows.empty()) return Ptr();
  // The graph's construction stops at the statement's cancel flag, so a
  // cancelled statement gives its caller back at once; the next query on
  // the table builds again.
  auto built = vector::AnnIndex::build(std::move(input.rows), identity.filter_columns.size(), identity.metric,
                                       identity.dim, nullptr, source.cancel());
  if (!built && built.error().kind == vector::AnnBuildError::Kind::Interrupted) return fail(SqlError::interrupted());
  if (!built) return fail(SqlError::invalid_value("ANN build failed: " + built.error().display()));
  {
    std::function<void()> hook;
    {
      std::lock_guard lock(g_scan_build_hook_mu);
      hook = g_scan_build_hook;
    }
    if (hook) hook();
  }
  // An index finished before the flag was set is kept: the statement's
  // next check stops it, and the next query on the table does not pay for
  // the build again.
  auto entry = std::make_shared<AnnCacheEntry>(AnnCacheEntry{
      std::move(*built), std::move(input.dictionaries),
      AnnIndexSignature::make(static_cast<uint16_t>(identity.column), identity.filter_columns, identity.dim,
                              identity.metric, table.columns),
      false, {},
      std::move(refusal), generation, -1});
  entry->without_distance->ids = std::move(input.without_distance);
  entry->max_row_id = ann_signed_max_row_id(entry->index);
  return entry;
}

}  // namespace dz::sql

#include "sql/access/ann/ann_topk.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>
#include <utility>
#include <vector>

#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "sql/access/ann/ann_hits_ahead.hpp"
#include "sql/access/ann/ann_item_rows.hpp"
#include "sql/access/ann/ann_topk_columns.hpp"
#include "sql/access/ann/ann_residual.hpp"
#include "sql/access/ann/ann_resident_rows.hpp"
#include "sql/access/expr_walk.hpp"
#include "sql/access/fused_drivers.hpp"
#include "sql/access/key_read_ahead.hpp"
#include "sql/access/row_decoding.hpp"
#include "sql/access/scan_predicate.hpp"
#include "sql/encoding/key_codec.hpp"
#include "sql/encoding/key_tag.hpp"
#include "sql/eval/column_map.hpp"
#include "sql/eval/session.hpp"
#include "sql/eval/volatility.hpp"
#include "sql/parser/convert/expr_checks.hpp"
#include "sql/parser/output_name.hpp"
#include "sql/schema/column_refs.hpp"
#include "sql/schema/index_keys.hpp"
#include "sql/schema/prepared_index.hpp"
#include "sql/schema/stored_eval.hpp"
#include "sql/select/projection.hpp"
#include "sql/sort/families.hpp"
#include "vector/ann_ranked_hits.hpp"
#include "vector/orvex/distance.hpp"

namespace dz::sql {

namespace {

using K = ValueKind;

constexpr uint64_t kTailRowsFirstAttempt = 2048;

std::atomic<uint64_t> g_tail_rows_decoded_whole{0};
std::atomic<uint64_t> g_hit_rows_read{0};

std::vector<uint8_t> integer_key(int64_t id) {
  std::vector<uint8_t> key;
  encode_key_integer(key, static_cast<uint8_t>(KeyTag::Integer), id);
  return key;
}

PreparedIndex columns_at(const TableSchema& table, std::span<const uint16_t> columns) {
  const std::vector<size_t> wanted(columns.begin(), columns.end());
  return PreparedIndex::make(table, wanted);
}

// Everything one statement needs to judge a row: the attribute terms, the
// residual predicate and the decoder. The residual is tested by
// `residual.stored_passes` on the stored entry before decoding and by
// `residual_passes` on the decoded row; one of them tests it.
struct RowJudge {
  const FusedAnnTopK& plan;
  const TableSchema& table;
  const RowTemplate decoder;
  EvalSession session;
  const AnnResidual residual;

  // The attribute terms' columns alone, for judging a stored row without
  // decoding it whole.
  const PreparedIndex term_columns;

  RowJudge(const FusedAnnTopK& p, const TableSchema& t, const CancelFlag* cancel)
      : plan(p),
        table(t),
        decoder(t),
        residual(p.residual_where ? &*p.residual_where : nullptr, t, cancel),
        term_columns(columns_at(t, p.filter_columns)) {
    session.cancel = cancel;
    session.columns = &t.ensure_column_map();
  }

  Result<bool, SqlError> residual_passes(const Row& row) const { return residual.row_passes(row); }

  bool terms_pass(const Row& row, std::vector<uint8_t>& scratch) const {
    for (const AnnKeyFilter& term : plan.key_filters) {
      const ColumnDef& column = table.columns[plan.filter_columns[term.filter_slot]];
      scratch.clear();
      encode_index_key_value(row[column.position], effective_collation(column), scratch);
      if (!term.keys.contains(std::string(scratch.begin(), scratch.end()))) {
        return false;
      }
    }
    return true;
  }

  // terms_pass on a stored entry, decoding only the terms' columns into
  // `row` (a scratch row the caller keeps across entries).
  Result<bool, SqlError> stored_terms_pass(std::span<const uint8_t> key, std::span<const uint8_t> value, Row& row,
                                           std::vector<uint8_t>& scratch) const {
    if (plan.key_filters.empty()) return true;
    if (!walked_term_cells(value, row)) DZ_CHECK(index_key_values_from_row(term_columns, key, value, row, &session));
    return terms_pass(row, scratch);
  }

  // The terms' row cells read in one forward walk of the stored row, as a
  // hit's items are; false when a column is not a row cell or a cell is not
  // one the walk takes as it lies (a column the row predates, a fault),
  // which the decode then reads.
  bool walked_term_cells(std::span<const uint8_t> value, Row& row) const {
    if (!term_columns.key_columns.empty() || !term_columns.virtual_columns.empty()) return false;
    if (row.size() < table.columns.size()) row.resize(table.columns.size());
    RowSlotWalk walk(value);
    return walk_plan_cells(term_columns, walk, row);
  }
};

// The attribute terms as the index's codes; none when a term can match no
// indexed row.
std::optional<vector::AttributeFilter> filter_codes(const FusedAnnTopK& plan, const AnnCacheEntry& entry) {
  vector::AttributeFilter filter;
  for (const AnnKeyFilter& term : plan.key_filters) {
    vector::FilterTerm t;
    t.attribute = term.filter_slot;
    const AnnDictionary& dict = entry.dictionaries[term.filter_slot];
    for (const std::string& key : term.keys) {
      if (auto it = dict.find(key); it != dict.end()) t.values.push_back(it->second);
    }
    if (t.values.empty()) return std::nullopt;
    std::sort(t.values.begin(), t.values.end());
    t.values.erase(std::unique(t.values.begin(), t.values.end()), t.values.end());
    filter.push_back(std::move(t));
  }
  return orvex::orvex_normalize_filter(std::move(filter));
}

enum class Attempt { Done, Retry, WholeRows };

// A distance as a u64 whose unsigned order is compare_distances' order:
// -0.0 is +0.0, and every NaN is one value above every number.
uint64_t distance_order_key(double d) {
  if (d != d) return UINT64_MAX;
  if (d == 0) d = 0.0;
  const uint64_t bits = std::bit_cast<uint64_t>(d);
  return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
}

// A candidate's place in the (distance, row id) order, and its index.
struct RankKey {
  uint64_t distance = 0;
  int64_t row_id = 0;
  size_t index = 0;
};

bool rank_key_before(const RankKey& a, const RankKey& b) {
  return a.distance != b.distance ? a.distance < b.distance : a.row_id < b.row_id;
}

// Keys ascending. Candidates come in the index's score order, which their
// exact order follows but for the few near ties the index's rounding
// swapped, so an insertion sort moves little; past a budget of one move per
// key the rest is left to a comparison sort. The order is total: every sort
// gives this one.
void sort_rank_keys(std::vector<RankKey>& keys) {
  size_t moves = 0;
  for (size_t i = 1; i < keys.size(); ++i) {
    if (!rank_key_before(keys[i], keys[i - 1])) continue;
    const RankKey key = keys[i];
    size_t j = i;
    for (; j > 0 && rank_key_before(key, keys[j - 1]); --j) keys[j] = keys[j - 1];
    keys[j] = key;
    moves += i - j;
    if (moves > keys.size()) {
      std::sort(keys.begin(), keys.end(), rank_key_before);
      return;
    }
  }
}

// This thread's hit slots between walks: handed from one walk to the next,
// their memory is still in the cache when the next walk writes them, where
// fresh memory would miss on every slot. A walk begun inside another's
// finds none and makes its own.
std::vector<std::optional<AnnKeptRow>>& spare_hit_slots() {
  thread_local std::vector<std::optional<AnnKeptRow>> spare;
  return spare;
}

// The resident bytes of the index hits, found a window at a time under one
// lock, with the rows they do not hold handed to the snapshot's read-ahead
// together. A window holds only hits the road is sure to read, as
// KeyReadAhead's do: no more than the rows it still wants.
class HitRows {
 public:
  HitRows(ReadScanSource& source, const AnnResidentRows* resident, std::string_view tree,
          vector::AnnRankedHits& hits)
      : source_(source), resident_(resident), tree_(tree), hits_(hits), found_(std::move(spare_hit_slots())) {
    // Room for every hit, made only as windows are named: a search hands
    // back about twice the hits a statement reads, and writing an empty
    // entry for each would touch a cache line per hit.
    found_.clear();
    found_.reserve(hits.size());
  }
  ~HitRows() {
    found_.clear();
    spare_hit_slots() = std::move(found_);
  }
  HitRows(const HitRows&) = delete;
  HitRows& operator=(const HitRows&) = delete;

  // The resident bytes of hit `at`, found with its window when `at` starts
  // a new one. `wanted`: the rows the road still wants; none past the cut,
  // where hits are read one at a time without read-ahead.
  std::optional<AnnKeptRow> resident(size_t at, std::optional<uint64_t> wanted) {
    if (at >= looked_) look(at, wanted);
    return found_[at];
  }

  // Starts moving the resident bytes of hit `at` into the cache when its
  // window was looked up already. A row read is read whole (its vector
  // summed, its other cells tested and decoded), so loading the next one
  // while this one is worked on hides most of its memory latency.
  void prefetch(size_t at) const {
    if (at >= looked_ || !found_[at]) return;
    const std::span<const uint8_t> bytes = found_[at]->bytes;
    for (size_t o = 0; o < bytes.size(); o += 64) __builtin_prefetch(bytes.data() + o);
    __builtin_prefetch(found_[at]->cell_starts.data());
  }

  // The first window, as the first hit's turn would look it up with
  // `wanted` (at least one hit), split for a caller that looks the window's
  // ids up itself (`window_ids` into `window_found`, resident rows only)
  // before any turn: `end_first_window` then hands the rows it did not find
  // to the read-ahead.
  void begin_first_window(uint64_t wanted) { name_window(0, wanted); }
  std::span<const int64_t> window_ids() const { return ids_; }
  std::span<std::optional<AnnKeptRow>> window_found() { return std::span(found_).first(looked_); }
  void end_first_window() {
    if (looked_ >= 2) read_ahead_absent(0, looked_);
  }

 private:
  // Names the hits of the window at `at` in `ids_`; how many.
  size_t name_window(size_t at, std::optional<uint64_t> wanted) {
    size_t n = wanted ? static_cast<size_t>(std::min<uint64_t>(std::min(hits_.size() - at, KeyReadAhead::kWindow),
                                                                *wanted))
                      : 1;
    n = std::max<size_t>(n, 1);
    looked_ = at + n;
    if (found_.size() < looked_) found_.resize(looked_);
    ids_.resize(n);
    for (size_t i = 0; i < n; ++i) ids_[i] = static_cast<int64_t>(hits_.at(at + i).row_id);
    return n;
  }

  void look(size_t at, std::optional<uint64_t> wanted) {
    const size_t n = name_window(at, wanted);
    if (resident_ != nullptr) resident_->find_many(ids_, std::span(found_).subspan(at, n));
    if (n >= 2) read_ahead_absent(at, n);
  }

  void read_ahead_absent(size_t at, size_t n) {
    keys_.resize(n);
    std::vector<txn::ByteView> absent;
    absent.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      if (found_[at + i]) continue;
      keys_[i].clear();
      encode_key_integer(keys_[i], static_cast<uint8_t>(KeyTag::Integer), ids_[i]);
      absent.emplace_back(keys_[i]);
    }
    if (!absent.empty()) source_.read_ahead(tree_, absent);
  }

  ReadScanSource& source_;
  const AnnResidentRows* resident_;
  std::string_view tree_;
  vector::AnnRankedHits& hits_;
  std::vector<std::optional<AnnKeptRow>> found_;
  size_t looked_ = 0;
  std::vector<int64_t> ids_;
  std::vector<std::vector<uint8_t>> keys_;
};

// The resident bytes of the table as this snapshot sees it; none when the
// table's root cannot be read here (the hits' own reads report why).
std::shared_ptr<AnnResidentRows> resident_rows(ReadScanSource& source, core::ExtensionMap& map,
                                               const TableSchema& table) {
  auto root = source.txn().open_table_root(table.name);
  if (!root || !*root) return nullptr;
  return ann_resident_rows_for(map, table.name, AnnTableState{(*root)->first, (*root)->second},
                               source.txn().generation());
}

// Whether a SELECT item is the ORDER BY distance itself: the vector column
// against the same query vector (a constant without clock or random reads)
// by the same operator. The operator sums the same products in the same
// element order as exact_vector_distance, and each product and the final
// norm product are commutative, so the candidate's exact distance is the
// very value evaluating the item would give.
bool is_order_distance(const Expr& e, BinaryOperator order_op, const FusedAnnTopK& plan, const TableSchema& table) {
  const auto* op = e.as<expr::BinaryOp>();
  if (op == nullptr || op->op != order_op) return false;
  const auto* column = op->left->as<expr::Column>();
  if (column == nullptr ||
      str_to_ascii_lowercase(column->name) != str_to_ascii_lowercase(table.columns[plan.vector_column].name)) {
    return false;
  }
  std::optional<std::string> volatile_call;
  find_volatile_call(*op->right, volatile_call);
  if (volatile_call) return false;
  auto query = eval_const_expr(*op->right, nullptr);
  if (!query || !query->is(K::Vector)) return false;
  const std::span<const float> q = query->as_vector();
  return q.size() == plan.query_vector.size() &&
         std::memcmp(q.data(), plan.query_vector.data(), q.size() * sizeof(float)) == 0;
}

// An exact distance from its sums in double: `a` sums (q - r)^2 under l2,
// else q * r; `qq` and `rr` the two vectors' sums of squares (cosine only).
// None when a cosine vector is zero.
std::optional<double> distance_from_sums(uint8_t metric, double a, double qq, double rr) {
  if (metric == 0) return std::sqrt(a);
  if (metric == 1) return -a;
  const double norms = std::sqrt(qq) * std::sqrt(rr);
  if (norms == 0) return std::nullopt;
  return 1.0 - a / norms;
}

// The stored vector cell of each hit is read in place (its distance taken
// from the cell's bytes) and left out of the decoded row when nothing but
// the ORDER BY distance reads it: no item, no residual condition and no
// VIRTUAL column names it. Rows whose cell is not a plain vector of the
// query's width are decoded whole, as before.
struct VectorElision {
  PreparedIndex rest;  // every column but the vector column
  size_t slot = 0;     // the vector column's cell slot
};

bool reads_vector_column(const Expr& e, const FusedAnnTopK& plan, const TableSchema& table) {
  if (expr_contains_subquery(e)) return true;
  const std::vector<size_t> refs = collect_column_refs_sorted(e, table.columns);
  return std::binary_search(refs.begin(), refs.end(), plan.vector_column);
}

// Appends the columns `e` reads to `out`; false when `e` holds a node that
// may read the row other than through a named column (a function, a
// subquery, a JSON path) or a name that is no column, so that every column
// must be decoded.
bool collect_plain_column_reads(const Expr& e, const TableSchema& table, std::vector<size_t>& out) {
  bool ok = true;
  walk_expr(e, [&](const Expr& n) {
    using namespace expr;
    if (n.as<Column>() || n.as<QualifiedColumn>()) {
      const std::optional<size_t> p = resolve_column_ref(table.columns, n);
      if (p) out.push_back(*p);
      ok = p.has_value();
    } else if (const auto* b = n.as<BinaryOp>()) {
      ok = b->op != BinaryOperator::JsonPathExists && b->op != BinaryOperator::JsonPathMatch &&
           b->op != BinaryOperator::JsonPathExistsTz && b->op != BinaryOperator::JsonPathMatchTz;
    } else {
      ok = n.as<Literal>() || n.as<Parameter>() || n.as<UnaryOp>() || n.as<IsNull>() || n.as<IsNotNull>() ||
           n.as<IsDistinctFrom>() || n.as<InList>() || n.as<Between>() || n.as<Case>() || n.as<Coalesce>() ||
           n.as<Cast>() || n.as<Collate>();
    }
    return ok;
  });
  return ok;
}

std::optional<VectorElision> vector_elision(const FusedAnnTopK& plan, const TableSchema& table,
                                            const SelectStmt& select, const AnnResidual& residual) {
  const auto* order = select.order_by[0].expr->as<expr::BinaryOp>();
  if (order == nullptr) return std::nullopt;
  // The columns the items and the residual condition read: the rest of the
  // row is never looked at, so it is not decoded. A residual tested on the
  // stored bytes reads no decoded column.
  std::vector<size_t> reads;
  bool plain_reads = true;
  for (const SelectColumn& item : select.columns) {
    if (item.kind != SelectColumn::Kind::Expr || !item.expr) return std::nullopt;
    if (is_order_distance(**item.expr, order->op, plan, table)) continue;
    if (reads_vector_column(**item.expr, plan, table)) return std::nullopt;
    plain_reads = plain_reads && collect_plain_column_reads(**item.expr, table, reads);
  }
  if (plan.residual_where) {
    if (reads_vector_column(*plan.residual_where, plan, table)) return std::nullopt;
    if (!residual.native()) plain_reads = plain_reads && collect_plain_column_reads(*plan.residual_where, table, reads);
  }
  const size_t vector_position = plan.vector_column;
  const PreparedIndex alone = PreparedIndex::make(table, std::span<const size_t>(&vector_position, 1));
  if (alone.row_slots.size() != 1 || !alone.key_columns.empty() || !alone.virtual_columns.empty()) return std::nullopt;
  std::vector<size_t> others;
  if (plain_reads) {
    others = std::move(reads);
  } else {
    for (size_t p = 0; p < table.columns.size(); ++p) {
      if (p != vector_position) others.push_back(p);
    }
  }
  VectorElision out{PreparedIndex::make(table, others), alone.row_slots[0]};
  // A VIRTUAL column computed from the vector brings it back.
  if (std::binary_search(out.rest.positions.begin(), out.rest.positions.end(), vector_position)) return std::nullopt;
  return out;
}

// The output layout of the candidate rows: the items' own when the vector
// cell is read in place, no row can lack a distance (every kept row takes
// its distance the same way) and no condition reads the decoded row.
std::optional<AnnItemRows> item_rows_for(const FusedAnnTopK& plan, const TableSchema& table,
                                         const SelectStmt& select, const AnnResidual& residual,
                                         const std::optional<VectorElision>& elision) {
  if (!elision || !plan.distance_never_null || (plan.residual_where && !residual.native())) return std::nullopt;
  const BinaryOperator order_op = select.order_by[0].expr->as<expr::BinaryOp>()->op;
  std::vector<bool> distance_items;
  for (const SelectColumn& item : select.columns) {
    distance_items.push_back(item.kind == SelectColumn::Kind::Expr && item.expr &&
                             is_order_distance(**item.expr, order_op, plan, table));
  }
  return AnnItemRows::make(table, select, distance_items);
}

// The exact distances of candidates whose vectors are read from their
// stored cells, computed eight rows at a time (each row summed in the
// one-row order, so every distance is the bits exact_vector_distance gives).
// A cell in bytes that outlive the search is summed where it lies, once the
// hits end, the rows split into stretches on the pool: each row's distance
// depends on that row alone, so the split changes no bit. Any other cell is
// copied and summed once eight such wait or the hits end; a short group
// repeats its first row in the empty places.
class PendingDistances {
 public:
  static constexpr size_t kGroup = 8;
  // Rows summed per pool index: enough to outweigh handing one over.
  static constexpr size_t kStretch = 256;

  PendingDistances(std::span<const float> query, uint8_t metric)
      : query_(query), metric_(metric), copies_(kGroup * 4 * query.size()) {
    for (float x : query) {
      query_zero_ = query_zero_ && x == 0;
      qq_ += static_cast<double>(x) * static_cast<double>(x);
    }
  }

  // Whether the stored floats at `floats` have a distance: under cosine
  // neither vector may be zero (a sum of squares of floats is zero only
  // when every one is; in double it cannot underflow).
  bool measurable(const uint8_t* floats) const {
    if (metric_ != 2) return true;
    if (query_zero_) return false;
    for (size_t i = 0; i < query_.size(); ++i) {
      // Every bit but the sign clear: +0 or -0.
      if ((load_u32(floats + 4 * i) & 0x7FFFFFFFu) != 0) return true;
    }
    return false;
  }

  // Takes the stored floats at `floats` for `candidates[index]`. `lasting`:
  // the bytes stay where they are until `flush`. `wants_norm` (lasting rows
  // only): `flush` notes the row's sum of squares for `noted_norms`.
  void add(std::vector<AnnCandidate>& candidates, size_t index, const uint8_t* floats, bool lasting,
           bool wants_norm) {
    if (lasting) {
      lasting_.push_back({index, floats, wants_norm});
      return;
    }
    uint8_t* copy = copies_.data() + count_ * 4 * query_.size();
    if (!query_.empty()) std::memcpy(copy, floats, 4 * query_.size());
    rows_[count_] = copy;
    index_[count_++] = index;
    if (count_ == kGroup) flush_copies(candidates);
  }

  // The distances of the first `count` of eight rows (all eight present,
  // each measurable), the rows at `next` fetched meanwhile. Safe on several
  // threads at once.
  void distances(const uint8_t* const rows[kGroup], const uint8_t* const next[kGroup], size_t count,
                 double out[kGroup]) const {
    double rr[kGroup];
    distances_and_norms(rows, next, count, out, rr);
  }

  // As distances, each row's sum of squares into `rr` (zero under l2, whose
  // sums leave it out).
  void distances_and_norms(const uint8_t* const rows[kGroup], const uint8_t* const next[kGroup], size_t count,
                           double out[kGroup], double* rr) const {
    double a[kGroup], sums[kGroup] = {};
    orvex::sequential_sums_f64_x8(query_, rows, next, metric_ == 0, a, sums);
    // measurable() kept every zero vector out, so each has a distance.
    for (size_t k = 0; k < count; ++k) {
      out[k] = *distance_from_sums(metric_, a[k], qq_, sums[k]);
      rr[k] = sums[k];
    }
  }

  // As distances, for rows whose sums of squares are `norms`: under cosine
  // only the products are summed.
  // Requires: the metric is cosine.
  void distances_with_norms(const uint8_t* const rows[kGroup], const uint8_t* const next[kGroup],
                            const double norms[kGroup], size_t count, double out[kGroup]) const {
    double a[kGroup];
    orvex::sequential_dots_f64_x8(query_, rows, next, a);
    for (size_t k = 0; k < count; ++k) out[k] = *distance_from_sums(metric_, a[k], qq_, norms[k]);
  }
  bool takes_norms() const { return metric_ == 2; }

  // Forgets the waiting rows (their candidates were dropped).
  void clear() {
    count_ = 0;
    lasting_.clear();
    noted_norms_.clear();
  }

  // The (row id, sum of squares) of each row added as wanting its norm that
  // the last `flush` summed (none under l2, whose sums leave it out).
  std::span<const std::pair<int64_t, double>> noted_norms() const { return noted_norms_; }

  // Sums every waiting row.
  void flush(std::vector<AnnCandidate>& candidates) {
    flush_copies(candidates);
    noted_norms_.clear();
    lasting_rr_.resize(lasting_.size());
    const size_t stretches = (lasting_.size() + kStretch - 1) / kStretch;
    auto sum_stretch = [&](size_t s) {
      const size_t end = std::min(lasting_.size(), (s + 1) * kStretch);
      for (size_t at = s * kStretch; at < end; at += kGroup) {
        const uint8_t* rows[kGroup];
        const uint8_t* next[kGroup];
        size_t index[kGroup];
        const size_t count = std::min(kGroup, end - at);
        for (size_t k = 0; k < kGroup; ++k) {
          rows[k] = lasting_[at + (k < count ? k : 0)].floats;
          index[k] = lasting_[at + (k < count ? k : 0)].candidate;
          next[k] = lasting_[std::min(at + kGroup + k, end - 1)].floats;
        }
        sum_group(candidates, rows, next, index, count, lasting_rr_.data() + at);
      }
    };
    if (stretches >= 2) {
      ThreadPool::global().run_if_free(stretches, sum_stretch);
    } else if (stretches == 1) {
      sum_stretch(0);
    }
    if (metric_ != 0) {
      for (size_t i = 0; i < lasting_.size(); ++i) {
        if (lasting_[i].wants_norm) noted_norms_.emplace_back(candidates[lasting_[i].candidate].row_id, lasting_rr_[i]);
      }
    }
    lasting_.clear();
  }

 private:
  void flush_copies(std::vector<AnnCandidate>& candidates) {
    if (count_ == 0) return;
    for (size_t k = count_; k < kGroup; ++k) rows_[k] = rows_[0];
    // The copies were just written: nothing to fetch.
    double rr[kGroup];
    sum_group(candidates, rows_, rows_, index_, count_, rr);
    count_ = 0;
  }

  // The distances of the first `count` of eight rows (all eight present),
  // the rows at `next` fetched meanwhile, and their sums of squares into
  // `rr` (zero under l2).
  void sum_group(std::vector<AnnCandidate>& candidates, const uint8_t* const rows[kGroup],
                 const uint8_t* const next[kGroup], const size_t index[kGroup], size_t count, double* rr) const {
    double d[kGroup];
    distances_and_norms(rows, next, count, d, rr);
    for (size_t k = 0; k < count; ++k) candidates[index[k]].distance = d[k];
  }

  std::span<const float> query_;
  uint8_t metric_;
  bool query_zero_ = true;
  double qq_ = 0;  // the query's sum of squares, in the one-row order
  std::vector<uint8_t> copies_;  // the group's cells whose bytes do not last
  const uint8_t* rows_[kGroup] = {};
  size_t index_[kGroup] = {};
  size_t count_ = 0;
  struct Lasting {
    size_t candidate;
    const uint8_t* floats;
    bool wants_norm;
  };
  std::vector<Lasting> lasting_;
  std::vector<double> lasting_rr_;  // each lasting row's sum of squares, by its place
  std::vector<std::pair<int64_t, double>> noted_norms_;
};

// The kept candidates projected. Items that are the ORDER BY distance read
// each candidate's distance from a slot appended past the table's columns
// instead of computing it again (NULL for the first `without_distance`);
// every other item is evaluated as usual.
Result<QueryResult, SqlError> project_candidates(std::span<AnnCandidate> kept, size_t without_distance,
                                                 const FusedAnnTopK& plan, const TableSchema& table,
                                                 const SelectStmt& select, const CancelFlag* cancel) {
  const auto* order = select.order_by[0].expr->as<expr::BinaryOp>();
  std::vector<SelectColumn> items;
  bool reuses_distance = false;
  for (const SelectColumn& item : select.columns) {
    SelectColumn out{item.kind, item.expr, item.alias};
    if (order != nullptr && item.kind == SelectColumn::Kind::Expr && item.expr &&
        is_order_distance(**item.expr, order->op, plan, table)) {
      out.alias = item.alias.value_or(expr_output_name(**item.expr));
      out.expr = Box<Expr>(Expr(expr::InputRef{table.columns.size(), std::nullopt}));
      reuses_distance = true;
    }
    items.push_back(std::move(out));
  }
  // A row vector of another width makes the operator fail: then every item
  // is evaluated.
  // (A NULL there is a cell left out, read at the query's width.)
  for (const AnnCandidate& c : kept) {
    const Value& v = c.row[plan.vector_column];
    if (!v.is_null() && v.as_vector().size() != plan.query_vector.size()) reuses_distance = false;
  }
  std::vector<Row> rows;
  rows.reserve(kept.size());
  CancelPoll poll(cancel);
  for (size_t i = 0; i < kept.size(); ++i) {
    if (poll.tick()) return fail(SqlError::interrupted());
    AnnCandidate& c = kept[i];
    if (reuses_distance) c.row.push_back(i < without_distance ? Value() : Value::real(c.distance));
    rows.push_back(std::move(c.row));
  }
  return project_rows(table.columns, reuses_distance ? std::span<const SelectColumn>(items) : select.columns,
                      std::move(rows), cancel, nullptr);
}

// Whether a row that passed the statement's conditions has no distance to
// the query: a NULL vector or, under cosine, a zero one (or a zero query).
Result<bool, SqlError> lacks_distance(const Row& row, const FusedAnnTopK& plan) {
  const Value& vec = row[plan.vector_column];
  if (vec.is_null()) return true;
  if (!vec.is(K::Vector)) return fail(SqlError::invalid_value("ANN column produced non-vector value"));
  return !exact_vector_distance(plan.query_vector, vec.as_vector(), plan.metric).has_value();
}

// Whether a stored row's vector cell surely has a distance to a query of
// `width` components (under cosine, a non-zero one), read from the bytes:
// a plain VECTOR cell, under cosine of that width with a non-zero
// component. False means "decode the row and see".
class StoredDistanceTest {
 public:
  StoredDistanceTest(const TableSchema& table, size_t vector_column, size_t width, uint8_t metric)
      : alone_(PreparedIndex::make(table, std::span<const size_t>(&vector_column, 1))), width_(width),
        metric_(metric) {
    plain_cell_ = alone_.row_slots.size() == 1 && alone_.key_columns.empty() && alone_.virtual_columns.empty();
  }

  bool has_distance(std::span<const uint8_t> value) const {
    SlotSpot spot;
    if (!plain_cell_ || !find_row_slot(value, alone_.row_slots[0], spot) || spot.state != RowColumn::State::Cell ||
        spot.tag != 0x0F || spot.payload.size() < 2) {
      return false;
    }
    if (metric_ != 2) return true;
    if (load_u16(spot.payload.data()) != width_ || spot.payload.size() < 2 + 4 * width_) return false;
    for (size_t i = 0; i < width_; ++i) {
      if (std::bit_cast<float>(load_u32(spot.payload.data() + 2 + 4 * i)) != 0) return true;
    }
    return false;
  }

 private:
  PreparedIndex alone_;
  bool plain_cell_ = false;
  size_t width_;
  uint8_t metric_;
};

// The ids of the rows without a distance to the query (any query but a zero
// one under cosine), as the
// entry lists them. An index loaded from a segment does not know them: the
// first statement that asks walks the table once and leaves the list on the
// entry. None when a stored vector's width differs from the column's, since
// then which rows lack a distance depends on the query.
Result<const std::vector<int64_t>*, SqlError> listed_without_distance(ReadScanSource& source, const RowJudge& judge,
                                                                      const AnnCacheEntry& entry) {
  const FusedAnnTopK& plan = judge.plan;
  AnnRowsWithoutDistance& memo = *entry.without_distance;
  std::lock_guard lock(memo.mu);
  if (memo.ids) return &*memo.ids;
  const StoredDistanceTest stored(judge.table, plan.vector_column, plan.dim, plan.metric);
  std::vector<int64_t> ids;
  bool query_dependent = false;
  DZ_CHECK(for_each_table_entry(
      source, judge.table.name, {},
      [&](std::span<const uint8_t> k, std::span<const uint8_t> v) -> Result<bool, SqlError> {
        if (stored.has_distance(v)) return true;
        Row row = DZ_TRY(judge.decoder.decode(k, v, &judge.session));
        const Value& vec = row[plan.vector_column];
        if (!vec.is_null()) {
          if (!vec.is(K::Vector)) return fail(SqlError::invalid_value("ANN column produced non-vector value"));
          const std::span<const float> c = vec.as_vector();
          if (c.size() != plan.dim) {
            query_dependent = true;
            return false;
          }
          if (plan.metric != 2 || std::any_of(c.begin(), c.end(), [](float x) { return x != 0; })) return true;
        }
        if (k.empty() || k[0] != static_cast<uint8_t>(KeyTag::Integer)) {
          return fail(SqlError::invalid_value("not an integer key"));
        }
        ids.push_back(DZ_TRY(decode_key_integer(k.subspan(1))).value);
        return true;
      }));
  if (query_dependent) return nullptr;
  memo.ids = std::move(ids);
  return &*memo.ids;
}

// The first `fetch` rows in key order that pass the statement's conditions
// and have no distance to the query; the index holds none of them. The
// entry lists those up to its indexed maximum and the tail scan kept those
// appended since (`tail`, key order); with no index or a zero query under
// cosine, a walk over the table finds them, decoding only rows whose vector
// cell has no plain distance.
Result<std::vector<AnnCandidate>, SqlError> rows_without_distance(ReadScanSource& source, const RowJudge& judge,
                                                                  const AnnCacheEntry* entry,
                                                                  std::vector<AnnCandidate>& tail, uint64_t fetch) {
  const FusedAnnTopK& plan = judge.plan;
  const TableSchema& table = judge.table;
  // Under cosine a zero query has no distance to any row.
  const bool nothing_has_distance =
      plan.metric == 2 &&
      std::all_of(plan.query_vector.begin(), plan.query_vector.end(), [](float x) { return x == 0; });
  std::vector<AnnCandidate> out;
  std::vector<uint8_t> scratch;
  const std::vector<int64_t>* listed = nullptr;
  if (entry != nullptr && !nothing_has_distance) listed = DZ_TRY(listed_without_distance(source, judge, *entry));
  if (listed != nullptr) {
    CancelPoll poll(source.cancel());
    // Rows above the indexed maximum are the tail's.
    const bool tail_scanned = entry->max_row_id >= 0 && entry->max_row_id < INT64_MAX;
    for (const int64_t id : *listed) {
      if (out.size() >= fetch || (tail_scanned && id > entry->max_row_id)) break;
      if (poll.tick()) return fail(SqlError::interrupted());
      const std::vector<uint8_t> key = integer_key(id);
      auto got = source.get(table.name, key);
      if (!got) return fail(SqlError(std::move(got).error()));
      if (!*got || !DZ_TRY(judge.residual.stored_passes(key, **got))) continue;
      Row row = DZ_TRY(judge.decoder.decode(key, **got, &judge.session));
      if (!judge.terms_pass(row, scratch) || !DZ_TRY(judge.residual_passes(row))) continue;
      if (DZ_TRY(lacks_distance(row, plan))) out.push_back(AnnCandidate{0, id, std::move(row)});
    }
    for (AnnCandidate& c : tail) {
      if (out.size() >= fetch) break;
      out.push_back(std::move(c));
    }
    return out;
  }
  const StoredDistanceTest stored(table, plan.vector_column, plan.query_vector.size(), plan.metric);
  DZ_CHECK(for_each_table_entry(
      source, table.name, {}, [&](std::span<const uint8_t> k, std::span<const uint8_t> v) -> Result<bool, SqlError> {
        if (!nothing_has_distance && stored.has_distance(v)) return true;
        if (!DZ_TRY(judge.residual.stored_passes(k, v))) return true;
        Row row = DZ_TRY(judge.decoder.decode(k, v, &judge.session));
        if (!judge.terms_pass(row, scratch) || !DZ_TRY(judge.residual_passes(row))) return true;
        if (!DZ_TRY(lacks_distance(row, plan))) return true;
        out.push_back(AnnCandidate{0, 0, std::move(row)});
        return out.size() < fetch;
      }));
  return out;
}

}  // namespace

uint64_t ann_tail_rows_decoded_whole() { return g_tail_rows_decoded_whole.load(std::memory_order_relaxed); }

uint64_t ann_hit_rows_read() { return g_hit_rows_read.load(std::memory_order_relaxed); }

std::optional<double> exact_vector_distance(std::span<const float> query, std::span<const float> row,
                                            uint8_t metric) {
  const size_t n = std::min(query.size(), row.size());
  double a = 0, qq = 0, rr = 0;
  for (size_t i = 0; i < n; ++i) {
    const double q = query[i], r = row[i];
    if (metric == 0) {
      a += (q - r) * (q - r);
    } else {
      a += q * r;
      qq += q * q;
      rr += r * r;
    }
  }
  return distance_from_sums(metric, a, qq, rr);
}

Result<QueryResult, SqlError> execute_ann_topk(ReadScanSource& source, core::ExtensionMap& map,
                                               const FusedAnnTopK& plan, const TableSchema& table,
                                               const SelectStmt& select) {
  const CancelFlag* cancel = source.cancel();
  auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
  const std::string key = ann_cache_key(table.name, plan.vector_column, plan.metric);
  const uint64_t fetch = std::max<uint64_t>(1, plan.offset > UINT64_MAX - plan.limit ? UINT64_MAX : plan.limit + plan.offset);
  const AnnIdentity identity{static_cast<uint32_t>(plan.vector_column), plan.dim, plan.metric, plan.filter_columns};
  const AnnIndexSignature expected = AnnIndexSignature::make(static_cast<uint16_t>(plan.vector_column),
                                                             plan.filter_columns, plan.dim, plan.metric, table.columns);
  const RowJudge judge(plan, table, cancel);
  std::optional<VectorElision> elision = vector_elision(plan, table, select, judge.residual);
  std::optional<AnnItemRows> item_rows = item_rows_for(plan, table, select, judge.residual, elision);
  // A caller's flat buffer for the item rows: each candidate's cells wait
  // in `columns->collected` at its index in `candidates` (whose rows stay
  // empty), so no row is made per candidate. Only with item rows.
  AnnTopKColumns* columns = item_rows ? take_ann_topk_columns(select.columns.size()) : nullptr;
  auto collect = [&](size_t index) -> std::span<Value> {
    const size_t width = select.columns.size();
    if (columns->collected.size() < (index + 1) * width) columns->collected.resize((index + 1) * width);
    return std::span<Value>(columns->collected).subspan(index * width, width);
  };
  PendingDistances pending(plan.query_vector, plan.metric);
  std::vector<AnnCandidate> candidates;
  std::shared_ptr<const AnnCacheEntry> searched;  // the last attempt's index
  std::vector<AnnCandidate> tail_nulls;           // tail rows without a distance

  auto attempt = [&](bool first) -> Result<Attempt, SqlError> {
    candidates.clear();
    tail_nulls.clear();
    std::shared_ptr<const AnnCacheEntry> entry =
        DZ_TRY(ann_cache_lookup(map, key, table.name, expected, source.txn().generation()));
    if (!entry) entry = DZ_TRY(load_ann_index_from_segment(source, map, key, table, identity));
    searched = entry;
    if (!entry) return Attempt::Done;
    if (cancelled()) return fail(SqlError::interrupted());

    // Index search, widening k while filters and the residual reject hits.
    if (std::optional<vector::AttributeFilter> filter = filter_codes(plan, *entry)) {
      const uint64_t n = std::max<uint64_t>(1, entry->index.size());
      // The walk's breadth is four times the rows wanted (`request`, which
      // doubles while filters and the residual reject hits). It hands back
      // twice as many hits (`k`): a search for exactly `request` hits could
      // not show whether the hit after the last one kept ties with it, and
      // the hits past the walk's kept rows only settle the cut. Asking for
      // more hits than rows wanted costs no breadth: a wider walk only
      // reranks more of the points it already passed.
      uint64_t request = fetch;
      for (;;) {
        if (cancelled()) return fail(SqlError::interrupted());
        const uint64_t wanted = std::min(n, request);
        const uint64_t k = std::min(n, request > UINT64_MAX / 2 ? UINT64_MAX : 2 * request);
        const uint64_t width = std::max<uint64_t>(wanted > UINT64_MAX / 4 ? UINT64_MAX : 4 * wanted, entry->index.index().params.beam_width);
        // The hits are made as the walk below reads them: past the cut it
        // reads none, so the hits it asked for beyond are never merged.
        auto hits = [&] {
          // The entry holds the index a search's late pool runs may still
          // read after it returns.
          const ThreadPool::KeepAlive keep(entry);
          return vector::search_ranked(entry->index, plan.query_vector, k, width, *filter);
        }();
        if (!hits) return fail(SqlError::invalid_value("ANN search failed: " + hits.error().display()));
        if (cancelled()) return fail(SqlError::interrupted());
        // Hits come in ascending index score, ties in the index's own order.
        // Taking every hit tied with the fetch-th accepted one (and widening
        // while the k-th still ties) keeps a tie at the cut from dropping a
        // row the exact order would keep. Each kept hit is ranked by its
        // exact distance, like the rows of the tail and of the exact road.
        candidates.clear();
        pending.clear();
        candidates.reserve(std::min<uint64_t>(hits->size(), fetch));
        std::optional<float> cut;
        bool past_cut = false;
        std::vector<uint8_t> row_key;
        // Each hit read before the cut adds one candidate at most, so the
        // next `fetch - candidates` hits are all read.
        const std::shared_ptr<AnnResidentRows> resident = resident_rows(source, map, table);
        HitRows hit_rows(source, resident.get(), table.name, *hits);
        // The first window's resident hits read ahead on the pool (their
        // turns below take the answers in order), with the window looked up
        // as the first turn would look it up. A read ahead walks each row
        // once, as read_hit does only when it reads a hit in one walk.
        std::vector<AnnHitReadAhead> ahead;
        AnnHitWalkTally ahead_walks;
        if (columns && resident && !hits->empty() && ann_hits_ahead_switch().load(std::memory_order_relaxed) &&
            AnnItemRows::one_walk_switch().load(std::memory_order_relaxed)) {
          hit_rows.begin_first_window(fetch);
          const size_t width = select.columns.size();
          const size_t window = hit_rows.window_ids().size();
          if (columns->collected.size() < window * width) columns->collected.resize(window * width);
          AnnCellDistances cell_distances{
              [&](const uint8_t* floats) { return pending.measurable(floats); },
              [&](const uint8_t* const rows[kAnnDistanceGroup], const uint8_t* const next[kAnnDistanceGroup],
                  size_t count, double out[kAnnDistanceGroup]) { pending.distances(rows, next, count, out); },
              nullptr};
          if (pending.takes_norms()) {
            cell_distances.sums_with_norms = [&](const uint8_t* const rows[kAnnDistanceGroup],
                                                 const uint8_t* const next[kAnnDistanceGroup],
                                                 const double norms[kAnnDistanceGroup], size_t count,
                                                 double out[kAnnDistanceGroup]) {
              pending.distances_with_norms(rows, next, norms, count, out);
            };
          }
          read_ann_hits_ahead(*item_rows, judge.residual, *resident, hit_rows.window_ids(), hit_rows.window_found(),
                              elision->slot, plan.query_vector.size(), cell_distances, columns->collected, width,
                              cancel, ahead);
          hit_rows.end_first_window();
        }
        for (size_t i = 0; i < hits->size(); ++i) {
          if (i % CancelPoll::kInterval == 0 && cancelled()) return fail(SqlError::interrupted());
          const vector::AnnHit hit = hits->at(i);
          if (cut && hit.distance != *cut) {
            past_cut = true;
            break;
          }
          const int64_t row_id = static_cast<int64_t>(hit.row_id);
          const bool read_ahead = i < ahead.size() && ahead[i].read.outcome != AnnHitAhead::Outcome::Left;
          const bool next_read_ahead = i + 1 < ahead.size() && ahead[i + 1].read.outcome != AnnHitAhead::Outcome::Left;
          if (read_ahead) {
            // A kept row of the first window, charged as its read would be;
            // its cells wait where this turn would have written them had
            // every earlier hit been kept, its distance taken already.
            if (!next_read_ahead) hit_rows.prefetch(i + 1);
            if (cancelled()) return fail(SqlError::interrupted());
            if (auto charged = source.charge(hit_rows.window_found()[i]->bytes.size()); !charged) {
              return fail(SqlError(std::move(charged).error()));
            }
            AnnItemRows::count_ahead(ahead[i].read, judge.residual, ahead_walks);
            if (ahead[i].read.outcome == AnnHitAhead::Outcome::Rejected || !ahead[i].measured) continue;
            if (candidates.size() != i) {
              const std::span<Value> from = collect(i), to = collect(candidates.size());
              std::move(from.begin(), from.end(), to.begin());
            }
            candidates.push_back(AnnCandidate{ahead[i].distance, row_id, Row()});
            if (candidates.size() == fetch) cut = hit.distance;
            continue;
          }
          row_key.clear();
          encode_key_integer(row_key, static_cast<uint8_t>(KeyTag::Integer), row_id);
          // A resident row is charged to the read budget as its read
          // would be.
          std::optional<txn::Bytes> stored;
          bool kept_here = false;  // kept by this hit, its norm not yet known
          const std::optional<AnnKeptRow> kept =
              hit_rows.resident(i, cut ? std::nullopt : std::optional<uint64_t>(fetch - candidates.size()));
          std::optional<std::span<const uint8_t>> value;
          std::span<const uint32_t> cell_starts;
          if (kept) {
            value = kept->bytes;
            cell_starts = kept->cell_starts;
          }
          if (!next_read_ahead) hit_rows.prefetch(i + 1);
          if (value) {
            if (cancelled()) return fail(SqlError::interrupted());
            if (auto charged = source.charge(value->size()); !charged) return fail(SqlError(std::move(charged).error()));
          } else {
            g_hit_rows_read.fetch_add(1, std::memory_order_relaxed);
            auto got = source.get(table.name, row_key);
            if (!got) return fail(SqlError(std::move(got).error()));
            if (!*got) continue;
            stored = std::move(*got);
            // A row kept here lives as long as `resident`, as a kept hit's
            // does: its bytes are no longer this hit's alone.
            if (const std::optional<AnnKeptRow> taken = resident ? resident->keep(row_id, *stored) : std::nullopt) {
              stored.reset();
              kept_here = true;
              value = taken->bytes;
              cell_starts = taken->cell_starts;
            } else {
              value = std::span<const uint8_t>(*stored);
            }
          }
          Row row;
          const uint8_t* floats = nullptr;
          if (columns) {
            // One walk of the row tests the condition, finds the vector
            // cell and decodes the items into the next candidate's cells.
            const AnnHitCells read =
                DZ_TRY(item_rows->read_hit(row_key, *value, cell_starts, judge.residual, elision->slot,
                                           plan.query_vector.size(), collect(candidates.size()), &judge.session));
            if (!read.passes) continue;
            floats = read.floats;
          } else {
            if (!DZ_TRY(judge.residual.stored_passes(row_key, *value))) continue;
            floats = elision ? stored_vector_floats(*value, elision->slot, plan.query_vector.size()) : nullptr;
          }
          if (floats != nullptr) {
            if (item_rows && !columns) {
              row = DZ_TRY(item_rows->decode(row_key, *value, &judge.session));
            } else if (!columns) {
              // Room for the distance slot the projection may append.
              row.reserve(table.columns.size() + 1);
              DZ_CHECK(index_key_values_from_row(elision->rest, row_key, *value, row, &judge.session));
            }
            // With the buffer the condition was answered on the stored bytes.
            if ((!columns && !DZ_TRY(judge.residual_passes(row))) || !pending.measurable(floats)) continue;
            candidates.push_back(AnnCandidate{0, row_id, std::move(row)});
            // A resident row's bytes, kept before or by this hit, stay
            // while `resident` is held; a row read here and not kept is gone
            // after this hit.
            pending.add(candidates, candidates.size() - 1, floats, !stored.has_value(), kept_here);
            if (candidates.size() == fetch) cut = hit.distance;
            continue;
          }
          row.reserve(table.columns.size() + 1);
          DZ_CHECK(judge.decoder.decode(row_key, *value, row, &judge.session));
          if (!DZ_TRY(judge.residual_passes(row))) continue;
          const Value& vec = row[plan.vector_column];
          if (!vec.is(K::Vector)) continue;
          // A vector of another width makes the projection evaluate the
          // distance item on every row: they all need their vectors.
          if (elision && vec.as_vector().size() != plan.query_vector.size()) return Attempt::WholeRows;
          const std::optional<double> d = exact_vector_distance(plan.query_vector, vec.as_vector(), plan.metric);
          if (!d) continue;
          if (columns) {
            candidates.push_back(AnnCandidate{*d, row_id, Row()});
            item_rows->cells_from_table_row(row, collect(candidates.size() - 1));
          } else {
            candidates.push_back(AnnCandidate{*d, row_id, item_rows ? item_rows->from_table_row(row) : std::move(row)});
          }
          if (candidates.size() == fetch) cut = hit.distance;
        }
        pending.flush(candidates);
        // The rows this walk kept take the sums of squares their distances
        // summed, the bits a sum over the row alone gives.
        if (resident && elision && !pending.noted_norms().empty()) {
          resident->note_norms(static_cast<uint32_t>(elision->slot), pending.noted_norms());
        }
        if (k >= n || hits->size() < k || past_cut) break;
        request = k;
      }
    }

    // Rows appended above the indexed maximum, scanned exactly.
    const int64_t m = entry->max_row_id;
    if (m >= 0 && m < INT64_MAX) {
      const uint64_t quarter = entry->index.size() / 4;
      uint64_t visited = 0;
      bool outgrown = false;
      bool whole_rows = false;
      std::vector<uint8_t> scratch;
      Row term_row;
      pending.clear();
      DZ_CHECK(for_each_table_entry(
          source, table.name, integer_key(m + 1),
          [&](std::span<const uint8_t> k, std::span<const uint8_t> v) -> Result<bool, SqlError> {
            ++visited;
            if (first && (visited > kTailRowsFirstAttempt || visited > quarter)) {
              outgrown = true;
              return false;
            }
            if (columns) {
              // Read as a hit is read: the attribute terms first, from
              // their own columns, as a row is judged (terms, then the
              // condition, then the vector), so that the rows of other
              // attributes appended since the build (another region's)
              // cost one test each; then the condition, the vector cell
              // and the items from one walk of the stored row, which is
              // never decoded whole. A row whose vector cell has no floats
              // of the query's width is decoded whole below, which answers
              // it as it always has.
              if (!DZ_TRY(judge.stored_terms_pass(k, v, term_row, scratch))) return true;
              const AnnHitCells read = DZ_TRY(item_rows->read_hit(k, v, {}, judge.residual, elision->slot,
                                                                  plan.query_vector.size(),
                                                                  collect(candidates.size()), &judge.session));
              if (!read.passes) return true;
              if (read.floats != nullptr) {
                // Item rows come only where a row without a distance is
                // left out.
                if (!pending.measurable(read.floats)) return true;
                if (cancelled()) return fail(SqlError::interrupted());
                if (k.empty() || k[0] != static_cast<uint8_t>(KeyTag::Integer)) {
                  return fail(SqlError::invalid_value("not an integer key"));
                }
                const int64_t row_id = DZ_TRY(decode_key_integer(k.subspan(1))).value;
                candidates.push_back(AnnCandidate{0, row_id, Row()});
                // The entry's bytes are gone after this call: copied.
                pending.add(candidates, candidates.size() - 1, read.floats, false, false);
                return true;
              }
            }
            if (!columns && !DZ_TRY(judge.stored_terms_pass(k, v, term_row, scratch))) return true;
            if (!DZ_TRY(judge.residual.stored_passes(k, v))) return true;
            g_tail_rows_decoded_whole.fetch_add(1, std::memory_order_relaxed);
            Row row = DZ_TRY(judge.decoder.decode(k, v, &judge.session));
            if (!judge.terms_pass(row, scratch)) return true;
            if (!DZ_TRY(judge.residual_passes(row))) return true;
            const Value& vec = row[plan.vector_column];
            if (vec.is_null()) {
              if (tail_nulls.size() < fetch) tail_nulls.push_back(AnnCandidate{0, 0, std::move(row)});
              return true;
            }
            if (!vec.is(K::Vector)) return fail(SqlError::invalid_value("ANN column produced non-vector value"));
            if (elision && vec.as_vector().size() != plan.query_vector.size()) {
              whole_rows = true;
              return false;
            }
            if (cancelled()) return fail(SqlError::interrupted());
            const std::optional<double> d = exact_vector_distance(plan.query_vector, vec.as_vector(), plan.metric);
            if (!d) {
              if (tail_nulls.size() < fetch) tail_nulls.push_back(AnnCandidate{0, 0, std::move(row)});
              return true;
            }
            if (k.empty() || k[0] != static_cast<uint8_t>(KeyTag::Integer)) {
              return fail(SqlError::invalid_value("not an integer key"));
            }
            const int64_t row_id = DZ_TRY(decode_key_integer(k.subspan(1))).value;
            if (columns) {
              candidates.push_back(AnnCandidate{*d, row_id, Row()});
              item_rows->cells_from_table_row(row, collect(candidates.size() - 1));
              return true;
            }
            candidates.push_back(AnnCandidate{*d, row_id, item_rows ? item_rows->from_table_row(row) : std::move(row)});
            return true;
          }));
      if (whole_rows) return Attempt::WholeRows;
      if (outgrown) return Attempt::Retry;
      pending.flush(candidates);
    }
    return Attempt::Done;
  };

  // Without the elision no attempt asks for whole rows.
  Attempt outcome = DZ_TRY(attempt(true));
  if (outcome == Attempt::WholeRows) {
    elision.reset();
    item_rows.reset();
    columns = nullptr;
    outcome = DZ_TRY(attempt(true));
  }
  if (outcome == Attempt::Retry) {
    ann_cache_remove(map, key);
    if (DZ_TRY(attempt(false)) == Attempt::WholeRows) {
      elision.reset();
      item_rows.reset();
      columns = nullptr;
      (void)DZ_TRY(attempt(false));
    }
  }
  if (cancelled()) return fail(SqlError::interrupted());

  if (columns) {
    // Item rows come only where no row lacks a distance, so the ranking is
    // the candidates' alone. Row ids are unique among them, so their
    // (distance, row id) order is total, as the sorts below rely on too.
    // Sorted as packed keys side by side rather than through indices into
    // the candidates: the order being total, every sort gives this one.
    std::vector<RankKey> keys(candidates.size());
    for (size_t i = 0; i < keys.size(); ++i) {
      keys[i] = RankKey{distance_order_key(candidates[i].distance), candidates[i].row_id, i};
    }
    sort_rank_keys(keys);
    std::vector<size_t>& order = columns->order;
    order.resize(keys.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = keys[i].index;
    if (cancelled()) return fail(SqlError::interrupted());
    const size_t skip = static_cast<size_t>(std::min<uint64_t>(plan.offset, order.size()));
    const size_t keep = static_cast<size_t>(std::min<uint64_t>(plan.limit, order.size() - skip));
    return item_rows->finish_columns(candidates, skip, keep, *columns, select, cancel);
  }

  std::vector<AnnCandidate> ordered;
  if (cancel == nullptr) {
    std::sort(candidates.begin(), candidates.end(),
              [](const AnnCandidate& a, const AnnCandidate& b) { return compare_ann_candidates(a, b) == Ordering::Less; });
    ordered = std::move(candidates);
  } else {
    ordered = DZ_TRY(sort_by_key_then_permute(std::move(candidates), compare_ann_candidates, cancel));
  }
  // Rows without a distance lead, as NULLs do in an ascending order.
  std::vector<AnnCandidate> kept;
  if (!plan.distance_never_null) kept = DZ_TRY(rows_without_distance(source, judge, searched.get(), tail_nulls, fetch));
  const size_t lead = kept.size();
  if (kept.empty()) {
    kept = std::move(ordered);
  } else {
    kept.insert(kept.end(), std::make_move_iterator(ordered.begin()), std::make_move_iterator(ordered.end()));
  }
  const size_t skip = static_cast<size_t>(std::min<uint64_t>(plan.offset, kept.size()));
  const size_t keep = static_cast<size_t>(std::min<uint64_t>(plan.limit, kept.size() - skip));
  // Item rows come only where no row lacks a distance.
  if (item_rows) return item_rows->finish(std::span<AnnCandidate>(kept).subspan(skip, keep), select, cancel);
  return project_candidates(std::span<AnnCandidate>(kept).subspan(skip, keep), lead - std::min(lead, skip), plan,
                            table, select, cancel);
}

}  // namespace dz::sql

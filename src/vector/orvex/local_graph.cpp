// Per-cell local proximity graphs.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <exception>
#include <new>

#include "base/cancel_flag.hpp"
#include "base/chacha.hpp"
#include "base/large_pages.hpp"
#include "base/thread_pool.hpp"
#include "vector/orvex/cell_lists.hpp"
#include "vector/orvex/cell_metric.hpp"
#include "vector/orvex/cell_prune.hpp"
#include "vector/orvex/construct_steps.hpp"
#include "vector/orvex/distance.hpp"
#include "vector/orvex/known_dists.hpp"
#include "vector/orvex/parallel.hpp"

namespace dz::orvex {

namespace {

constexpr uint64_t kLocalTag = 0x4C4F43414C000000ull;  // "LOCAL" and three zero bytes

// Set only by tests: see set_insertion_ways_for_testing.
std::atomic<InsertionWays> g_insertion_ways{InsertionWays::Timed};
// Set only by tests: see fail_search_for_testing.
std::atomic<uint64_t> g_searches_to_failure{0};

void fail_search_if_due() {
  uint64_t left = g_searches_to_failure.load(std::memory_order_relaxed);
  while (left != 0 && !g_searches_to_failure.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::bad_alloc();
}

uint64_t below_u64(ChaCha12Rng& rng, uint64_t n) {
  const uint64_t zone = (n << std::countl_zero(n)) - 1;
  for (;;) {
    unsigned __int128 w = static_cast<unsigned __int128>(rng.next_u64()) * n;
    if (static_cast<uint64_t>(w) <= zone) return static_cast<uint64_t>(w >> 64);
  }
}

void shuffle_positions(std::vector<size_t>& order, ChaCha12Rng& rng) {
  for (size_t i = order.size(); i-- > 1;) {
    size_t j = (i + 1 <= 0xFFFFFFFFull) ? rng.next_below(static_cast<uint32_t>(i + 1)) : below_u64(rng, i + 1);
    std::swap(order[i], order[j]);
  }
}

// A heap entry packs (distance key, position) into one integer whose order
// is the (key, position) order; positions are below 2^32.
using Entry = uint64_t;
inline Entry entry(uint32_t key, size_t pos) { return (static_cast<uint64_t>(key) << 32) | pos; }
inline size_t position(Entry e) { return static_cast<size_t>(e & 0xFFFFFFFFu); }

// The first index of the sorted `beam` whose entry is not below `e`, without
// data-dependent branches (the beam is short and the comparisons unpredictable).
inline size_t lower_index(const std::vector<Entry>& beam, Entry e) {
  const Entry* base = beam.data();
  size_t n = beam.size();
  while (n > 1) {
    const size_t half = n / 2;
    base = base[half] < e ? base + half : base;
    n -= half;
  }
  return static_cast<size_t>(base - beam.data()) + (n == 1 && *base < e ? 1 : 0);
}

// The scratch state of one beam search, and what the search found. Its
// marks are lent by the thread that runs it (see `LentMarks`). Each walk
// sits on its own cache lines: a batch's walks are searched on different
// threads side by side, and every step writes their vectors' sizes.
struct alignas(64) Walk {
  static constexpr uint8_t kInBeam = 1;
  static constexpr uint8_t kExpanded = 2;
  // Left the beam or was kept out of it while it was full: as the beam's
  // last entry only falls from then on, such a point can never enter it in
  // this search, and meeting it again costs nothing.
  static constexpr uint8_t kDropped = 4;
  // In `last_kept`: the beam was not full after that expansion, so any
  // change to that list counts (no entry lies above this).
  static constexpr Entry kBeamNotFull = ~Entry{0};

  explicit Walk(bool keep) : keeps_scores(keep) {}
  void reset() {
    beam.clear();
    expansion.clear();
    dropped.clear();
    expansion_dist.clear();
    last_kept.clear();
    scored.clear();
    scored_dist.clear();
    estimated.clear();
    estimated_dot.clear();
  }
  bool expanded(size_t i) const { return (mark[i] & kExpanded) != 0; }
  void drop(size_t i) {
    mark[i] = static_cast<uint8_t>((mark[i] & ~kInBeam) | kDropped);
    dropped.push_back(static_cast<uint32_t>(i));
  }
  // Every mark a finished search set is on one of these lists.
  void clear_marks() {
    for (Entry e : beam) mark[position(e)] = 0;
    for (uint32_t x : expansion) mark[x] = 0;
    for (uint32_t x : dropped) mark[x] = 0;
  }

  uint8_t* mark = nullptr;  // one per member, while lent
  std::vector<Entry> beam;  // sorted by (key, position)
  std::vector<uint32_t> expansion;
  std::vector<uint32_t> dropped;  // every point marked kDropped
  std::vector<float> expansion_dist;  // each expanded position's distance
  // Per expansion, the largest entry of the full beam once that expansion's
  // list was taken in (or kBeamNotFull): a list entry above it could not
  // have changed what the walk kept.
  std::vector<Entry> last_kept;
  std::vector<uint32_t> fresh;
  std::vector<uint32_t> met;  // `fresh` as found, before any is ruled out
  std::vector<float> fresh_dist;
  std::vector<float> fresh_dot;  // the single-precision dot behind each estimate
  std::vector<uint32_t> ruled_out;
  // A batch's search keeps every exact distance and every coarse dot it
  // took, in the order taken, for the search of the same point made again
  // in the serial step.
  bool keeps_scores;
  std::vector<uint32_t> scored;
  std::vector<float> scored_dist;  // beside `scored`
  std::vector<uint32_t> estimated;
  std::vector<float> estimated_dot;  // beside `estimated`
  // The fresh neighbours a search made again has no dot for.
  std::vector<uint32_t> undotted;
  std::vector<uint32_t> undotted_at;
  std::vector<float> undotted_dot;
  // The fresh neighbours a search made again finds no distance for.
  std::vector<uint32_t> unknown;
  std::vector<uint32_t> unknown_at;
  std::vector<float> unknown_dist;
};

// A thread's search marks, a byte per member of the cell, zero between
// searches: each search clears only the marks it set, so a search costs
// what it visits rather than the size of the cell. They are kept per thread
// rather than per walk so that they stay in that processor's cache: a
// batch's points go to whichever thread is free, and a search touches
// thousands of marks all over the array, each of which would otherwise come
// from the cache of the thread that last searched with that walk. A thread
// keeps them after the build: a byte per member of the largest cell it
// searched. `clean` is false while lent, and stays false after a search cut
// short by an exception, whose marks are then wiped whole at the next
// lending.
struct ThreadMarks {
  std::vector<uint8_t> bytes;
  bool clean = true;
};
thread_local ThreadMarks tl_marks;

// Lends the calling thread's marks to `w` for the search of one point and
// the prune that reads them after it, on that thread.
class LentMarks {
 public:
  LentMarks(Walk& w, size_t s) : w_(w), unwinding_(std::uncaught_exceptions()) {
    ThreadMarks& m = tl_marks;
    if (!m.clean) std::fill(m.bytes.begin(), m.bytes.end(), uint8_t{0});
    if (m.bytes.size() < s) m.bytes.resize(s, 0);
    m.clean = false;
    w_.mark = m.bytes.data();
  }
  ~LentMarks() {
    if (std::uncaught_exceptions() == unwinding_) {
      w_.clear_marks();
      tl_marks.clean = true;
    }
    w_.mark = nullptr;
  }
  LentMarks(const LentMarks&) = delete;
  LentMarks& operator=(const LentMarks&) = delete;

 private:
  Walk& w_;
  int unwinding_;
};

// How a search made before a batch's changes compares with one made now.
enum class Replay {
  Holds,         // the same walk
  StartChanged,  // differs at the start's list, which every walk takes in first
  Differs,       // differs further on
};

// What a batch's search of a point took, for the search of the same point
// made again in the serial step: its exact distances and its coarse dots.
struct KnownScores {
  KnownDists dists;
  KnownDists dots;
};

// The back edges a batch point would give, with each list they overfill
// already pruned on the graph the batch searched: lists_[k] (from starts[k]
// to starts[k + 1]) is the new list of targets[k], in the order of the
// point's chosen neighbours.
// On its own cache lines, like `Walk`.
struct alignas(64) BackEdgePrunes {
  void clear() {
    targets.clear();
    starts.assign(1, 0);
    lists.clear();
    dists.clear();
  }
  std::span<const uint32_t> list(size_t k) const { return {lists.data() + starts[k], starts[k + 1] - starts[k]}; }
  std::span<const float> list_dists(size_t k) const {
    return {dists.data() + starts[k], starts[k + 1] - starts[k]};
  }

  std::vector<uint32_t> targets;
  std::vector<uint32_t> starts{0};
  std::vector<uint32_t> lists;
  std::vector<float> dists;  // beside `lists`
};

// The working state of one large cell: positions 0..s-1 stand for members.
class CellGraph {
 public:
  CellGraph(std::span<const uint32_t> members, const PointStore& store, const AnnBuildParams& params)
      : m_(members), metric_(members, store, params.metric, cosine_screening_enabled()), store_(store),
        s_(members.size()), r_(params.m_local), l_(std::min<size_t>(params.beam_width, members.size())),
        lists_(s_, r_), walk_(false), touched_(s_, 0) {}

  float dist(size_t a, size_t b) const { return metric_.dist(a, b); }
  void dists_from(size_t p, std::span<const uint32_t> ids, float* out) const { metric_.dists_from(p, ids, out); }

  // The random lists, then their distances (on the pool when there is one).
  void initial_graph(ChaCha12Rng& rng, ThreadPool* pool) {
    for (size_t i = 0; i < s_; ++i) {
      while (lists_.size(i) < r_) {
        uint32_t j = static_cast<uint32_t>(below_u64(rng, s_));
        if (j == i || lists_.contains(i, j)) continue;
        lists_.push(i, j, 0.0f);
      }
    }
    auto fill = [&](size_t i) { dists_from(i, lists_.row(i), lists_.dists_mut(i).data()); };
    if (pool == nullptr || pool->thread_count() <= 1) {
      for (size_t i = 0; i < s_; ++i) fill(i);
      return;
    }
    constexpr size_t kChunk = 256;
    run_indexed(*pool, (s_ + kChunk - 1) / kChunk, [&](size_t c) {
      for (size_t i = c * kChunk; i < std::min(s_, (c + 1) * kChunk); ++i) fill(i);
    });
  }

  size_t medoid_position() const {
    std::vector<float> c = cell_centroid(store_, m_);
    size_t best = 0;
    uint32_t best_key = order_key(metric_.dist_to(c, 0));
    for (size_t i = 1; i < s_; ++i) {
      uint32_t k = order_key(metric_.dist_to(c, i));
      if (k < best_key) {
        best = i;
        best_key = k;
      }
    }
    return best;
  }

  // One insertion pass in a shuffled order. With a pool, the searches and
  // prunes of a batch of consecutive points (and the prunes of the lists
  // their back edges overfill) run together on the graph as it stood before
  // the batch; the batch is then applied in order. A point whose walk would
  // differ on the graph as earlier points of the batch left it is inserted
  // again on the current graph; when it differs at the start's list, which
  // every walk takes in first, the batch ends there and the next one starts
  // with that point. Every point therefore gets exactly the neighbours the
  // one-by-one pass gives it,
  // and the pass may switch between the two ways at any point: it takes the
  // one that has been cheaper per point on this machine just now (a busy
  // machine can leave the batches' threads waiting on one another).
  // A set `cancel` ends the pass at the next stretch of points (one by one,
  // every kOneByOneCancelEvery points), the graph unfinished.
  void pass(ChaCha12Rng& rng, double alpha, size_t medoid, ThreadPool* pool, const CancelFlag* cancel) {
    auto cancelled = [&] { return cancel != nullptr && cancel->is_cancelled(); };
    if (alpha != clean_alpha_) {
      lists_.forget_clean();
      clean_alpha_ = alpha;
    }
    std::vector<size_t> order(s_);
    for (size_t i = 0; i < s_; ++i) order[i] = i;
    shuffle_positions(order, rng);
    const size_t threads = pool != nullptr ? pool->thread_count() : 1;
    if (threads <= 1) {
      for (size_t i = 0; i < s_; ++i) {
        if (i % kOneByOneCancelEvery == 0 && cancelled()) return;
        insert(order[i], alpha, medoid);
      }
      return;
    }
    const size_t batch = std::min(s_, std::clamp(s_ / kCellPointsPerBatchPoint, threads, threads * kMaxPointsPerThread));
    if (walks_.size() < batch) {
      walks_.reserve(batch);
      while (walks_.size() < batch) walks_.emplace_back(true);
    }
    const size_t stretch = std::max(batch * kBatchesPerStretch, kMinStretch);
    ThreadPool::Rounds rounds(*pool);
    double cost[2] = {0, 0};  // seconds per point one by one, batched; 0 until measured
    size_t stretches = 0;
    for (size_t from = 0; from < s_; from += stretch, ++stretches) {
      if (cancelled()) return;
      const size_t to = std::min(s_, from + stretch);
      bool batched;
      if (cost[1] == 0) {
        batched = true;
      } else if (cost[0] == 0) {
        batched = false;
      } else {
        batched = cost[1] <= cost[0];
        if (stretches % kProbeEvery == 0) batched = !batched;
      }
      switch (g_insertion_ways.load(std::memory_order_relaxed)) {
        case InsertionWays::Timed: break;
        case InsertionWays::OneByOne: batched = false; break;
        case InsertionWays::Batched: batched = true; break;
        case InsertionWays::Alternating: batched = stretches % 2 == 0; break;
      }
      const auto start = std::chrono::steady_clock::now();
      if (batched) {
        insert_batched(order, from, to, batch, alpha, medoid, *pool);
      } else {
        for (size_t i = from; i < to; ++i) insert(order[i], alpha, medoid);
      }
      const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
      cost[batched ? 1 : 0] = std::max(took.count(), 1e-9) / static_cast<double>(to - from);
    }
  }

  std::vector<LocalEdge> edges() const {
    std::vector<LocalEdge> out;
    for (size_t i = 0; i < s_; ++i) {
      for (uint32_t j : lists_.row(i)) out.emplace_back(m_[i], m_[j]);
    }
    for (size_t a = 0; a + 1 < s_; ++a) {
      out.emplace_back(m_[a], m_[a + 1]);
      out.emplace_back(m_[a + 1], m_[a]);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
  }

 private:
  // The points searched together in a parallel pass: one per thread at
  // least, and few enough for the cell that most searches still hold
  // (each applied point changes some 30 lists, and a search reads a few
  // hundred; at 50,000 points and batches of 20, about one search in
  // eighteen is redone at once and one in seven is made again in the next
  // batch after its own ended early).
  static constexpr size_t kCellPointsPerBatchPoint = 2500;
  static constexpr size_t kMaxPointsPerThread = 4;
  // Points per choice between batched and one-by-one insertion, and how
  // often the way that lost is measured again.
  static constexpr size_t kBatchesPerStretch = 16;
  static constexpr size_t kMinStretch = 256;
  static constexpr size_t kProbeEvery = 32;
  // Points inserted one by one between looks at the cancel flag.
  static constexpr size_t kOneByOneCancelEvery = 256;

  // Inserts order[from, to) in batches searched together on the pool.
  void insert_batched(const std::vector<size_t>& order, size_t from, size_t to, size_t batch, double alpha,
                      size_t medoid, ThreadPool& pool) {
    chosen_.resize(batch);
    verdicts_.resize(batch);
    back_edges_.resize(batch);
    in_batch_ = true;
    for (size_t first = from; first < to;) {
      const size_t n = std::min(batch, to - first);
      run_indexed(pool, n, [&](size_t i) {
        const size_t p = order[first + i];
        Walk& w = walks_[i];
        {
          LentMarks marks(w, s_);
          beam_search(p, medoid, w);
          chosen_[i] = prune_candidates(p, w, alpha, &verdicts_[i]);
        }
        prune_back_edges(p, chosen_[i], alpha, back_edges_[i]);
      });
      size_t i = 0;
      for (; i < n; ++i) {
        const size_t p = order[first + i];
        const Replay r = replay(p, walks_[i]);
        if (r == Replay::Holds) {
          link(p, chosen_[i], alpha, &back_edges_[i]);
        } else if (r == Replay::StartChanged) {
          break;
        } else {
          // The search made again takes the distances the batch's search
          // of p took, most of which it meets again, its prune the verdicts
          // the batch's prune of p reached, and its links the batch's
          // prunes of the lists p's back edges overfill, each while its
          // list is as it was (a prune of such a list depends on nothing
          // else).
          known_.dists.assign(walks_[i].scored, walks_[i].scored_dist);
          known_.dots.assign(walks_[i].estimated, walks_[i].estimated_dot);
          insert(p, alpha, medoid, &known_, &verdicts_[i], &back_edges_[i]);
        }
      }
      first += i;
      forget_batch_changes();
    }
    in_batch_ = false;
  }

  // Whether p's search, run on the graph as it stood before the batch, takes
  // the same walk on the graph now. A list it expanded that changed since
  // may differ only in entries that lie above what the beam, full after that
  // expansion, kept: such an entry is dropped as soon as it is met, so the
  // beam and marks after the expansion are the same with or without it. p's
  // own list must be unchanged, as it also gives p's candidates.
  Replay replay(size_t p, const Walk& w) {
    if (touched_[p] != 0) return Replay::Differs;
    for (size_t t = 0; t < w.expansion.size(); ++t) {
      const uint32_t x = w.expansion[t];
      if (touched_[x] == 0) continue;
      if (changes_lie_above(p, saved_row(x), lists_.row(x), w.last_kept[t])) continue;
      return t == 0 ? Replay::StartChanged : Replay::Differs;
    }
    return Replay::Holds;
  }

  // Whether every position in exactly one of `before` and `now` (lists of
  // at most R + 1) has an entry above `kept` as seen from p.
  bool changes_lie_above(size_t p, std::span<const uint32_t> before, std::span<const uint32_t> now, Entry kept) const {
    auto beyond = [&](std::span<const uint32_t> from, std::span<const uint32_t> in) {
      for (uint32_t e : from) {
        if (std::find(in.begin(), in.end(), e) == in.end() && entry(order_key(dist(p, e)), e) <= kept) return false;
      }
      return true;
    };
    return beyond(now, before) && beyond(before, now);
  }

  // Prunes, on the graph as it stands, each list that p's back edge would
  // overfill.
  void prune_back_edges(size_t p, const Pruned& chosen, double alpha, BackEdgePrunes& out) const {
    thread_local std::vector<uint32_t> grown;
    thread_local std::vector<float> grown_dists;
    out.clear();
    for (size_t c = 0; c < chosen.ids.size(); ++c) {
      const uint32_t j = chosen.ids[c];
      auto row = lists_.row(j);
      if (row.size() < r_ || std::find(row.begin(), row.end(), static_cast<uint32_t>(p)) != row.end()) continue;
      grown.assign(row.begin(), row.end());
      grown.push_back(static_cast<uint32_t>(p));
      auto d = lists_.dists(j);
      grown_dists.assign(d.begin(), d.end());
      grown_dists.push_back(chosen.dists[c]);  // d(j, p) = d(p, j) bit for bit
      const Pruned pruned = robust_prune(metric_, j, grown, grown_dists, lists_.clean(j), alpha, r_);
      out.targets.push_back(j);
      out.lists.insert(out.lists.end(), pruned.ids.begin(), pruned.ids.end());
      out.dists.insert(out.dists.end(), pruned.dists.begin(), pruned.dists.end());
      out.starts.push_back(static_cast<uint32_t>(out.lists.size()));
    }
  }

  std::span<const uint32_t> saved_row(size_t i) const {
    const size_t k = touched_[i] - 1;
    return {saved_rows_.data() + saved_starts_[k], saved_starts_[k + 1] - saved_starts_[k]};
  }

  // Inside a batch, keeps list i as the batch's searches read it, before its
  // first change.
  void note(size_t i) {
    if (!in_batch_ || touched_[i] != 0) return;
    touched_list_.push_back(static_cast<uint32_t>(i));
    touched_[i] = static_cast<uint32_t>(touched_list_.size());
    auto row = lists_.row(i);
    saved_rows_.insert(saved_rows_.end(), row.begin(), row.end());
    saved_starts_.push_back(static_cast<uint32_t>(saved_rows_.size()));
  }

  void forget_batch_changes() {
    for (uint32_t t : touched_list_) touched_[t] = 0;
    touched_list_.clear();
    saved_rows_.clear();
    saved_starts_.assign(1, 0);
  }

  // The beam is kept as an array sorted by (key, position). Expanding the
  // smallest unexpanded beam entry next is the same walk as popping a
  // frontier heap and skipping entries that left the beam or were expanded:
  // every unexpanded beam entry has a frontier entry with the same key.
  // Reads the graph only; the result is `w.expansion`. Requires the walk's
  // marks lent and zero. `known` holds distances and coarse dots from p
  // taken before, bit for bit what the metric gives.
  void beam_search(size_t p, size_t start, Walk& w, const KnownScores* known = nullptr) const {
    w.reset();
    std::vector<Entry>& beam = w.beam;
    uint8_t* mark = w.mark;
    mark[start] = Walk::kInBeam;
    float start_dist;
    if (known == nullptr || !known->dists.find(static_cast<uint32_t>(start), start_dist)) start_dist = dist(p, start);
    if (w.keeps_scores) {
      w.scored.push_back(static_cast<uint32_t>(start));
      w.scored_dist.push_back(start_dist);
    }
    beam.push_back(entry(order_key(start_dist), start));
    size_t next = 0;  // no unexpanded entry lies before this index
    for (;;) {
      while (next < beam.size() && (mark[position(beam[next])] & Walk::kExpanded)) ++next;
      if (next == beam.size()) break;
      const size_t x = position(beam[next]);
      mark[x] |= Walk::kExpanded;
      w.expansion.push_back(static_cast<uint32_t>(x));
      if (w.expansion.size() == 2) fail_search_if_due();
      w.expansion_dist.push_back(key_to_float(static_cast<uint32_t>(beam[next] >> 32)));
      // The next beam entry is most often the next one expanded: start
      // fetching its list while this one is worked on.
      if (next + 1 < beam.size()) lists_.prefetch(position(beam[next + 1]));
      // Neighbours not yet met (nor dropped) are certain to be tried below,
      // so their distances are computed up front; marks set below never
      // clear during the search, so each is met once.
      auto row = lists_.row(x);
      // Without branches: whether a neighbour is marked is a coin toss to
      // the branch predictor.
      w.fresh.resize(row.size());
      size_t fresh = 0;
      for (uint32_t y : row) {
        w.fresh[fresh] = y;
        fresh += mark[y] == 0 ? 1 : 0;
      }
      w.fresh.resize(fresh);
      w.met.assign(w.fresh.begin(), w.fresh.end());
      rule_out_past_full_beam(p, w, known);
      score_fresh(p, w, known);
      // The row's unmet neighbours in row order: a list holds each point
      // once, and nothing below marks a neighbour before its turn, so
      // these are the row's entries still unmarked when their turn comes,
      // without a branch on each entry's mark.
      size_t fi = 0, ri = 0;
      for (uint32_t y : w.met) {
        if (ri < w.ruled_out.size() && w.ruled_out[ri] == y) {
          ++ri;
          w.drop(y);
          continue;
        }
        const float d = w.fresh_dist[fi++];
        const Entry ey = entry(order_key(d), y);
        // An entry past the last of a full beam would leave it at once.
        if (beam.size() == l_ && ey > beam.back()) {
          w.drop(y);
          continue;
        }
        mark[y] = Walk::kInBeam;
        const size_t idx = lower_index(beam, ey);
        beam.insert(beam.begin() + static_cast<std::ptrdiff_t>(idx), ey);
        // An entry that lands before every unexpanded one is expanded next.
        if (idx <= next) lists_.prefetch(y);
        if (idx < next) next = idx;
        if (beam.size() == l_ + 1) {
          w.drop(position(beam.back()));
          beam.pop_back();
        }
      }
      w.last_kept.push_back(beam.size() == l_ ? beam.back() : Walk::kBeamNotFull);
    }
  }

  // w.fresh_dist[i] = dist(p, w.fresh[i]), from `known` where it holds
  // the distance.
  void score_fresh(size_t p, Walk& w, const KnownScores* known) const {
    w.fresh_dist.resize(w.fresh.size());
    if (known == nullptr) {
      dists_from(p, w.fresh, w.fresh_dist.data());
    } else {
      w.unknown.clear();
      w.unknown_at.clear();
      for (size_t i = 0; i < w.fresh.size(); ++i) {
        if (known->dists.find(w.fresh[i], w.fresh_dist[i])) continue;
        w.unknown.push_back(w.fresh[i]);
        w.unknown_at.push_back(static_cast<uint32_t>(i));
      }
      w.unknown_dist.resize(w.unknown.size());
      dists_from(p, w.unknown, w.unknown_dist.data());
      for (size_t k = 0; k < w.unknown.size(); ++k) w.fresh_dist[w.unknown_at[k]] = w.unknown_dist[k];
    }
    if (w.keeps_scores) {
      w.scored.insert(w.scored.end(), w.fresh.begin(), w.fresh.end());
      w.scored_dist.insert(w.scored_dist.end(), w.fresh_dist.begin(), w.fresh_dist.end());
    }
  }

  // With a full beam, moves the fresh neighbours whose estimates put them
  // beyond its last entry from `w.fresh` to `w.ruled_out` (both stay in row
  // order). Such a neighbour would be dropped as soon as it is met: while
  // the beam is full, insertions only lower its last entry, and the exact
  // distance exceeds the estimate less the slack. Ruling one out therefore
  // changes nothing but the work: a search made again estimates only the
  // neighbours whose exact distance it does not know, from the dot its
  // batch search took where there is one.
  void rule_out_past_full_beam(size_t p, Walk& w, const KnownScores* known) const {
    w.ruled_out.clear();
    if (!metric_.screens() || w.beam.size() != l_ || w.fresh.empty()) return;
    const double last = static_cast<double>(key_to_float(static_cast<uint32_t>(w.beam.back() >> 32)));
    w.fresh_dot.resize(w.fresh.size());
    if (known == nullptr) {
      metric_.coarse_dots_from(p, w.fresh, w.fresh_dot.data());
      if (w.keeps_scores) {
        w.estimated.insert(w.estimated.end(), w.fresh.begin(), w.fresh.end());
        w.estimated_dot.insert(w.estimated_dot.end(), w.fresh_dot.begin(), w.fresh_dot.end());
      }
    } else {
      w.undotted.clear();
      w.undotted_at.clear();
      for (size_t i = 0; i < w.fresh.size(); ++i) {
        const uint32_t y = w.fresh[i];
        float exact;
        // A NaN dot gives no estimate: the neighbour is kept and scored.
        if (known->dists.find(y, exact)) {
          w.fresh_dot[i] = NAN;
        } else if (!known->dots.find(y, w.fresh_dot[i])) {
          w.undotted.push_back(y);
          w.undotted_at.push_back(static_cast<uint32_t>(i));
        }
      }
      w.undotted_dot.resize(w.undotted.size());
      metric_.coarse_dots_from(p, w.undotted, w.undotted_dot.data());
      for (size_t k = 0; k < w.undotted.size(); ++k) w.fresh_dot[w.undotted_at[k]] = w.undotted_dot[k];
    }
    const double slack = metric_.coarse_slack();
    size_t kept = 0;
    for (size_t i = 0; i < w.fresh.size(); ++i) {
      const uint32_t y = w.fresh[i];
      if (metric_.coarse_estimate(p, y, w.fresh_dot[i]) - slack > last) {
        w.ruled_out.push_back(y);
      } else {
        w.fresh[kept++] = y;
      }
    }
    w.fresh.resize(kept);
  }

  // Prunes the search's expansion, then the point's own neighbours it did
  // not expand, all with their distances from p at hand. Requires the
  // search's marks still lent. `record` and
  // `recall` as for `robust_prune`.
  Pruned prune_candidates(size_t p, const Walk& w, double alpha, PruneVerdicts* record = nullptr,
                          const PruneVerdicts* recall = nullptr) const {
    thread_local std::vector<uint32_t> ids;
    thread_local std::vector<float> dists;
    ids.assign(w.expansion.begin(), w.expansion.end());
    dists.assign(w.expansion_dist.begin(), w.expansion_dist.end());
    auto row = lists_.row(p);
    auto row_dists = lists_.dists(p);
    for (size_t k = 0; k < row.size(); ++k) {
      if (w.expanded(row[k])) continue;
      ids.push_back(row[k]);
      dists.push_back(row_dists[k]);
    }
    return robust_prune(metric_, p, ids, dists, 0, alpha, r_, record, recall);
  }

  // Gives p its chosen neighbours and each of them a back edge, pruning a
  // list that overflows. `pruned` holds prunes made before the batch's
  // changes; one is used only while its list is still as it was then.
  void link(size_t p, const Pruned& chosen, double alpha, const BackEdgePrunes* pruned = nullptr) {
    note(p);
    lists_.assign(p, chosen.ids, chosen.dists, chosen.ids.size());
    size_t k = 0;
    for (size_t c = 0; c < chosen.ids.size(); ++c) {
      const uint32_t j = chosen.ids[c];
      const bool ready = pruned != nullptr && k < pruned->targets.size() && pruned->targets[k] == j;
      const bool unchanged = touched_[j] == 0;
      if (!lists_.contains(j, static_cast<uint32_t>(p))) {
        note(j);
        lists_.push(j, static_cast<uint32_t>(p), chosen.dists[c]);
      }
      if (lists_.size(j) > r_) {
        if (ready && unchanged) {
          const std::span<const uint32_t> ids = pruned->list(k);
          lists_.assign(j, ids, pruned->list_dists(k), ids.size());
        } else {
          const Pruned again = robust_prune(metric_, j, lists_.row(j), lists_.dists(j), lists_.clean(j), alpha, r_);
          lists_.assign(j, again.ids, again.dists, again.ids.size());
        }
      }
      if (ready) ++k;
    }
  }

  void insert(size_t p, double alpha, size_t medoid, const KnownScores* known = nullptr,
              const PruneVerdicts* verdicts = nullptr, const BackEdgePrunes* pruned = nullptr) {
    Pruned chosen;
    {
      LentMarks marks(walk_, s_);
      beam_search(p, medoid, walk_, known);
      chosen = prune_candidates(p, walk_, alpha, nullptr, verdicts);
    }
    link(p, chosen, alpha, pruned);
  }

  std::span<const uint32_t> m_;
  CellMetric metric_;
  const PointStore& store_;
  size_t s_, r_, l_;
  NeighborLists lists_;
  double clean_alpha_ = NAN;  // the alpha the lists' clean prefixes were pruned under
  Walk walk_;                // the one-by-one insertions' search
  std::vector<Walk> walks_;  // one per point of a parallel batch
  KnownScores known_;        // a batch search's scores, for its search made again
  bool in_batch_ = false;
  // Lists changed since the batch's searches: touched_[i] is 0 or one past
  // i's place in touched_list_, whose k-th list as it was before its change
  // is saved_rows_[saved_starts_[k], saved_starts_[k + 1]).
  std::vector<uint32_t> touched_;
  std::vector<uint32_t> touched_list_;
  std::vector<uint32_t> saved_rows_;
  std::vector<uint32_t> saved_starts_{0};
  std::vector<Pruned> chosen_;  // each batch point's pruned neighbours
  std::vector<PruneVerdicts> verdicts_;  // what each batch point's prune learnt
  std::vector<BackEdgePrunes> back_edges_;     // and the prunes its back edges cause
};

}  // namespace

namespace {
std::atomic<bool> g_cosine_screening{true};
}  // namespace

void set_cosine_screening_for_testing(bool on) { g_cosine_screening.store(on); }
void set_insertion_ways_for_testing(InsertionWays ways) { g_insertion_ways.store(ways); }
void fail_search_for_testing(uint64_t n) { g_searches_to_failure.store(n); }
bool cosine_screening_enabled() { return g_cosine_screening.load(std::memory_order_relaxed); }

std::vector<float> cell_centroid(const PointStore& store, std::span<const uint32_t> members) {
  const size_t d = store.dim();
  std::vector<double> sum(d, 0.0);
  for (uint32_t m : members) {
    auto v = store.vector(m);
    for (size_t j = 0; j < d; ++j) sum[j] = sum[j] + static_cast<double>(v[j]);
  }
  const double r = 1.0 / static_cast<double>(members.size());
  std::vector<float> c(d);
  for (size_t j = 0; j < d; ++j) c[j] = static_cast<float>(sum[j] * r);
  return c;
}

std::vector<LocalEdge> build_cell_graph(uint64_t cell, std::span<const uint32_t> members, const PointStore& store,
                                        const AnnBuildParams& params, ThreadPool* pool, const CancelFlag* cancel) {
  const size_t s = members.size();
  std::vector<LocalEdge> out;
  if (s < 2) return out;
  if (s - 1 <= params.m_local) {
    out.reserve(s * (s - 1));
    for (size_t a = 0; a + 1 < s; ++a) {
      for (size_t b = a + 1; b < s; ++b) {
        out.emplace_back(members[a], members[b]);
        out.emplace_back(members[b], members[a]);
      }
    }
    return out;
  }
  ChaCha12Rng rng = ChaCha12Rng::from_u64(splitmix64((cell ^ kLocalTag) + params.seed));
  CellGraph g(members, store, params);
  g.initial_graph(rng, pool);
  const size_t medoid = g.medoid_position();
  g.pass(rng, 1.0, medoid, pool, cancel);
  g.pass(rng, static_cast<double>(params.vamana_alpha), medoid, pool, cancel);
  if (cancel != nullptr && cancel->is_cancelled()) return out;
  return g.edges();
}

std::vector<std::vector<LocalEdge>> build_local_graphs(std::span<const PartitionCell> cells, const PointStore& store,
                                                       const AnnBuildParams& params, ThreadPool& pool,
                                                       const CancelFlag* cancel) {
  std::vector<std::vector<LocalEdge>> out(cells.size());
  // Fewer cells than threads: each cell's construction uses the whole pool.
  if (cells.size() < pool.thread_count()) {
    for (size_t c = 0; c < cells.size(); ++c)
      out[c] = build_cell_graph(c, cells[c].members, store, params, &pool, cancel);
    return out;
  }
  // Each cell's result goes to its own slot, so scheduling cannot change it.
  run_indexed(pool, cells.size(),
              [&](size_t c) { out[c] = build_cell_graph(c, cells[c].members, store, params, nullptr, cancel); });
  return out;
}

OrvexResult<void> add_local_graphs(std::span<const PartitionCell> cells, const PointStore& store,
                                   const AnnBuildParams& params, GraphBuilder& builder, ThreadPool& pool,
                                   const CancelFlag* cancel) {
  auto graphs = build_local_graphs(cells, store, params, pool, cancel);
  if (cancel != nullptr && cancel->is_cancelled()) return fail(OrvexError::interrupted());
  for (auto& edges : graphs) {
    for (auto [a, b] : edges) DZ_CHECK(builder.add_edge(a, b));
    std::vector<LocalEdge>().swap(edges);
  }
  return {};
}

}  // namespace dz::orvex

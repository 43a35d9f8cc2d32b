#include "vector/orvex/walk_ranks.hpp"

#include <algorithm>
#include <span>

#include "vector/orvex/node_records.hpp"
#include "vector/orvex/walk_counts.hpp"
#include "vector/orvex/walk_lists.hpp"

namespace dz::orvex {

void RankBits::reset(size_t n) {
  word_count_ = (n + 63) / 64;
  summary_count_ = (word_count_ + 63) / 64;
  if (words_.size() < word_count_) words_.resize(word_count_);
  if (summary_.size() < summary_count_) summary_.resize(summary_count_);
  std::fill_n(words_.begin(), word_count_, 0);
  std::fill_n(summary_.begin(), summary_count_, 0);
}

uint32_t RankBits::next(uint32_t r) const {
  size_t wi = r >> 6;
  if (wi >= word_count_) return kNone;
  const uint64_t w = words_[wi] & (~uint64_t{0} << (r & 63));
  if (w != 0) return static_cast<uint32_t>((wi << 6) + __builtin_ctzll(w));
  const size_t from = wi + 1;
  size_t si = from >> 6;
  if (si >= summary_count_) return kNone;
  uint64_t m = summary_[si] & (~uint64_t{0} << (from & 63));
  while (m == 0) {
    if (++si >= summary_count_) return kNone;
    m = summary_[si];
  }
  wi = (si << 6) + __builtin_ctzll(m);
  return static_cast<uint32_t>((wi << 6) + __builtin_ctzll(words_[wi]));
}

uint32_t RankBits::prev(uint32_t r) const {
  size_t wi = r >> 6;
  const uint64_t w = words_[wi] & (~uint64_t{0} >> (63 - (r & 63)));
  if (w != 0) return static_cast<uint32_t>((wi << 6) + 63 - __builtin_clzll(w));
  if (wi == 0) return kNone;
  const size_t from = wi - 1;
  size_t si = from >> 6;
  uint64_t m = summary_[si] & (~uint64_t{0} >> (63 - (from & 63)));
  while (m == 0) {
    if (si == 0) return kNone;
    m = summary_[--si];
  }
  wi = (si << 6) + 63 - __builtin_clzll(m);
  return static_cast<uint32_t>((wi << 6) + 63 - __builtin_clzll(words_[wi]));
}

namespace {

// How many waiting points ahead of the one expanded a walk fetches rows for.
constexpr size_t kFetchAhead = 3;

// How far ahead of its write head a bucket of the ranking's sort fetches
// the line it will write next, in entries (two lines).
constexpr size_t kWriteAhead = 16;

}  // namespace

// by_rank = (keys[i], lo + i) for every member, ascending, and rank_of its
// inverse. The ids come ascending, so a stable sort by key alone gives the
// (key, id) order: a least-significant-digit radix sort by bytes (256
// buckets, whose write heads stay in the first-level cache) of each key's
// distance above the least key, which orders the keys as they do; a pass
// whose byte is the same for every key is skipped, and the last pass
// writes each member's rank as it places it. The keys of one cell lie
// close together but often straddle a power of two (at 100,000 points
// their top byte takes two values): their distances above the least span
// one byte fewer, and the sort one pass fewer.
void rank_members(const uint32_t* keys, uint32_t lo, size_t count, RankedWalk& w) {
  if (w.by_rank.size() < count) {
    w.by_rank.resize(count);
    w.spare.resize(count);
    w.rank_of.resize(count);
  }
  uint32_t* const rank_of = w.rank_of.data();
  uint32_t least = keys[0];
  for (size_t i = 1; i < count; ++i) least = std::min(least, keys[i]);
  uint32_t counts[4][257] = {};
  for (size_t i = 0; i < count; ++i) {
    const uint32_t above = keys[i] - least;
    for (unsigned d = 0; d < 4; ++d) ++counts[d][((above >> (8 * d)) & 0xFF) + 1];
  }
  unsigned passes[4], n_passes = 0;
  for (unsigned d = 0; d < 4; ++d) {
    if (counts[d][(((keys[0] - least) >> (8 * d)) & 0xFF) + 1] != count) passes[n_passes++] = d;
  }
  auto member = [&](size_t i) { return packed(keys[i], lo + static_cast<uint32_t>(i)); };
  if (n_passes == 0) {
    for (size_t i = 0; i < count; ++i) {
      w.by_rank[i] = member(i);
      rank_of[i] = static_cast<uint32_t>(i);
    }
    return;
  }
  // One pass of the sort over entry(0), ..., entry(count - 1), into `to`.
  // The first pass packs each entry from its key as it places it, rather
  // than every entry being written out once only to be read back.
  uint64_t* from = nullptr;
  uint64_t* to = w.by_rank.data();
  auto place = [&](unsigned p, const auto& entry) {
    const unsigned shift = 8 * passes[p];
    uint32_t* starts = counts[passes[p]];
    for (size_t b = 0; b < 256; ++b) starts[b + 1] += starts[b];
    if (p + 1 < n_passes) {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t e = entry(i);
        const uint32_t r = starts[((key_of(e) - least) >> shift) & 0xFF]++;
        __builtin_prefetch(to + std::min<size_t>(r + kWriteAhead, count - 1), 1);
        to[r] = e;
      }
    } else {
      for (size_t i = 0; i < count; ++i) {
        const uint64_t e = entry(i);
        const uint32_t r = starts[((key_of(e) - least) >> shift) & 0xFF]++;
        __builtin_prefetch(to + std::min<size_t>(r + kWriteAhead, count - 1), 1);
        to[r] = e;
        rank_of[id_of(e) - lo] = r;
      }
    }
  };
  for (unsigned p = 0; p < n_passes; ++p) {
    if (p == 0) {
      place(p, member);
    } else {
      place(p, [&](size_t i) { return from[i]; });
    }
    from = to;
    to = to == w.by_rank.data() ? w.spare.data() : w.by_rank.data();
  }
  // Both buffers are as long: the one holding the result becomes by_rank.
  if (from != w.by_rank.data()) w.by_rank.swap(w.spare);
}

bool walk_ranked_cell(const NodeRecords& records, const uint32_t* keys, uint32_t lo, size_t count, bool whole_index,
                      uint32_t medoid, size_t cap, size_t ef, RankedWalk& w, WalkCounts& counts,
                      std::vector<uint32_t>& survivors) {
  rank_members(keys, lo, count, w);
  const uint64_t* const by_rank = w.by_rank.data();
  // The cell's ef-th and next best keys are equal: a walk this wide meets
  // both as a rule, so its ef best would be cut inside the run of equal
  // keys and the heaps would decide anyway. They are asked at once, not
  // after a walk in vain (their walk is the reference, so the rare walk
  // that would have missed one of them answers the same).
  if (ef != 0 && ef < count && key_of(by_rank[ef - 1]) == key_of(by_rank[ef])) return false;
  const uint32_t* const rank_of = w.rank_of.data();
  const uint32_t hi = lo + static_cast<uint32_t>(count - 1);
  const size_t seen_words = (count + 63) / 64;
  if (w.seen.size() < seen_words) w.seen.resize(seen_words);
  std::fill_n(w.seen.begin(), seen_words, 0);
  uint64_t* const seen = w.seen.data();
  RankBits& waiting = w.waiting;
  RankBits& beam = w.beam;
  waiting.reset(count);
  beam.reset(count);

  // The beam's largest rank, its key, and the first rank keyed like it:
  // a full beam admits exactly the ranks below that one. The first rank of
  // a key is looked for only when the worst key changes, so that a run of
  // equal keys is walked down once, not at every eviction inside it.
  uint32_t worst = 0, worst_key = 0, admit_below = 0;
  auto take_worst = [&](uint32_t r) {
    const uint32_t key = key_of(by_rank[r]);
    if (key != worst_key) {
      admit_below = r;
      while (admit_below > 0 && key_of(by_rank[admit_below - 1]) == key) --admit_below;
    }
    worst = r;
    worst_key = key;
  };
  const uint32_t start = rank_of[medoid - lo];
  seen[(medoid - lo) >> 6] |= uint64_t{1} << ((medoid - lo) & 63);
  waiting.set(start);
  beam.set(start);
  size_t waiting_size = 1, beam_size = 1;
  take_worst(start);
  // No rank below `cursor` waits.
  uint32_t cursor = start;
  while (waiting_size != 0) {
    const uint32_t top = waiting.next(cursor);
    waiting.clear(top);
    --waiting_size;
    cursor = top + 1;
    if (beam_size >= cap && key_of(by_rank[top]) > worst_key) break;
    ++counts.expansions;
    // The waiting points are most often expanded in rank order: the row of
    // the kFetchAhead-th one starts loading now, since one expansion is too
    // short to hide a row's trip from memory, and a new neighbour ranked
    // before it is fetched as it is admitted, as it will be expanded sooner.
    const uint32_t after = waiting_size != 0 ? waiting.next(cursor) : RankBits::kNone;
    uint32_t horizon = after;
    for (size_t d = 1; d < kFetchAhead && horizon != RankBits::kNone; ++d) horizon = waiting.next(horizon + 1);
    if (horizon != RankBits::kNone) records.prefetch_row(id_of(by_rank[horizon]));
    auto row = records.row(id_of(by_rank[top]));
    const uint32_t* first = row.data();
    const uint32_t* last = first + row.size();
    if (!whole_index) {
      first = std::lower_bound(first, last, lo);
      last = std::upper_bound(first, last, hi);
    }
    if (w.fresh.size() < static_cast<size_t>(last - first)) w.fresh.resize(last - first);
    uint32_t* const fresh = w.fresh.data();
    size_t n_fresh = 0;
    // Without branches: whether a neighbour was seen is a coin toss to the
    // branch predictor.
    for (const uint32_t* it = first; it != last; ++it) {
      const uint32_t i = *it - lo;
      uint64_t& word = seen[i >> 6];
      const uint64_t bit = uint64_t{1} << (i & 63);
      const bool was_seen = (word & bit) != 0;
      word |= bit;
      fresh[n_fresh] = i;
      n_fresh += was_seen ? 0 : 1;
    }
    counts.quick_scores += n_fresh;
    // The ranks are looked up before any is admitted: the lookups then wait
    // for the cache side by side instead of each behind the admission
    // branch on the one before, which a predictor cannot guess.
    for (size_t j = 0; j < n_fresh; ++j) fresh[j] = rank_of[fresh[j]];
    for (size_t j = 0; j < n_fresh; ++j) {
      const uint32_t r = fresh[j];
      if (beam_size < cap) {
        ++beam_size;
        beam.set(r);
        if (beam_size == cap || r > worst) take_worst(std::max(r, worst));
      } else if (r < admit_below) {
        beam.clear(worst);
        beam.set(r);
        take_worst(beam.prev(worst));
      } else {
        continue;
      }
      waiting.set(r);
      ++waiting_size;
      cursor = std::min(cursor, r);
      if (r < horizon) records.prefetch_row(id_of(by_rank[r]));
    }
  }

  // The ef best of the beam, unless the ef-th best's key continues past it.
  survivors.clear();
  std::fill_n(w.seen.begin(), seen_words, 0);
  const size_t kept = std::min(beam_size, ef);
  uint32_t r = kept == 0 ? RankBits::kNone : beam.next(0);
  for (size_t taken = 0; taken < kept; ++taken) {
    const uint32_t i = id_of(by_rank[r]) - lo;
    seen[i >> 6] |= uint64_t{1} << (i & 63);
    const uint32_t after = beam.next(r + 1);
    if (taken + 1 == kept && after != RankBits::kNone && key_of(by_rank[after]) == key_of(by_rank[r])) return false;
    r = after;
  }
  survivors.reserve(kept);
  for (size_t wi = 0; wi < seen_words; ++wi) {
    for (uint64_t bits = seen[wi]; bits != 0; bits &= bits - 1) {
      survivors.push_back(lo + static_cast<uint32_t>((wi << 6) + __builtin_ctzll(bits)));
    }
  }
  return true;
}

}  // namespace dz::orvex

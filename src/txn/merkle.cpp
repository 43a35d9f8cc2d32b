#include "txn/merkle.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "base/blake3_many.hpp"
#include "base/le.hpp"
#include "base/thread_pool.hpp"
#include "storage/page/branch_node.hpp"
#include "storage/page/leaf_node.hpp"
#include "txn/digest_feed.hpp"

namespace dz::txn {

using storage::BodyView;
using storage::PageType;
namespace page = storage::page;

Blake3 overflow_payload_digest(uint32_t total_length) {
  Blake3 h = Blake3::derive_key(kPayloadDigestContext);
  uint8_t len[4];
  store_u32(len, total_length);
  h.update(len, 4);
  return h;
}

namespace {

Digest28 first_28_of(const Blake3Digest& full) {
  Digest28 d;
  std::copy_n(full.begin(), d.size(), d.begin());
  return d;
}

}  // namespace

Digest28 first_28(const Blake3& hasher) { return first_28_of(hasher.finalize()); }

namespace {

std::atomic<uint64_t> g_clean_digest_loads{0};
std::atomic<uint64_t> g_cells_framed_by_reader{0};

Result<Digest28, StorageError> load_clean(const DigestLoader& loader, PageId id) {
  g_clean_digest_loads.fetch_add(1, std::memory_order_relaxed);
  return loader(id);
}

// Whether the 28 bytes at `p` are all zero, a word at a time.
bool zero_digest_at(const uint8_t* p) {
  uint64_t a, b, c;
  uint32_t d;
  std::memcpy(&a, p, 8);
  std::memcpy(&b, p + 8, 8);
  std::memcpy(&c, p + 16, 8);
  std::memcpy(&d, p + 24, 4);
  return (a | b | c | d) == 0;
}

// One cell's digest input: the key's length and bytes, the kind, then four
// bytes (an inline value's length, or an overflow reference's length field)
// and the value's bytes (inline) or its chain's payload digest. The cell
// lies within one body, so its framing fits the feed in one piece.
void feed_cell(DigestFeed& feed, std::span<const uint8_t> key, uint8_t kind, const uint8_t four[4],
               std::span<const uint8_t> tail) {
  static_assert(DigestFeed::kSize >= storage::kPageBodySize + 7 + sizeof(Digest28));
  const size_t len = 2 + key.size() + 1 + 4 + tail.size();
  uint8_t* at = feed.room(len);
  store_u16(at, static_cast<uint16_t>(key.size()));
  // A cell the reader cut off at the body's end views no bytes (a null span).
  if (!key.empty()) std::memcpy(at + 2, key.data(), key.size());
  at += 2 + key.size();
  at[0] = kind;
  std::memcpy(at + 1, four, 4);
  if (!tail.empty()) std::memcpy(at + 5, tail.data(), tail.size());
  feed.wrote(len);
}

// Copies `n` bytes from `src` to `dst`; at most 32 bytes as one 32-byte
// move, which may read up to `src_end` and write up to 32 bytes at `dst`.
inline void copy_short(uint8_t* dst, const uint8_t* src, size_t n, const uint8_t* src_end) {
  if (n <= 32 && src_end - src >= 32) {
    std::memcpy(dst, src, 32);
  } else {
    std::memcpy(dst, src, n);
  }
}

// Feeds cells `i`, `i + 1`, ... for as long as each is an inline or
// tombstone cell lying whole in the body (nearly every cell): the input
// `feed_cell` takes from `read_cell`'s view of it, framed straight from the
// stored bytes ([key length u16][value length u32][key][kind][value], fed
// as [key length][key][kind][value length][value]). Index leaves hold
// hundreds of such cells of a few bytes, where the general reader's call
// and two short copies per cell cost more than hashing them; the run keeps
// its write position in a register, where the feed's own count would be
// stored and loaded again around every cell's bytes. The feed's buffer is
// handed over exactly where a cell at a time would hand it over. Answers
// the first cell it did not feed (an overflow reference, or one the reader
// clamps to the body), which the general road frames, or `n`.
size_t feed_whole_inline_cells(DigestFeed& feed, BodyView body, size_t i, size_t n) {
  static_assert(DigestFeed::kSize >= storage::kPageBodySize + 7 + 32);
  const uint8_t* const end = body.data() + body.size();
  uint8_t* start = feed.room(0);
  uint8_t* at = start;
  size_t left = feed.room_left();
  for (; i < n; ++i) {
    const size_t off = page::cell_offset(body, i);
    if (off + 6 > body.size()) break;
    const uint8_t* c = body.data() + off;
    const size_t key_len = load_u16(c);
    const size_t value_len = load_u32(c + 2);
    if (body.size() - off - 6 < key_len + 1 || body.size() - off - 7 - key_len < value_len) break;
    uint8_t kind = c[6 + key_len];
    if (kind == static_cast<uint8_t>(storage::ValueKind::Overflow)) break;
    // The reader takes an unknown kind byte for an inline value.
    if (kind > static_cast<uint8_t>(storage::ValueKind::Tombstone)) kind = static_cast<uint8_t>(storage::ValueKind::Inline);
    const size_t len = 2 + key_len + 1 + 4 + value_len;
    // Room for the short copies' spill past the cell's input.
    if (len + 32 > left) {
      feed.wrote(static_cast<size_t>(at - start));
      start = at = feed.room(len + 32);
      left = feed.room_left();
    }
    std::memcpy(at, c, 2);
    copy_short(at + 2, c + 6, key_len, end);
    at[2 + key_len] = kind;
    std::memcpy(at + 3 + key_len, c + 2, 4);
    copy_short(at + 7 + key_len, c + 7 + key_len, value_len, end);
    at += len;
    left -= len;
  }
  feed.wrote(static_cast<size_t>(at - start));
  return i;
}

// Why a leaf's digest input could not be framed ahead: it references an
// overflow head outside the transaction's pages, whose digest only the
// walk's loader reads.
struct NeedsLoader {};

// Frames the digest input of the leaf `body` into `feed`: each cell's
// framing in one piece (an index leaf holds hundreds of cells of a few
// bytes, where five calls per cell cost more than hashing their bytes).
// Overflow heads' payload digests come from `dirty`, else from `loader`;
// without one, a head outside `dirty` stops the framing.
Result<void, std::variant<StorageError, NeedsLoader>> frame_leaf(BodyView body, const DirtyPageMap& dirty,
                                                                 const DigestLoader* loader, DigestFeed& feed) {
  const size_t n = page::cell_count(body);
  for (size_t i = 0;; ++i) {
    i = feed_whole_inline_cells(feed, body, i, n);
    if (i == n) break;
    g_cells_framed_by_reader.fetch_add(1, std::memory_order_relaxed);
    storage::LeafCell cell = storage::leaf_node::read_cell(body, i);
    if (cell.key.size() >= 65536) return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
    const uint8_t kind = static_cast<uint8_t>(cell.kind);
    if (cell.kind != storage::ValueKind::Overflow) {
      if (cell.value.size() > 0xFFFFFFFFull) {
        return fail(StorageError(StorageErrorKind::DatabaseCorrupted));
      }
      uint8_t length[4];
      store_u32(length, static_cast<uint32_t>(cell.value.size()));
      feed_cell(feed, cell.key, kind, length, cell.value);
      continue;
    }
    if (cell.value.size() != 8) {
      return fail(StorageError::corrupt_overflow_chain("overflow reference has " +
                                                       std::to_string(cell.value.size()) +
                                                       " bytes instead of 8"));
    }
    PageId head = load_u32(cell.value.data());
    Digest28 payload;
    auto it = dirty.find(head);
    if (it != dirty.end()) {
      payload = stored_digest_of(it->second->bytes());
    } else if (loader == nullptr) {
      return fail(NeedsLoader{});
    } else {
      auto loaded = load_clean(*loader, head);
      if (!loaded) return fail(std::move(loaded).error());
      payload = *loaded;
    }
    if (digest_is_zero(payload)) {
      return fail(StorageError::corrupt_overflow_chain("overflow head " + std::to_string(head) +
                                                       " has no payload digest"));
    }
    feed_cell(feed, cell.key, kind, cell.value.data() + 4, payload);
  }
  return {};
}

// Leaves whose digest inputs are framed, then hashed together: eight fill
// the lanes with their last partial chunks alone, and their inputs (about
// 8 KiB each) stay in the first two levels of cache between framing and
// hashing.
constexpr size_t kLeafBatch = 8;

// The digests of `leaves` (at most kLeafBatch of them) into `out`; a leaf
// that needs a clean page's digest, or whose input fails, gets none (the
// walk computes it with its loader and reports its error). The feeds'
// buffers are the thread's own, kept from batch to batch.
void leaf_batch_digests(std::span<const Page* const> leaves, const DirtyPageMap& dirty,
                        std::optional<Digest28>* out) {
  thread_local const std::unique_ptr<DigestFeed::Buffer[]> buffers(new DigestFeed::Buffer[kLeafBatch]);
  // Hashes only an input too long for its feed, digested at once.
  Blake3 hasher;
  std::span<const uint8_t> held[kLeafBatch];
  size_t which[kLeafBatch];
  size_t n = 0;
  for (size_t i = 0; i < leaves.size(); ++i) {
    DigestFeed feed(hasher, buffers[i]);
    const bool framed = frame_leaf(leaves[i]->bytes(), dirty, nullptr, feed).has_value();
    if (auto bytes = feed.held()) {
      if (!framed) continue;
      held[n] = *bytes;
      which[n++] = i;
      continue;
    }
    if (framed) out[i] = first_28_of(feed.flush().finalize());
    hasher = Blake3();
  }
  Blake3Digest digests[kLeafBatch];
  blake3_many(std::span(held, n), std::span(digests, n));
  for (size_t k = 0; k < n; ++k) out[which[k]] = first_28_of(digests[k]);
}

}  // namespace

uint64_t leaf_cells_framed_by_reader() { return g_cells_framed_by_reader.load(std::memory_order_relaxed); }

Result<Digest28, StorageError> leaf_digest(BodyView body, const DirtyPageMap& dirty,
                                           const DigestLoader& loader) {
  Blake3 hasher;
  DigestFeed::Buffer buffer;
  DigestFeed feed(hasher, buffer);
  auto framed = frame_leaf(body, dirty, &loader, feed);
  // With a loader, every failure is an error.
  if (!framed) return fail(std::get<StorageError>(std::move(framed).error()));
  return first_28_of(feed.plain_digest());
}

LeafDigests leaf_digests_ahead(const DirtyPageMap& dirty, std::span<const PageId> pages) {
  // Fewer leaves are hashed here sooner than workers are woken: a leaf's
  // digest costs a few microseconds, and the wake-up of the pool and its
  // workers' spin after the job cost about 200 us of processor time (40
  // leaves: 1.0 ms of processor time for the commit here, 1.2 on the pool,
  // the same on the clock). As many as a commit that seals on the pool.
  constexpr size_t kMinPoolLeaves = 64;
  std::vector<const Page*> leaves;
  std::vector<PageId> ids;
  for (PageId id : pages) {
    auto it = dirty.find(id);
    if (it == dirty.end() || page::page_type(it->second->bytes()) != static_cast<uint16_t>(PageType::Leaf)) continue;
    leaves.push_back(it->second.get());
    ids.push_back(id);
  }
  std::vector<std::optional<Digest28>> digests(leaves.size());
  const size_t batches = (leaves.size() + kLeafBatch - 1) / kLeafBatch;
  auto batch = [&](size_t b) {
    const size_t first = b * kLeafBatch;
    const size_t count = std::min(kLeafBatch, leaves.size() - first);
    leaf_batch_digests(std::span(leaves).subspan(first, count), dirty, digests.data() + first);
  };
  if (leaves.size() < kMinPoolLeaves) {
    for (size_t b = 0; b < batches; ++b) batch(b);
  } else {
    // A sleeper woken per batch besides the caller's at most (see
    // write_frames in commit.cpp).
    ThreadPool::global().run_if_free(batches, batch, batches - 1);
  }
  LeafDigests out;
  out.reserve(leaves.size());
  for (size_t i = 0; i < leaves.size(); ++i) {
    if (digests[i]) out.emplace(ids[i], *digests[i]);
  }
  return out;
}

uint64_t merkle_clean_digest_loads() { return g_clean_digest_loads.load(std::memory_order_relaxed); }

Result<Digest28, StorageError> merkle_subtree_digest(DirtyPageMap& dirty, PageId id,
                                                     uint64_t start_txn, const DigestLoader& loader,
                                                     const LeafDigests* known, BranchReuse* reuse) {
  auto it = dirty.find(id);
  if (it == dirty.end()) return load_clean(loader, id);
  BodyView body = it->second->bytes();
  if (page::owner_stamp(body) < start_txn) return stored_digest_of(body);
  Digest28 digest{};
  uint16_t type = page::page_type(body);
  if (type == static_cast<uint16_t>(PageType::Leaf)) {
    auto found = known != nullptr ? known->find(id) : LeafDigests::const_iterator();
    if (known != nullptr && found != known->end()) {
      digest = found->second;
    } else {
      digest = DZ_TRY(leaf_digest(body, dirty, loader));
    }
  } else if (type == static_cast<uint16_t>(PageType::Branch)) {
    size_t n = page::cell_count(body);
    std::vector<PageId> children;
    children.reserve(n + 1);
    for (size_t i = 0; i < n; ++i) children.push_back(storage::branch_node::read_cell(body, i).child);
    if (page::link(body) != storage::kNoPage) children.push_back(page::link(body));
    // The committed branch this page copies, when its children's digests
    // are kept: a child it still holds, which this transaction did not
    // write, has the digest it had there.
    const BranchChildren* before = nullptr;
    if (reuse != nullptr) {
      if (auto origin = reuse->origins.find(id); origin != reuse->origins.end()) {
        before = reuse->kept.find(origin->second);
      }
    }
    size_t next = 0;
    // The children's digests in order, hashed in one piece.
    std::vector<uint8_t> digests(children.size() * 28);
    bool unknown = false;
    for (size_t i = 0; i < children.size();) {
      uint8_t* at = digests.data() + 28 * i;
      const uint8_t* kept = before != nullptr && !reuse->written.may_hold(children[i])
                                ? before->find_from(children[i], next)
                                : nullptr;
      if (kept == nullptr) {
        Digest28 d = DZ_TRY(merkle_subtree_digest(dirty, children[i], start_txn, loader, known, reuse));
        std::memcpy(at, d.data(), d.size());
        ++i;
        continue;
      }
      // The children after it that follow it in the committed branch too
      // (most of them) lie next to it there: copied in one piece.
      size_t run = 1;
      while (i + run < children.size() && next < before->ids.size() && children[i + run] == before->ids[next] &&
             !reuse->written.may_hold(children[i + run])) {
        ++run;
        ++next;
      }
      std::memcpy(at, kept, 28 * run);
      i += run;
    }
    for (size_t i = 0; i < children.size() && !unknown; ++i) unknown = zero_digest_at(digests.data() + 28 * i);
    // Hashed whole, its chunks side by side: a branch's few thousand bytes
    // of digests are several chunks, which the incremental hasher would take
    // in power-of-two runs, its last chunk and each parent node alone.
    if (!unknown) {
      digest = first_28_of(blake3(digests.data(), digests.size()));
    }
    if (reuse != nullptr) reuse->digested.emplace_back(id, BranchChildren{std::move(children), std::move(digests)});
  }
  // The recursion may have rehashed the map; look the page up again.
  Page& writable = make_mut(dirty.find(id)->second);
  std::copy(digest.begin(), digest.end(), writable.body.begin() + kDigestOffset);
  return digest;
}

}  // namespace dz::txn

// The semantic candidates of one recall in an encrypted region: up to a
// window of atoms nearest to the query vector, found in the region's sealed
// nearest-neighbour index (loaded from the persisted segment or rebuilt by
// a scan), with atoms added since the index was made measured exactly, and
// materialised from the index's own unsealed entries or, failing that, by
// opening their rows. Kinds, payload filter, expiry, erasure and
// supersession are applied here, so recall only ranks what comes back.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel_flag.hpp"
#include "base/result.hpp"
#include "json/json_value.hpp"
#include "mem/engine/engine_lock_guard.hpp"
#include "mem/engine/engine_shared.hpp"
#include "mem/engine/memory_engine.hpp"
#include "mem/error/memory_error.hpp"
#include "sql/connection/connection.hpp"

namespace dz::mem {

// The fields of a recall request the window reads. Expiry is judged against
// the wall clock, never an as-of time.
struct SealedWindowRequest {
  std::span<const float> query;
  std::span<const std::string> kinds;           // empty: every kind
  const json::JsonValue* payload_filter = nullptr;  // none: no filter
  bool include_superseded = false;
  // The recall scores the query's words: a cache loaded for it counts its
  // texts' words while the pool would otherwise wait.
  bool counts_terms = false;
};

struct CachedAtom;
class TailRow;

// One candidate of the window: what ranking reads of it and where its
// content is held, in the region's cache (`cached`) or in the tail's row
// above the index (`tail`). It holds no plaintext, so a pool of them is
// built, sorted, fused and dropped without copying or wiping content; only
// the candidates recall keeps are opened (`open_sealed_candidate`).
struct SealedCandidate {
  int64_t id = 0;
  int64_t created_at = 0;
  std::optional<float> distance;       // none: found but not measurable
  float score = 0.0f;                  // importance
  float keyword_score = 0.0f;          // filled in by recall
  const CachedAtom* cached = nullptr;  // kept alive by the window's store
  const TailRow* tail = nullptr;       // kept alive by the window's tail
};

// An atom recall keeps after ranking: a hit, or a candidate a reranker
// reads. Kind, text and payload are wiped when it is released. One opened
// from the window leaves them in the cache (`cached`) or the tail's row
// (`tail`), and a plaintext candidate its text in the rows of the
// statement that read it (`pool_text`), until a hit is made of it
// (`take_content`).
struct OpenedAtom {
  std::optional<int64_t> expires_at;
  std::string kind;
  std::string text;
  std::optional<float> distance;  // none: found but not measurable
  json::JsonValue payload;
  int64_t id = 0;
  int64_t created_at = 0;
  float keyword_score = 0.0f;  // filled in by recall
  float score = 0.0f;          // importance (the stored `score` column)
  float confidence = 0.0f;
  bool immutable = false;
  const CachedAtom* cached = nullptr;  // kept alive by the window's store
  const TailRow* tail = nullptr;       // kept alive by the window's tail
  std::string_view pool_text;          // kept alive by the candidate pool

  OpenedAtom();
  OpenedAtom(OpenedAtom&& o) noexcept;
  OpenedAtom& operator=(OpenedAtom&&) = default;
  ~OpenedAtom();

  // The text, wherever it is held.
  std::string_view text_view() const;
  // Copies the cached kind, text and payload (from the cache or the tail's
  // row), or the pool's text, into the atom.
  void take_content();
};

// The window's candidate opened into a fresh `out`: its ranking fields, and
// its confidence, expiry and immutability read where its content is held,
// which stays there (`take_content` copies it).
void open_sealed_candidate(const SealedCandidate& candidate, OpenedAtom& out);

struct SealedAtomStore;

struct SealedWindowResult {
  std::vector<SealedCandidate> candidates;  // in no guaranteed order
  // What the cached candidates point at.
  std::shared_ptr<const SealedAtomStore> store;
  // What the candidates above the index point at (empty when none is).
  std::vector<std::shared_ptr<const TailRow>> tail;
  // The search returned fewer hits than the window: a wider window cannot
  // add candidates.
  bool exhausted = false;
};

// At most `window` live, unexpired, unsuperseded atoms of the encrypted
// region nearest to `request.query` that pass its kinds and payload filter.
// Fails with "atom table '{}' changed between sealed ranking and
// materialization; retry" or "atom table '{}' changed during sealed recall;
// retry" when the table moved under the call (recalling again succeeds).
// Requires: engine lock held (through `guard`); `region` is encrypted; `conn`
// has no explicit transaction open.
Result<SealedWindowResult, MemoryError> sealed_window_candidates(MemoryEngine& engine, const RegionHandle& region,
                                                                 const SealedWindowRequest& request,
                                                                 sql::Connection& conn, EngineLockGuard& guard,
                                                                 uint64_t window, const CancelFlag& cancel);

// Recall's order of the window's candidates: measured ones first by
// ascending distance (equal or incomparable distances by ascending id), then
// the unmeasured ones by ascending id.
void sort_sealed_candidates(std::span<SealedCandidate> candidates);

}  // namespace dz::mem

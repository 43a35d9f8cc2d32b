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
};

struct CachedAtom;
class TailRow;

// One opened atom of the window. Kind, text and payload are wiped when the
// candidate is released. A candidate the region's cache holds leaves them
// in the cache (`cached`), and one above the index in the tail's row
// (`tail`), until a hit is made of it (`take_content`); a plaintext
// candidate leaves its text in the rows of the statement that read it
// (`pool_text`) until then.
struct SealedCandidate {
  std::optional<int64_t> expires_at;
  std::string kind;
  std::string text;
  std::optional<float> distance;  // none: found but not measurable
  json::JsonValue payload;
  int64_t id = 0;
  int64_t created_at = 0;
  float keyword_score = 0.0f;  // filled in by recall
  float score = 0.0f;
  float confidence = 0.0f;
  bool immutable = false;
  const CachedAtom* cached = nullptr;  // kept alive by the window's store
  const TailRow* tail = nullptr;       // kept alive by the window's tail
  std::string_view pool_text;          // kept alive by the candidate pool

  SealedCandidate();
  SealedCandidate(SealedCandidate&& o) noexcept;
  SealedCandidate& operator=(SealedCandidate&&) = default;
  ~SealedCandidate();

  // The text, wherever it is held.
  std::string_view text_view() const;
  // Copies the cached kind, text and payload (from the cache or the tail's
  // row), or the pool's text, into the candidate.
  void take_content();
};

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
// the unmeasured ones by ascending id. Insertion sort up to 20 candidates.
void sort_sealed_candidates(std::span<SealedCandidate> candidates);

}  // namespace dz::mem

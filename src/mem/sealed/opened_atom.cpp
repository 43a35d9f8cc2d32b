// An atom recall keeps after ranking, and the window's candidates opened
// into one. Its content is announced to the live-buffer registry while it
// lives and wiped when it goes.
#include "base/live_buffers.hpp"
#include "mem/atoms/scrub.hpp"
#include "mem/sealed/live_content.hpp"
#include "mem/sealed/sealed_ann_cache.hpp"
#include "mem/sealed/sealed_tail_memo.hpp"
#include "mem/sealed/sealed_window.hpp"

namespace dz::mem {

namespace {

void read_atom(const void* owner, std::string& out) {
  const auto* c = static_cast<const OpenedAtom*>(owner);
  out.append(c->kind);
  append_live_content(out, c->text, c->payload);
}

}  // namespace

OpenedAtom::OpenedAtom() { live_buffers::on_create(this, &read_atom); }

OpenedAtom::OpenedAtom(OpenedAtom&& o) noexcept
    : expires_at(o.expires_at),
      kind(std::move(o.kind)),
      text(std::move(o.text)),
      distance(o.distance),
      payload(std::move(o.payload)),
      id(o.id),
      created_at(o.created_at),
      keyword_score(o.keyword_score),
      score(o.score),
      confidence(o.confidence),
      immutable(o.immutable),
      cached(o.cached),
      tail(o.tail),
      pool_text(o.pool_text) {
  live_buffers::on_create(this, &read_atom);
}

OpenedAtom::~OpenedAtom() {
  scrub_text(kind);
  scrub_text(text);
  scrub_payload(payload);
  live_buffers::on_destroy(this);
}

std::string_view OpenedAtom::text_view() const {
  if (cached != nullptr) return cached->text;
  if (tail != nullptr) return tail->row.text;
  return pool_text.empty() ? std::string_view(text) : pool_text;
}

void OpenedAtom::take_content() {
  if (!pool_text.empty()) {
    text = pool_text;
    pool_text = {};
  }
  if (tail != nullptr) {
    kind = tail->row.kind;
    text = tail->row.text;
    payload = tail->row.payload;
    tail = nullptr;
  }
  if (cached == nullptr) return;
  kind = cached->kind;
  text = cached->text;
  payload = cached->payload;
  cached = nullptr;
}

void open_sealed_candidate(const SealedCandidate& candidate, OpenedAtom& out) {
  out.id = candidate.id;
  out.created_at = candidate.created_at;
  out.distance = candidate.distance;
  out.score = candidate.score;
  out.keyword_score = candidate.keyword_score;
  if (candidate.cached != nullptr) {
    const CachedAtom& atom = *candidate.cached;
    out.expires_at = atom.expires_at;
    out.confidence = atom.confidence;
    out.immutable = atom.immutable;
    out.cached = &atom;
  } else if (candidate.tail != nullptr) {
    const SealedRow& row = candidate.tail->row;
    out.expires_at = row.expires_at;
    out.confidence = row.confidence;
    out.immutable = row.immutable;
    out.tail = candidate.tail;
  }
}

}  // namespace dz::mem

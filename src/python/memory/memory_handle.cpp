#include "python/memory/memory_handle.hpp"

#include "python/class_builder.hpp"
#include "python/extract.hpp"

namespace dz::py {

namespace {

void memory_dealloc(PyObject* self) { destroy_instance<EngineRef>(self); }

constexpr int kFast = METH_FASTCALL | METH_KEYWORDS;

PyMethodDef kMethods[] = {
    {"create_region", fastcall(memory_create_region), kFast,
     "create_region($self, name, embedder)\n--\n\nCreate a plaintext region bound to `embedder`."},
    {"create_encrypted_region", fastcall(memory_create_encrypted_region), kFast,
     "create_encrypted_region($self, name, embedder)\n--\n\n"
     "Create an encrypted region (per-atom sealing + crypto-erasure). Requires the\n"
     "database to have been opened with `region_keys=True`."},
    {"region", fastcall(memory_region), kFast,
     "region($self, name)\n--\n\nOne operational region identity, including its live key-state check."},
    {"regions", fastcall(memory_regions), kFast,
     "regions($self)\n--\n\n"
     "Identities for operational regions whose persisted key state is live.\n\n"
     "No embedder or attachment is needed, but encrypted rows still authenticate\n"
     "their region-key binding. Use `Database.memory_maintenance().regions()` to\n"
     "inventory rows whose content key may already be unavailable."},
    {"attach_existing_region", fastcall(memory_attach_existing_region), kFast,
     "attach_existing_region($self, name, embedder)\n--\n\nAttach an existing region bound to `embedder`."},
    {"drop_region", fastcall(memory_drop_region), kFast, "drop_region($self, name)\n--\n\n"},
    {"reclassify_region", fastcall(memory_reclassify_region), kFast,
     "reclassify_region($self, name, model_id)\n--\n\n"
     "Correct persisted model provenance without changing vectors. Use only when\n"
     "the vectors are already correct and `model_id` is wrong."},
    {"recall", fastcall(memory_recall), kFast,
     "recall($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)\n--\n\n"
     "Hybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n"
     "`embedding`; returns the top `k` atoms by fused relevance. `options` carries the\n"
     "advanced `RecallQuery` modifiers (payload filter, weights, recency, graph)."},
    {"recall_mmr", fastcall(memory_recall_mmr), kFast,
     "recall_mmr($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, kinds=None, "
     "options=None)\n--\n\n"
     "Recall `fetch_k` candidates from a cosine region, then return `k` selected\n"
     "by maximal marginal relevance. Graph expansion is not supported."},
    {"preflight_mmr", fastcall(memory_preflight_mmr), kFast,
     "preflight_mmr($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)\n--\n\n"
     "Validate MMR limits and the attached region without embedding or reading atoms."},
    {"profile", fastcall(memory_profile), kFast,
     "profile($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, edge_limit=500)\n--\n\n"
     "Recall atoms and return their induced region-local edge subgraph."},
    {"set_reranker", fastcall(memory_set_reranker), kFast,
     "set_reranker($self, reranker, *, strategy=\"rrf\", rrf_k=20.0)\n--\n\n"
     "Attach a cross-encoder reranker applied in `recall` before truncation.\n"
     "`reranker` is a built-in `MockReranker`/`CrossEncoder` or any object with\n"
     "`model_id` + `rerank_with_cancel(query, passages, cancel_token)`. `strategy`\n"
     "is \"rrf\" (reciprocal-rank fusion, damping `rrf_k`) or \"replace\"."},
    {"clear_reranker", fastcall(memory_clear_reranker), kFast,
     "clear_reranker($self)\n--\n\n"
     "Detach the reranker so later `recall`s use linear fusion only (the default)."},
    {"remember", fastcall(memory_remember), kFast,
     "remember($self, region, atom)\n--\n\n"
     "Remember one atom dict: `kind` and `text` are required; `payload`, `importance`,\n"
     "`confidence`, `created_at`, `expires_at`, `immutable` and `embedding` are optional.\n"
     "A supplied `embedding` skips passage embedding but is still checked against the\n"
     "region's dimension and must be finite. Returns the atom id."},
    {"remember_batch", fastcall(memory_remember_batch), kFast,
     "remember_batch($self, region, atoms)\n--\n\n"
     "Remember a list of atom dicts in one transaction. Returns their ids."},
    {"remember_if_absent_keyed", fastcall(memory_remember_if_absent_keyed), kFast,
     "remember_if_absent_keyed($self, region, atom, key)\n--\n\n"
     "Remember one atom under a non-replacing idempotency key. An identical\n"
     "retry returns the original id with `inserted = false`; changed reuse of\n"
     "a live key fails without modifying the stored atom."},
    {"remember_replacing_keyed", fastcall(memory_remember_replacing_keyed), kFast,
     "remember_replacing_keyed($self, region, atom, key)\n--\n\n"
     "Remember one atom as the sole occupant of `key`, superseding whatever atom\n"
     "that key named before. Insert, rebind and the old row's delete commit\n"
     "together, so concurrent writers to one key serialize instead of each\n"
     "inserting. Returns the atom's id; an identical retry returns the stored\n"
     "one untouched. Keys are scoped to `(region, kind)`."},
    {"remember_if_absent_keyed_batch", fastcall(memory_remember_if_absent_keyed_batch), kFast,
     "remember_if_absent_keyed_batch($self, region, entries)\n--\n\n"
     "Store `(atom, key)` pairs atomically without replacing any live key.\n"
     "Outcomes preserve input order and distinguish inserts from exact replays."},
    {"remember_replacing_keyed_batch", fastcall(memory_remember_replacing_keyed_batch), kFast,
     "remember_replacing_keyed_batch($self, region, entries)\n--\n\n"
     "`remember_replacing_keyed` over `(atom, key)` pairs in one transaction,\n"
     "which keeps bulk ingest at one fsync for the batch rather than one per\n"
     "atom. Returns their ids, in order. Keys must be distinct within a batch."},
    {"update_atom_payload", fastcall(memory_update_atom_payload), kFast,
     "update_atom_payload($self, region, atom_id, payload)\n--\n\n"
     "Replace an atom's JSON payload; returns false for an exact no-op."},
    {"link", fastcall(memory_link), kFast,
     "link($self, region, src, dst, kind, weight=1.0)\n--\n\n"
     "Link two atoms with a typed edge (causes/contradicts/refines/precedes/\n"
     "supersedes/derived_from/depends_on/similar_to)."},
    {"unlink", fastcall(memory_unlink), kFast,
     "unlink($self, region, src, dst, kind)\n--\n\n"
     "Remove one exact typed edge. Returns false when it does not exist."},
    {"evolve", fastcall(memory_evolve), kFast,
     "evolve($self, region, atom_id, neighbors, max_distance)\n--\n\n"
     "Recompute an atom's `similar_to` links by ANN search; returns\n"
     "`{links_added, importance}`."},
    {"fetch_edges", fastcall(memory_fetch_edges), kFast,
     "fetch_edges($self, region, *, src=None, dst=None, kind=None, limit=1000)\n--\n\n"
     "Read at most `limit` live region-local edges, optionally filtered by\n"
     "`src`/`dst`/`kind`; each is `{src, dst, kind, weight, evidence}`."},
    {"summarize", fastcall(memory_summarize), kFast,
     "summarize($self, region, since_micros, *, after_kind=None, limit=256)\n--\n\n"
     "One bounded kind-summary page since `since_micros`."},
    {"fetch", fastcall(memory_fetch), kFast,
     "fetch($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)\n--\n\n"
     "Non-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\n"
     "Always id-ascending; `newest` takes the last `limit` rows, `after_id` pages."},
    {"fetch_one", fastcall(memory_fetch_one), kFast, "fetch_one($self, region, atom_id)\n--\n\n"},
    {"fetch_by_ids", fastcall(memory_fetch_by_ids), kFast,
     "fetch_by_ids($self, region, ids)\n--\n\n"
     "Fetch requested atoms in input order; missing atoms are returned as `None`."},
    {"fetch_last", fastcall(memory_fetch_last), kFast,
     "fetch_last($self, region, kind)\n--\n\nThe most recently created atom of `kind`, if any."},
    {"count", fastcall(memory_count), kFast, "count($self, region, kind)\n--\n\n"},
    {"forget", fastcall(memory_forget), kFast,
     "forget($self, region, ids, force=False, cascade_dependents=False)\n--\n\n"
     "Forget atoms, optionally including their transitive provenance dependents.\n\n"
     "Encrypted regions use cryptographic erasure and return its receipt."},
    {"verify", fastcall(memory_verify), kFast,
     "verify($self, region, ids)\n--\n\nAttest the integrity/origin of atoms (encrypted regions)."},
    {"evict", fastcall(memory_evict), kFast,
     "evict($self, region, policy)\n--\n\nEvict atoms by policy; returns the number removed."},
    {"reembed_region", fastcall(memory_reembed_region), kFast,
     "reembed_region($self, name, embedder)\n--\n\n"
     "Recompute a region's vectors with a different model, from the stored text.\n\n"
     "For a store whose vectors are wrong, which is the opposite fault to\n"
     "`reclassify_region`. Atom ids are preserved, so edges, idempotency\n"
     "records, TTLs, confidence, scores and access counts all survive; only the\n"
     "vectors change, and the `SimilarTo` web is rebuilt over them.\n\n"
     "Refuses rather than converting a region holding atoms that carry a vector\n"
     "but no text, since no new vector can be computed for those."},
    {"persist_ann_index", fastcall(memory_persist_ann_index), kFast,
     "persist_ann_index($self, region)\n--\n\n"
     "Freeze the region's ANN index into a persisted segment so a later cold\n"
     "reopen LOADs it instead of paying the full ORVEX rebuild (encrypted regions\n"
     "seal it under an erasable key). Returns the segment manifest dict."},
    {"ann_cache_status", fastcall(memory_ann_cache_status), kFast,
     "ann_cache_status($self, region)\n--\n\n"
     "How this region's recall is served: `None` if nothing is cached yet, else\n"
     "`{\"source\": \"loaded\", \"segment_b3\": bytes}` or `{\"source\": \"built\",\n"
     "\"refusal\": str|None}`."},
    {nullptr, nullptr, 0, nullptr},
};

const ClassSpec kSpec{"Memory",
                      nullptr,
                      "The memory engine over a `Database`. Obtain via `db.memory()`.\n\n"
                      "Shares the engine's database reference and remains usable after the originating\n"
                      "Python `Database` handle closes.",
                      sizeof(Instance<EngineRef>),
                      nullptr,
                      nullptr,
                      nullptr,
                      memory_dealloc,
                      kMethods,
                      nullptr};
TypeCell g_type(kSpec);

}  // namespace

PyTypeObject* memory_type() { return g_type.get(); }

ObjResult wrap_memory(EngineRef engine) {
  PyTypeObject* type = memory_type();
  if (type == nullptr) return py_fail(PendingError::fetch());
  PyObject* obj = make_instance(type, std::move(engine));
  if (obj == nullptr) return py_fail(PendingError::fetch());
  return obj;
}

PyResult<std::string> region_arg(PyObject* obj, const char* param) { return for_param(param, py_take_string(obj)); }

PyResult<std::vector<int64_t>> atom_ids_arg(PyObject* obj, const char* param) {
  SequenceItems items = DZ_PY_TRY(for_param(param, py_take_sequence(obj)));
  std::vector<int64_t> ids;
  ids.reserve(items.items().size());
  for (PyObject* item : items.items()) ids.push_back(DZ_PY_TRY(for_param(param, py_take_i64(item))));
  return ids;
}

}  // namespace dz::py

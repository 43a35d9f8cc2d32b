"""The memory classes' Python surface: names, signatures, docstrings, reprs."""
import random

import numpy as np
import pytest

import dadidazod as dz
from dadidazod import _core

MEMORY_NAMES = ["Memory", "RecallOptions", "MockEmbedder", "AtomHit", "RememberOutcome", "MemoryMaintenance",
                "MemoryRegionInfo", "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt", "ReembedReport",
                "RegionIdentity", "SlotErasure", "AtomAttestation", "MockReranker"]


def test_built_memory_names_follow_vector_normalize_in_order():
    tail = _core.__all__[_core.__all__.index("vector_normalize") + 1:]
    built = [n for n in tail if n in MEMORY_NAMES]
    assert built == [n for n in MEMORY_NAMES if hasattr(dz, n)]
    assert tail[:len(built)] == built


@pytest.mark.parametrize("name", ["Memory", "AtomHit", "RememberOutcome", "MemoryMaintenance", "MemoryRegionInfo",
                                  "RegionIdentity", "MemoryRegionInventory", "EvictionPolicy", "ErasureReceipt",
                                  "SlotErasure", "AtomAttestation", "ReembedReport"])
def test_classes_without_constructor_refuse_instantiation(name):
    with pytest.raises(TypeError, match=rf"cannot create 'builtins.{name}' instances"):
        getattr(dz, name)()


# (class, method, text signature, docstring)
SIGNATURES = [
    ("Memory", "create_region", "($self, name, embedder)", "Create a plaintext region bound to `embedder`."),
    ("Memory", "create_encrypted_region", "($self, name, embedder)",
     "Create an encrypted region (per-atom sealing + crypto-erasure). Requires the\n"
     "database to have been opened with `region_keys=True`."),
    ("Memory", "region", "($self, name)", "One operational region identity, including its live key-state check."),
    ("Memory", "regions", "($self)",
     "Identities for operational regions whose persisted key state is live.\n\n"
     "No embedder or attachment is needed, but encrypted rows still authenticate\n"
     "their region-key binding. Use `Database.memory_maintenance().regions()` to\n"
     "inventory rows whose content key may already be unavailable."),
    ("Memory", "attach_existing_region", "($self, name, embedder)", "Attach an existing region bound to `embedder`."),
    ("Memory", "drop_region", "($self, name)", None),
    ("Memory", "reclassify_region", "($self, name, model_id)",
     "Correct persisted model provenance without changing vectors. Use only when\n"
     "the vectors are already correct and `model_id` is wrong."),
    ("Memory", "recall", "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None)",
     "Hybrid recall by `text` (embedded + keyword-ranked) and/or a precomputed\n"
     "`embedding`; returns the top `k` atoms by fused relevance. `options` carries the\n"
     "advanced `RecallQuery` modifiers (payload filter, weights, recency, graph)."),
    ("Memory", "recall_mmr",
     "($self, region, *, text=None, embedding=None, k=4, fetch_k=20, lambda_mult=0.5, kinds=None, options=None)",
     "Recall `fetch_k` candidates from a cosine region, then return `k` selected\n"
     "by maximal marginal relevance. Graph expansion is not supported."),
    ("Memory", "preflight_mmr", "($self, region, *, k=4, fetch_k=20, lambda_mult=0.5)",
     "Validate MMR limits and the attached region without embedding or reading atoms."),
    ("Memory", "profile",
     "($self, region, *, text=None, embedding=None, k=10, kinds=None, options=None, edge_limit=500)",
     "Recall atoms and return their induced region-local edge subgraph."),
    ("Memory", "set_reranker", '($self, reranker, *, strategy="rrf", rrf_k=20.0)',
     "Attach a cross-encoder reranker applied in `recall` before truncation.\n"
     "`reranker` is a built-in `MockReranker`/`CrossEncoder` or any object with\n"
     "`model_id` + `rerank_with_cancel(query, passages, cancel_token)`. `strategy`\n"
     'is "rrf" (reciprocal-rank fusion, damping `rrf_k`) or "replace".'),
    ("Memory", "clear_reranker", "($self)",
     "Detach the reranker so later `recall`s use linear fusion only (the default)."),
    ("MockReranker", "rerank", "($self, query, passages)", None),
    ("MockReranker", "rerank_with_cancel", "($self, query, passages, cancel_token=None)", None),
    ("Memory", "remember", "($self, region, atom)", ...),
    ("Memory", "remember_batch", "($self, region, atoms)",
     "Remember a list of atom dicts in one transaction. Returns their ids."),
    ("Memory", "remember_if_absent_keyed", "($self, region, atom, key)",
     "Remember one atom under a non-replacing idempotency key. An identical\n"
     "retry returns the original id with `inserted = false`; changed reuse of\n"
     "a live key fails without modifying the stored atom."),
    ("Memory", "remember_replacing_keyed", "($self, region, atom, key)",
     "Remember one atom as the sole occupant of `key`, superseding whatever atom\n"
     "that key named before. Insert, rebind and the old row's delete commit\n"
     "together, so concurrent writers to one key serialize instead of each\n"
     "inserting. Returns the atom's id; an identical retry returns the stored\n"
     "one untouched. Keys are scoped to `(region, kind)`."),
    ("Memory", "remember_if_absent_keyed_batch", "($self, region, entries)",
     "Store `(atom, key)` pairs atomically without replacing any live key.\n"
     "Outcomes preserve input order and distinguish inserts from exact replays."),
    ("Memory", "remember_replacing_keyed_batch", "($self, region, entries)",
     "`remember_replacing_keyed` over `(atom, key)` pairs in one transaction,\n"
     "which keeps bulk ingest at one fsync for the batch rather than one per\n"
     "atom. Returns their ids, in order. Keys must be distinct within a batch."),
    ("Memory", "update_atom_payload", "($self, region, atom_id, payload)",
     "Replace an atom's JSON payload; returns false for an exact no-op."),
    ("Memory", "link", "($self, region, src, dst, kind, weight=1.0)",
     "Link two atoms with a typed edge (causes/contradicts/refines/precedes/\n"
     "supersedes/derived_from/depends_on/similar_to)."),
    ("Memory", "unlink", "($self, region, src, dst, kind)",
     "Remove one exact typed edge. Returns false when it does not exist."),
    ("Memory", "fetch_edges", "($self, region, *, src=None, dst=None, kind=None, limit=1000)",
     "Read at most `limit` live region-local edges, optionally filtered by\n"
     "`src`/`dst`/`kind`; each is `{src, dst, kind, weight, evidence}`."),
    ("Memory", "evolve", "($self, region, atom_id, neighbors, max_distance)",
     "Recompute an atom's `similar_to` links by ANN search; returns\n`{links_added, importance}`."),
    ("Memory", "summarize", "($self, region, since_micros, *, after_kind=None, limit=256)",
     "One bounded kind-summary page since `since_micros`."),
    ("Memory", "forget", "($self, region, ids, force=False, cascade_dependents=False)",
     "Forget atoms, optionally including their transitive provenance dependents.\n\n"
     "Encrypted regions use cryptographic erasure and return its receipt."),
    ("Memory", "verify", "($self, region, ids)", "Attest the integrity/origin of atoms (encrypted regions)."),
    ("Memory", "evict", "($self, region, policy)", "Evict atoms by policy; returns the number removed."),
    ("MemoryMaintenance", "regions", "($self)",
     "Persisted region inventory. A row can remain after its content key was erased."),
    ("MemoryMaintenance", "inventory", "($self)",
     "Region metadata and counts from one key-lifecycle-guarded inventory pass;\nunreadable rows carry an error."),
    ("MemoryMaintenance", "verify", "($self, region, ids)", "Re-authenticate requested atoms from stored bytes."),
    ("MemoryMaintenance", "forget", "($self, region, ids, force=False)",
     "Forget atoms without loading the model that produced their vectors."),
    ("EvictionPolicy", "stale", "(older_than_micros)", "Never-accessed atoms older than `older_than_micros`."),
    ("EvictionPolicy", "lru", "(keep_fraction)",
     "Keep the top `keep_fraction` (0.0..=1.0) by recency; drop the rest."),
    ("EvictionPolicy", "expired", "()", "Atoms whose `expires_at` TTL has lapsed."),
    ("EvictionPolicy", "low_importance", "(importance_threshold, confidence_threshold)",
     "Atoms below both thresholds."),
    ("EvictionPolicy", "purge_region", "()", "Wipe the whole region (including immutable atoms)."),
    ("EvictionPolicy", "predicate_match", "(predicate)",
     "Atoms whose payload contains `predicate` (JSONB containment)."),
    ("Memory", "reembed_region", "($self, name, embedder)",
     "Recompute a region's vectors with a different model, from the stored text.\n\n"
     "For a store whose vectors are wrong, which is the opposite fault to\n"
     "`reclassify_region`. Atom ids are preserved, so edges, idempotency\n"
     "records, TTLs, confidence, scores and access counts all survive; only the\n"
     "vectors change, and the `SimilarTo` web is rebuilt over them.\n\n"
     "Refuses rather than converting a region holding atoms that carry a vector\n"
     "but no text, since no new vector can be computed for those."),
    ("Memory", "fetch", "($self, region, kind, *, payload_filter=None, limit=100, newest=False, after_id=None)",
     "Non-semantic fetch of a `kind`, optionally narrowed by a JSONB `payload_filter`.\n\n"
     "Always id-ascending; `newest` takes the last `limit` rows, `after_id` pages."),
    ("Memory", "fetch_one", "($self, region, atom_id)", None),
    ("Memory", "fetch_by_ids", "($self, region, ids)",
     "Fetch requested atoms in input order; missing atoms are returned as `None`."),
    ("Memory", "fetch_last", "($self, region, kind)", "The most recently created atom of `kind`, if any."),
    ("Memory", "count", "($self, region, kind)", None),
    ("MemoryMaintenance", "count", "($self, region)", "Count every live, unexpired atom in a region."),
    ("MemoryMaintenance", "fetch",
     "($self, region, kind=None, *, payload_filter=None, limit=100, newest=False, after_id=None)",
     "Deterministic, non-semantic fetch without attaching an embedder."),
    ("MemoryMaintenance", "fetch_by_ids", "($self, region, ids)",
     "Fetch requested atoms in input order without loading an embedder."),
    ("MockEmbedder", "embed", "($self, texts)", None),
    ("MockEmbedder", "embed_with_cancel", "($self, texts, cancel_token=None)", None),
    ("MockEmbedder", "embed_queries", "($self, texts)",
     "Query-side embedding (symmetric for the mock: equals `embed`)."),
    ("MockEmbedder", "embed_queries_with_cancel", "($self, texts, cancel_token=None)", None),
    ("Database", "memory", "($self)", "Open the memory engine over this database (shares the underlying storage)."),
    ("Database", "memory_maintenance", "($self)",
     "Open model-free inventory, verification, and erasure for existing memory data."),
]


@pytest.mark.parametrize("cls,method,signature,doc", SIGNATURES, ids=[f"{c}.{m}" for c, m, _, _ in SIGNATURES])
def test_method_signatures_and_docstrings(cls, method, signature, doc):
    fn = getattr(getattr(dz, cls), method)
    assert fn.__text_signature__ == signature
    if doc is not ...:
        assert fn.__doc__ == doc


def test_class_docstrings_and_constructor_signature():
    assert dz.AtomHit.__doc__ == "A fetched or recalled atom with explicit stored and query-time metadata."
    assert dz.MockEmbedder.__text_signature__ == '(dim, metric="cosine")'
    assert dz.RecallOptions.__text_signature__ == (
        "(*, payload_filter=None, weights=None, as_of_micros=None, graph_expand=None, include_superseded=False)")
    assert dz.RecallOptions.__doc__ == ("Advanced `recall` modifiers (all optional): `payload_filter`, fusion\n"
                                        "`weights`, `as_of_micros` recency anchor, and `graph_expand`.")
    assert dz.MockReranker.__text_signature__ == "()"
    assert dz.MockReranker.__doc__ == ("Deterministic hashed cross-encoder (no models, no network); for tests and\n"
                                       "quickstarts. Plugs into `Memory.set_reranker`.")
    assert dz.MockEmbedder.__doc__ == ("Deterministic hashed bag-of-words embedder (no models, no network); "
                                       "satisfies\nthe embedder protocol for tests and quickstarts.")


# ---------------------------------------------------------------- repr pieces

QUOTED = [
    ("fact", '"fact"'),
    ('say "hi"', r'"say \"hi\""'),
    ("back\\slash", r'"back\\slash"'),
    ("it's", '"it\'s"'),
    ("t\tr\rn\nz\0", r'"t\tr\rn\nz\0"'),
    ("\x1c\x7f\x85", r'"\u{1c}\u{7f}\u{85}"'),
    ("a b\u00a0c\u3000d", r'"a b\u{a0}c\u{3000}d"'),
    ("\u2028\u2029", r'"\u{2028}\u{2029}"'),
    ("zw\u200bj\u200d", r'"zw\u{200b}j\u{200d}"'),      # format characters
    ("e\u0301", r'"e\u{301}"'),                          # a combining mark
    ("\ue000", r'"\u{e000}"'),                           # private use
    ("\U000e0001", r'"\u{e0001}"'),                      # format, beyond the BMP
    ("\U0010ffff\ufdd0", r'"\u{10ffff}\u{fdd0}"'),       # unassigned code points
    ("\ud800", r'"\u{d800}"'),                           # a lone surrogate
    ("café 東京 🙂", '"café 東京 🙂"'),                   # printable non-ASCII stays
]


@pytest.mark.parametrize("text,expected", QUOTED)
def test_repr_quoting_rule(hooks, text, expected):
    assert hooks.repr_quoted(text) == expected


@pytest.mark.parametrize("value,expected", [
    (1.0, "1.0"), (0.87, "0.87"), (3.0, "3.0"), (1e-5, "1e-5"), (0.0001, "0.0001"), (2.5e17, "2.5e17"),
    (1e16, "1e16"), (9.999999e15, "9999999000000000.0"), (0.0, "0.0"), (-0.0, "-0.0"), (-1.5, "-1.5"),
    (float("inf"), "inf"), (float("-inf"), "-inf"), (float("nan"), "NaN"), (123456789.0, "123456790.0"),
    (1.4e-45, "1e-45"), (3.4028234663852886e38, "3.4028235e38"),
])
def test_shortest_f32_text(hooks, value, expected):
    assert hooks.repr_f32(value) == expected


def numpy_layout(v: np.float32) -> str:
    """numpy's shortest digits, laid out as the records write a float."""
    a = abs(float(v))
    if a != 0 and (a >= 1e16 or a < 1e-4):
        digits = np.format_float_scientific(v, unique=True, trim="-")
        mantissa, exp = digits.split("e")
        return f"{mantissa}e{int(exp)}"
    return np.format_float_positional(v, unique=True, trim="0")


def test_random_f32_texts_match_numpy_shortest_digits(hooks):
    seed = 4101
    rng = random.Random(seed)
    for _ in range(5000):
        bits = rng.getrandbits(32)
        v = np.frombuffer(bits.to_bytes(4, "little"), dtype=np.float32)[0]
        if not np.isfinite(v):
            continue
        if rng.random() < 0.5:  # scores live mostly in 0..1
            v = np.float32(rng.random())
        text = hooks.repr_f32(float(v))
        assert text == numpy_layout(v), f"seed {seed}: {v!r}"
        assert np.float32(text) == v

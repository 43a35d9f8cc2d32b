"""Recall, its options and the MMR form, profile, and rerankers."""
import math
import re

import pytest

import dadidazod as dz
from memory_helpers import PyE, connect

E = dz.MockEmbedder


@pytest.fixture
def m(tmp_path):
    d = connect(str(tmp_path / "r.db"))
    mem = d.memory()
    mem.create_region("r", E(16))
    yield mem
    d.close()


class Scorer:
    model_id = " scorer "

    def __init__(self, answer):
        self.answer = answer

    def rerank_with_cancel(self, query, passages, cancel_token):
        return self.answer(query, passages)


def raising(exc):
    def answer(query, passages):
        raise exc
    return answer


# ---------------------------------------------------------------- options

def test_recall_options_refusals():
    with pytest.raises(TypeError) as e:
        dz.RecallOptions(weights=[1, 2, 3, 4])
    assert e.value.__notes__ == ["while processing 'weights'"]
    with pytest.raises(ValueError, match="^expected tuple of length 4, but got tuple of length 2") as e:
        dz.RecallOptions(weights=(1, 2))
    assert e.value.__notes__ == ["while processing 'weights'"]
    with pytest.raises(ValueError, match="^expected tuple of length 2, but got tuple of length 1"):
        dz.RecallOptions(graph_expand=(1,))
    with pytest.raises(TypeError):
        dz.RecallOptions(graph_expand=(1, "causes"))
    with pytest.raises(ValueError, match=r"^unknown edge kind 'likes' \("):
        dz.RecallOptions(graph_expand=(1, ["causes", "LIKES"]))
    with pytest.raises(OverflowError):
        dz.RecallOptions(graph_expand=(-1, []))
    with pytest.raises(TypeError):
        dz.RecallOptions(include_superseded=1)
    with pytest.raises(TypeError):
        dz.RecallOptions(1)
    dz.RecallOptions(payload_filter={"a": 1}, weights=(1, 0, 0, 0.5), as_of_micros=-1,
                     graph_expand=(2, ("Causes", "similar_to")), include_superseded=True)


def test_recall_arguments(m):
    with pytest.raises(ValueError, match=r"^text= or embedding= is required$"):
        m.recall("r")
    with pytest.raises(ValueError, match=r"^embedding contains non-finite values \(NaN or inf\)$"):
        m.recall("r", embedding=[math.nan] * 16)
    with pytest.raises(TypeError) as e:
        m.recall("r", text="x", options={"weights": None})
    assert e.value.__notes__ == ["while processing 'options'"]
    with pytest.raises(TypeError) as e:
        m.recall("r", text="x", kinds="fact")
    assert e.value.__notes__ == ["while processing 'kinds'"]
    with pytest.raises(dz.DataError, match="^region 'r' exists with dim 16, embedder has dim 3$"):
        m.recall("r", embedding=[1.0, 2.0, 3.0])
    assert m.recall("r", text="") == [] and m.recall("r", text="x", k=0) == []


def test_recall_finds_the_matching_atom(m):
    ids = m.remember_batch("r", [{"kind": "note", "text": "Paris is the capital of France"},
                                 {"kind": "note", "text": "Berlin is the capital of Germany"},
                                 {"kind": "fact", "text": "The cat sat on the mat", "payload": {"pet": True}}])
    hits = m.recall("r", text="capital of France", k=1)
    assert [h.id for h in hits] == [ids[0]]
    assert hits[0].relevance is not None and hits[0].graph_depth is None
    assert [h.id for h in m.recall("r", text="cat", kinds=["fact"])] == [ids[2]]
    opts = dz.RecallOptions(payload_filter={"pet": True})
    assert [h.id for h in m.recall("r", text="capital", options=opts)] == [ids[2]]
    assert [h.id for h in m.recall("r", embedding=E(16).embed(["Berlin Germany"])[0], k=1)] == [ids[1]]


def test_graph_expansion_adds_linked_atoms_with_their_depth(m):
    a, b = m.remember_batch("r", [{"kind": "note", "text": "alpha"}, {"kind": "note", "text": "unrelated words"}])
    m.link("r", a, b, "causes")
    hits = m.recall("r", text="alpha", k=1, options=dz.RecallOptions(graph_expand=(1, ["causes"])))
    assert [(h.id, h.graph_depth, h.relevance) for h in hits][1:] == [(b, 1, None)]


def test_profile_returns_atoms_and_their_edges(m):
    a, b, c = m.remember_batch("r", [{"kind": "k", "text": "red apple"}, {"kind": "k", "text": "red car"},
                                     {"kind": "k", "text": "blue sea"}])
    m.link("r", a, b, "refines", 0.25)
    m.link("r", a, c, "causes")
    p = m.profile("r", text="red", k=2)
    assert list(p) == ["atoms", "edges", "edges_truncated"]
    assert sorted(h.id for h in p["atoms"]) == [a, b]
    assert p["edges"] == [{"src": a, "dst": b, "kind": "refines", "weight": 0.25, "evidence": None}]
    assert p["edges_truncated"] is False
    assert m.profile("r", text="red", k=2, edge_limit=0)["edges_truncated"] is True


# ---------------------------------------------------------------- MMR

@pytest.mark.parametrize("kw,error", [
    ({"lambda_mult": 1.5}, "^MMR lambda must be finite and between 0 and 1$"),
    ({"lambda_mult": math.nan}, "^MMR lambda must be finite and between 0 and 1$"),
    ({"fetch_k": 4097}, "^MMR candidate count exceeds the work limit of 4096$"),
])
def test_mmr_limits(m, kw, error):
    with pytest.raises(dz.DataError, match=error):
        m.recall_mmr("r", text="x", **kw)
    with pytest.raises(dz.DataError, match=error):
        m.preflight_mmr("r", **kw)


def test_mmr_selection_and_refusals(m):
    m.remember_batch("r", [{"kind": "k", "text": f"red {i}"} for i in range(6)])
    hits = m.recall_mmr("r", text="red", k=3, fetch_k=6, lambda_mult=0.3)
    assert len(hits) == 3 and len({h.id for h in hits}) == 3
    assert m.recall_mmr("r", text="red", k=0) == [] and m.preflight_mmr("nowhere", k=0) is None
    with pytest.raises(dz.DataError, match="^MMR recall does not support graph expansion$"):
        m.recall_mmr("r", text="red", options=dz.RecallOptions(graph_expand=(1, [])))
    m.create_region("l2", E(16, "l2"))
    for call in [lambda: m.recall_mmr("l2", text="red"), lambda: m.preflight_mmr("l2")]:
        with pytest.raises(dz.DataError, match="^MMR recall currently requires a cosine region$"):
            call()
    m.create_region("wide", E(8192))
    with pytest.raises(dz.DataError, match="^MMR candidate-vector bytes exceeds the work limit of 16777216$"):
        m.preflight_mmr("wide", fetch_k=1000)
    assert m.preflight_mmr("r") is None
    with pytest.raises(dz.ProgrammingError, match="not found"):
        m.preflight_mmr("nowhere")


# ---------------------------------------------------------------- rerankers

def test_replace_strategy_relevance_is_the_rerankers_score(m):
    m.remember_batch("r", [{"kind": "note", "text": f"note {i}"} for i in range(41)])
    fact = m.remember("r", {"kind": "fact", "text": "a fact", "importance": 0.5})
    assert fact == 42
    m.set_reranker(Scorer(lambda q, ps: [0.87] * len(ps)), strategy="replace")
    hit = m.recall("r", text="x", kinds=["fact"], k=1)[0]
    assert repr(hit) == 'AtomHit(id=42, kind="fact", importance=0.5000, relevance=Some(0.87))'
    assert repr(m.fetch_one("r", 42)).endswith("relevance=None)")
    m.clear_reranker()
    m.clear_reranker()
    assert m.recall("r", text="x", kinds=["fact"], k=1)[0].relevance != pytest.approx(0.87)


@pytest.mark.parametrize("answer,exc,message", [
    (raising(RuntimeError("x")), dz.OperationalError, "^embedding backend error: RuntimeError: x$"),
    (raising(InterruptedError()), dz.OperationalError, "^the operation was cancelled$"),
    (lambda q, ps: [1.0] * (len(ps) - 1),
     dz.OperationalError, "^embedding backend error: rerank returned 2 scores for 3 passages$"),
    (lambda q, ps: [1.0, math.inf, 1.0],
     dz.OperationalError, "^embedding backend error: rerank returned non-finite score inf at index 1$"),
    (lambda q, ps: "abc", dz.OperationalError, "^embedding backend error: TypeError: "),
])
def test_failing_python_reranker(m, answer, exc, message):
    m.remember_batch("r", [{"kind": "k", "text": t} for t in ["a x", "b x", "c x"]])
    m.set_reranker(Scorer(answer))
    with pytest.raises(exc, match=message):
        m.recall("r", text="x")
    # A recall by embedding alone is not reranked.
    assert len(m.recall("r", embedding=E(16).embed(["x"])[0])) == 3


@pytest.mark.parametrize("kw,exc,message", [
    ({"strategy": "Borda"}, ValueError, r"^unknown rerank strategy 'borda' \(replace\|rrf\)$"),
    ({"rrf_k": 0.0}, ValueError, "^rrf_k must be finite and greater than zero$"),
    ({"rrf_k": -0.0}, ValueError, "^rrf_k must be finite and greater than zero$"),
    ({"rrf_k": 1e39}, ValueError, "^rrf_k must be finite and greater than zero$"),
    ({"rrf_k": math.nan}, ValueError, "^rrf_k must be finite and greater than zero$"),
    ({"rrf_k": None}, TypeError, None),
])
def test_set_reranker_refusals(m, kw, exc, message):
    with pytest.raises(exc, match=message):
        m.set_reranker(dz.MockReranker(), **kw)
    m.set_reranker(dz.MockReranker(), strategy="REPLACE", rrf_k=-1.0)


def test_reranker_protocol_refusals(m):
    class NoId:
        def rerank_with_cancel(self, q, ps, t):
            return []
    with pytest.raises(AttributeError):
        m.set_reranker(NoId())
    blank = Scorer(None)
    blank.model_id = "  "
    with pytest.raises(ValueError, match="^reranker model_id must be a nonblank string$"):
        m.set_reranker(blank)
    bad = Scorer(None)
    bad.rerank_with_cancel = 5
    with pytest.raises(TypeError, match=r"^reranker must provide a callable rerank_with_cancel\(query, passages, "
                                        r"cancel_token\) method$"):
        m.set_reranker(bad)


def test_mock_reranker_scores_token_overlap():
    r = dz.MockReranker()
    assert r.model_id == "mock-reranker"
    assert r.rerank("red car", ["red red car", "blue", "Red", ""]) == [3.0, 0.0, 0.0, 0.0]
    assert r.rerank("a\u3000b", ["b\ta a"]) == [3.0]
    assert r.rerank(" ", ["a"]) == [0.0]
    with pytest.raises(TypeError):
        r.rerank("q", "passage")
    tok = dz.CancelToken()
    tok.cancel()
    with pytest.raises(dz.OperationalError, match="^embedding operation interrupted$"):
        r.rerank_with_cancel("q", [], tok)
    assert r.rerank_with_cancel("q", ["q"], None) == [1.0]


def test_mock_reranker_reorders_recall(m):
    ids = m.remember_batch("r", [{"kind": "k", "text": "apple pie"}, {"kind": "k", "text": "banana split"}])
    m.set_reranker(dz.MockReranker(), strategy="replace")
    hits = m.recall("r", text="banana", k=2)
    assert [h.id for h in hits] == [ids[1], ids[0]] and hits[0].relevance == 1.0


# ---------------------------------------------------------------- pinned results

def _golden_corpus(n, seed):
    import random
    rng = random.Random(seed)
    words = ["apple", "river", "stone", "lamp", "harbor", "Apple", "straße", "ΟΔΟΣ", "don't", "3.14"]
    centres = [[rng.gauss(0, 1) for _ in range(16)] for _ in range(6)]
    atoms = []
    for i in range(n):
        c = centres[rng.randrange(6)]
        atom = {"kind": ("fact", "note")[i % 2],
                "text": " ".join(rng.choice(words) for _ in range(rng.randrange(1, 9))),
                "payload": {"tag": i % 5, "n": [i, 0.5]},
                "importance": rng.random(), "created_at": 1_750_000_000_000_000 - rng.randrange(90) * 86_400_000_000}
        if i % 9:
            atom["embedding"] = [x + rng.gauss(0, 0.3) for x in c]
        atoms.append(atom)
    return atoms, centres


def _golden_hits(hits):
    return [(h.id, h.kind, h.text, h.payload, h.importance, h.confidence, h.created_at, h.expires_at, h.immutable,
             h.relevance, h.distance, h.graph_depth) for h in hits]


def test_recall_results_stay_as_recorded(tmp_path):
    """Hits as Python sees them, digested: ids, order, every field and the
    relevance and distance floats to the last bit."""
    import hashlib

    import numpy as np
    d = connect(str(tmp_path / "g.db"))
    mem = d.memory()
    got = []
    for region, create in (("p", mem.create_region), ("s", mem.create_encrypted_region)):
        create(region, E(16))
        atoms, centres = _golden_corpus(700, 7 if region == "p" else 8)
        ids = mem.remember_batch(region, atoms)
        mem.link(region, ids[3], ids[4], "causes")
        opts = dz.RecallOptions(as_of_micros=1_750_000_000_000_000)
        q = np.asarray(centres[2], dtype=np.float32)
        for hits in (mem.recall(region, text="apple river", k=10, options=opts),
                     mem.recall(region, embedding=q, k=10, options=opts),
                     mem.recall(region, embedding=centres[1], text="Apple straße", k=25, kinds=["note"],
                                options=dz.RecallOptions(as_of_micros=1_750_000_000_000_000,
                                                         payload_filter={"tag": 2}, graph_expand=(1, []))),
                     mem.recall_mmr(region, embedding=q, k=5, fetch_k=30, lambda_mult=0.3, options=opts)):
            got.append(_golden_hits(hits))
    d.close()
    assert [h[0] for h in got[0][:3]] == [352, 82, 55]
    assert got[0][0][9] == 0.7996259331703186
    assert hashlib.sha256(repr(got).encode()).hexdigest() == "1538102f9306622d9d84e93863dc702de27550ed6576ce2f9997a80213fbe52d"


def test_numpy_embeddings_read_as_their_items(m):
    """A NumPy embedding (float32, float64, strided, big-endian) is read as
    iterating its items would read it: the same stored vectors and hits as
    the list, and the same refusals."""
    import numpy as np
    rng = np.random.default_rng(7)
    vectors = rng.standard_normal((40, 16))
    forms = (lambda v: v.tolist(), lambda v: v.astype(np.float32), lambda v: v,
             lambda v: np.repeat(v, 2)[::2], lambda v: v.astype(">f4"), lambda v: v[::-1][::-1])
    hits = []
    for i, form in enumerate(forms):
        region = f"f{i}"
        m.create_region(region, E(16))
        ids = m.remember_batch(region, [{"kind": "fact", "text": f"a{j}", "embedding": form(v)}
                                        for j, v in enumerate(vectors)])
        query = form(rng.standard_normal(16) if i == 0 else query_vector)
        if i == 0:
            query_vector = np.asarray(query, dtype=np.float64)
        hits.append([(ids.index(h.id), h.relevance, h.distance) for h in m.recall(region, embedding=query, k=8)])
    assert all(h == hits[0] for h in hits[1:]), hits
    for bad in (np.full(16, np.nan, np.float32), np.array([np.inf] * 16), np.zeros(3, np.float32)):
        with pytest.raises((ValueError, dz.DataError)) as numpy_error:
            m.recall("f0", embedding=bad)
        with pytest.raises(type(numpy_error.value), match=f"^{re.escape(str(numpy_error.value))}$"):
            m.recall("f0", embedding=bad.tolist())

"""MockEmbedder and Python objects as embedders."""
import random

import numpy as np
import pytest

import dadidazod as dz
from memory_helpers import WHITE_SPACE, PyE, connect, mock_vector

E = dz.MockEmbedder
DIM_MESSAGE = "^embedder dim must be a positive integer no greater than 65535$"


@pytest.fixture
def m(tmp_path):
    d = connect(str(tmp_path / "e.db"))
    yield d.memory()
    d.close()


# ---------------------------------------------------------------- MockEmbedder

@pytest.mark.parametrize("dim", [True, False, 0, 65536, -1])
def test_mock_dim_out_of_range(dim):
    with pytest.raises(ValueError, match=DIM_MESSAGE):
        E(dim)


@pytest.mark.parametrize("dim,exc", [(8.0, TypeError), ("8", TypeError), (2**64, OverflowError)])
def test_mock_dim_conversion_errors_carry_no_note(dim, exc):
    with pytest.raises(exc) as e:
        E(dim)
    assert not getattr(e.value, "__notes__", None)


@pytest.mark.parametrize("name,metric", [("COSINE", "cosine"), ("Cos", "cosine"), ("Euclidean", "l2"), ("L2", "l2"),
                                         ("dot", "inner"), ("IP", "inner"), ("Inner_Product", "inner")])
def test_mock_metric_names(name, metric):
    e = E(65535, name)
    assert (e.dim, e.metric, e.model_id) == (65535, metric, "mock-fnv1a-bow-v1")


def test_mock_metric_refusals():
    with pytest.raises(ValueError, match=r"^unknown embedding metric 'manhattan' \(cosine\|l2\|inner\)$"):
        E(4, "Manhattan")
    with pytest.raises(TypeError) as e:
        E(4, None)
    assert e.value.__notes__ == ["while processing 'metric'"]


def test_mock_embedding_methods():
    e = E(16)
    assert e.embed([]) == []
    assert e.embed(["", " \t\u3000"]) == [[0.0] * 16, [0.0] * 16]
    twice = e.embed(["word word"])[0]
    assert sum(twice) == 2.0 and max(twice) == 2.0
    assert e.embed(["Word word"])[0] == mock_vector("Word word", 16)
    assert e.embed_queries(["a b", "c"]) == e.embed(["a b", "c"]) == e.embed_with_cancel(["a b", "c"], None)
    assert e.embed_queries_with_cancel(("a b",)) == e.embed(["a b"])
    with pytest.raises(TypeError) as err:
        e.embed("a b")
    assert err.value.__notes__ == ["while processing 'texts'"]
    with pytest.raises(TypeError) as err:
        e.embed_with_cancel(["a"], object())
    assert err.value.__notes__ == ["while processing 'cancel_token'"]
    tok = dz.CancelToken()
    tok.cancel()
    for method in [e.embed_with_cancel, e.embed_queries_with_cancel]:
        with pytest.raises(dz.OperationalError, match="^embedding operation interrupted$"):
            method([], tok)


def test_mock_matches_an_fnv1a_model_on_seeded_texts():
    seed = 2708
    rng = random.Random(seed)
    alphabet = list("abcxyzéüñ東") + WHITE_SPACE + ["\u001c", "\u200b", "e\u0301"]
    texts = ["".join(rng.choice(alphabet) for _ in range(rng.randrange(0, 24))) for _ in range(2000)]
    for dim in [1, 7, 384]:
        assert E(dim).embed(texts) == [mock_vector(t, dim) for t in texts], f"seed {seed}, dim {dim}"
    assert E(65535).embed(texts[:20]) == [mock_vector(t, 65535) for t in texts[:20]]


# ---------------------------------------------------------------- protocol

class Proto:
    def __init__(self, **attrs):
        self.dim, self.metric, self.model_id = 4, "cosine", "proto"
        self.__dict__.update(attrs)

    def embed_with_cancel(self, texts, cancel_token):
        return [[1.0, 0.0, 0.0, 0.0] for _ in texts]


@pytest.mark.parametrize("attrs,exc,message", [
    ({"dim": True}, ValueError, DIM_MESSAGE),
    ({"dim": 0}, ValueError, DIM_MESSAGE),
    ({"dim": 65536}, ValueError, DIM_MESSAGE),
    ({"dim": -1}, ValueError, DIM_MESSAGE),
    ({"dim": "4"}, TypeError, None),
    ({"metric": 1}, TypeError, None),
    ({"metric": "Hamming"}, ValueError, r"^unknown embedding metric 'hamming' \(cosine\|l2\|inner\)$"),
    ({"model_id": 5}, TypeError, None),
    ({"model_id": " \t "}, ValueError, "^embedder model_id must be a nonblank string other than 'unknown' or "
                                       "'default'$"),
    ({"model_id": "UNKNOWN"}, ValueError, "other than 'unknown'"),
    ({"model_id": " Default "}, ValueError, "other than 'unknown'"),
    ({"embed_with_cancel": 3}, TypeError,
     r"^embedder must provide a callable embed_with_cancel\(texts, cancel_token\) method$"),
    ({"embed_queries_with_cancel": 3}, TypeError, "^embedder embed_queries_with_cancel attribute must be callable$"),
])
def test_protocol_refusals(m, attrs, exc, message):
    with pytest.raises(exc, match=message):
        m.create_region("r", Proto(**attrs))
    assert m.regions() == []


def test_protocol_attributes_are_read_once_and_methods_at_each_call(m):
    p = Proto(dim=65535, metric="Dot", model_id="  spaced  ")
    p.dim = 4
    m.create_region("r", p)
    assert m.region("r").model_id == "spaced" and m.region("r").metric == "inner"
    p.dim = 9
    calls = []
    p.embed_with_cancel = lambda texts, tok: calls.append(list(texts)) or [[0.0, 1.0, 0.0, 0.0]] * len(texts)
    m.remember("r", {"kind": "k", "text": "hello"})
    assert calls == [["hello"]]


def failing(result=None, exc=None):
    def fail(texts, token):
        if exc is not None:
            raise exc
        return result(texts) if callable(result) else result
    return fail


BATCH = [{"kind": "k", "text": t} for t in ["a", "b", "c"]]


@pytest.mark.parametrize("fail,message", [
    (failing(result=lambda texts: [[0.0] * 4] * 2),
     "^embedding backend error: embed_with_cancel returned 2 vectors for 3 texts$"),
    (failing(result=lambda texts: [[0.0] * 5] * 3),
     "^embedding backend error: embed_with_cancel returned dim 5 != declared dim 4$"),
    (failing(exc=ValueError("boom")), "^embedding backend error: ValueError: boom$"),
    (failing(exc=InterruptedError()), "^embedding operation interrupted$"),
    (failing(result="abc"), "^embedding backend error: TypeError: "),
    (failing(result=lambda texts: ["abcd"] * 3), "^embedding backend error: TypeError: "),
    (failing(result=lambda texts: [[0.0, "x", 0.0, 0.0]] * 3), "^embedding backend error: "),
])
def test_failing_python_embedder_stores_nothing(m, fail, message):
    m.create_region("r", PyE(4, fail=fail))
    with pytest.raises(dz.OperationalError, match=message):
        m.remember_batch("r", BATCH)
    assert m.fetch("r", "k") == []


@pytest.fixture
def dbm(tmp_path):
    d = connect(str(tmp_path / "v.db"))
    yield d, d.memory()
    d.close()


def test_numpy_and_list_results_store_identical_vectors(dbm):
    db, m = dbm
    base = np.array([mock_vector(t["text"] + " q", 8) for t in BATCH], dtype=np.float64) + 0.1
    forms = {
        "f32": lambda texts: base.astype(np.float32),
        "f64": lambda texts: base,
        "strided": lambda texts: np.repeat(base.astype(np.float32), 2, axis=1)[:, ::2],
        "fortran": lambda texts: np.asfortranarray(base.astype(np.float32)),
        "rows": lambda texts: [row.astype(np.float32) for row in base],
        "lists": lambda texts: base.tolist(),
        "tuples": lambda texts: tuple(tuple(r) for r in base.tolist()),
    }
    for name, make in forms.items():
        m.create_region(name, PyE(8, model_id="np", fail=failing(result=make)))
        m.remember_batch(name, BATCH)
    rows = db.query("SELECT r.name, a.embedding FROM memory_atoms_d8_cosine a JOIN memory_regions r "
                    "ON r.id = a.region_id ORDER BY a.id").rows
    by_region = {}
    for name, vector in rows:
        by_region.setdefault(name, []).append(list(vector))
    expected = base.astype(np.float32).tolist()
    assert by_region == {name: expected for name in forms}


def test_query_embedding_uses_the_query_method_when_given(m):
    class Asym(PyE):
        def embed_queries_with_cancel(self, texts, token):
            raise RuntimeError("queries")
    m.create_region("r", Asym(4))
    assert m.remember("r", {"kind": "k", "text": "t"}) == 1


def test_callbacks_get_the_operations_cancel_token(dbm):
    db, m = dbm
    seen = []

    def look(texts, token):
        seen.append(token)
        return [mock_vector(t, 4) for t in texts]

    m.create_region("r", PyE(4, fail=look))
    m.remember("r", {"kind": "k", "text": "t"})
    assert seen == [None]  # no token in force
    db.set_cancel(dz.CancelToken())

    def trip(texts, token):
        seen.append(token)
        token.cancel()
        return [mock_vector(t, 4) for t in texts]

    m.create_region("s", PyE(4, fail=trip))
    with pytest.raises(dz.OperationalError, match="^the operation was cancelled$"):
        m.remember("s", {"kind": "k", "text": "t"})
    assert isinstance(seen[-1], dz.CancelToken) and seen[-1].is_cancelled


def test_mock_region_never_calls_python(m):
    e = E(8)
    m.create_region("r", e)
    del e
    # The region keeps the native embedder, not the Python object.
    assert m.remember("r", {"kind": "k", "text": "t"}) == 1

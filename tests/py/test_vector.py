"""Vector functions and VectorIndex/Filter from Python."""

import inspect
import random
from fractions import Fraction

import numpy as np
import pytest

from dadidazod import _core as m

F32 = np.float32


def f32(x):
    return np.float32(x)


def round_f32(exact):
    """Correctly rounded float32 of an exact rational (ties to even)."""
    c = np.float32(float(exact))
    cands = [np.nextafter(c, np.float32(-np.inf)), c, np.nextafter(c, np.float32(np.inf))]
    best = min(cands, key=lambda v: (abs(Fraction(float(v)) - exact), int(v.view(np.uint32)) & 1))
    return np.float32(best)


def l2_portable(a, b):
    acc = f32(-0.0)
    for x, y in zip(a, b):
        d = f32(x - y)
        acc = f32(acc + f32(d * d))
    return acc


def l2_lanes(a, b, lanes, fused):
    acc = [f32(0.0)] * lanes
    n = len(a) // lanes * lanes
    for i in range(n):
        d = f32(a[i] - b[i])
        j = i % lanes
        if fused:
            acc[j] = round_f32(Fraction(float(d)) * Fraction(float(d)) + Fraction(float(acc[j])))
        else:
            acc[j] = f32(acc[j] + f32(d * d))
    if lanes == 8:
        h = [f32(acc[j] + acc[j + 4]) for j in range(4)]
        total = f32(f32(h[0] + h[1]) + f32(h[2] + h[3]))
    else:
        total = f32(f32(acc[0] + acc[1]) + f32(acc[2] + acc[3]))
    for i in range(n, len(a)):
        d = f32(a[i] - b[i])
        total = f32(total + f32(d * d))
    return total


def dot_kernel(a, b):
    s = [0.0] * 4
    n = len(a) // 4 * 4
    for i in range(n):
        s[i % 4] += float(a[i]) * float(b[i])
    total = (s[0] + s[2]) + (s[1] + s[3])
    for i in range(n, len(a)):
        total += float(a[i]) * float(b[i])
    return total


def inner_seq(a, b):
    acc = -0.0
    for x, y in zip(a, b):
        acc += float(x) * float(y)
    return acc


def cosine(a, b):
    import math

    den = math.sqrt(dot_kernel(a, a)) * math.sqrt(dot_kernel(b, b))
    if den == 0.0:
        return f32(1.0)
    c = min(1.0, max(-1.0, dot_kernel(a, b) / den))
    return f32(1.0 - c)


def bits(x):
    return np.float32(x).view(np.uint32)


def test_distance_functions_match_their_summation_orders_bit_for_bit(hooks):
    rng = random.Random(7)
    active = hooks.l2_variant("active", [], [])
    for _ in range(1000):
        n = rng.randrange(0, 38)
        scale = rng.choice([1e-3, 1.0, 1e3])
        a = np.array([rng.uniform(-1, 1) * scale for _ in range(n)], dtype=F32)
        b = np.array([rng.uniform(-1, 1) * scale for _ in range(n)], dtype=F32)
        want = {"portable": l2_portable(a, b), "sse": l2_lanes(a, b, 4, False), "avx2": l2_lanes(a, b, 8, True)}
        for name, expected in want.items():
            got = hooks.l2_variant(name, list(map(float, a)), list(map(float, b)))
            if got is not None:
                assert bits(got) == bits(expected), (name, n)
        assert bits(m.vector_l2_squared(a, b)) == bits(want[active])
        assert bits(m.vector_inner_product(a, b)) == bits(f32(inner_seq(a, b)))
        assert bits(m.vector_distance(a, b, "INNER")) == bits(-f32(inner_seq(a, b)))
        assert bits(m.vector_cosine(a, b)) == bits(cosine(a, b))
        norm = m.vector_normalize(a)
        ss = -0.0
        for x in a:
            ss += float(x) * float(x)
        expect = a.copy() if ss <= 0 else np.array([f32(float(x) / np.sqrt(ss)) for x in a], dtype=F32)
        assert norm.dtype == F32 and norm.view(np.uint32).tolist() == expect.view(np.uint32).tolist()


def test_vector_function_edge_cases():
    z = np.zeros(0, dtype=F32)
    assert str(m.vector_inner_product(z, z)) == "-0.0"
    assert str(m.vector_distance(z, z, "inner")) == "0.0"
    assert m.vector_cosine(z, z) == 1.0
    assert m.vector_cosine(np.array([1, 2], F32), np.array([-1, -2], F32)) == 2.0
    assert m.vector_cosine(np.zeros(3, F32), np.ones(3, F32)) == 1.0
    v = np.array([0.6, 0.8], F32)
    assert m.vector_normalize(v) is not v
    assert m.vector_normalize(z).shape == (0,)


@pytest.mark.parametrize(
    "call,cls,message",
    [
        (lambda a, b: m.vector_distance(a[::2], b * np.nan, "Manhattan"), ValueError,
         "unknown metric 'manhattan' (l2|inner|cosine)"),
        (lambda a, b: m.vector_l2_squared(a[::2], b), ValueError, "a must be C-contiguous"),
        (lambda a, b: m.vector_l2_squared(a, np.array([np.nan], F32)), ValueError,
         "b contains non-finite values (NaN or inf)"),
        (lambda a, b: m.vector_l2_squared(a[:3], b), ValueError, "length mismatch: 3 vs 4"),
        (lambda a, b: m.vector_l2_squared(a.astype(np.float64), b), TypeError, None),
    ],
)
def test_vector_function_errors(call, cls, message):
    a = np.arange(4, dtype=F32)
    b = np.ones(4, dtype=F32)
    with pytest.raises(cls) as info:
        call(a, b)
    if message is not None:
        assert str(info.value) == message
    assert m.vector_l2_squared(a[::2][:1], b[:1]) >= 0  # a one-element view passes


def test_metric_argument_conversion_note():
    a = np.ones(2, F32)
    with pytest.raises(TypeError) as info:
        m.vector_distance(a, a, metric=1)
    assert info.value.__notes__ == ["while processing 'metric'"]


def test_vector_index_signature_and_docs():
    assert str(inspect.signature(m.VectorIndex)) == "(vectors, ids, metric='l2', *, attrs=None)"
    assert m.VectorIndex.__doc__ == (
        "In-memory filtered ANN index over a fixed `(id, vector)` snapshot. Immutable:\n"
        "rebuild to change its contents.")
    assert m.VectorIndex.__module__ == "builtins"
    with pytest.raises(TypeError):
        class Sub(m.Filter):  # noqa: F841
            pass


@pytest.mark.parametrize(
    "vectors,ids,kwargs,cls,message",
    [
        (np.zeros((0, 4), F32), np.zeros(0, np.int64), {}, ValueError, "vectors must have at least one row"),
        (np.zeros((2, 0), F32), np.zeros(2, np.int64), {}, ValueError, "dim 0 out of range (1..=65535)"),
        (np.zeros((1, 70000), F32), np.zeros(1, np.int64), {}, ValueError, "dim 70000 out of range (1..=65535)"),
        (np.full((2, 4), np.nan, F32), np.zeros(3, np.int64), {}, ValueError, "ids length 3 != 2 vector rows"),
        (np.full((2, 4), np.inf, F32), np.zeros(2, np.int64), {}, ValueError,
         "vectors contains non-finite values (NaN or inf)"),
        (np.ones((3, 4), F32), np.array([7, 7, 3], np.int64), {}, m.DataError, "ANN build contains duplicate row_id 7"),
        (np.ones((3, 4), F32), np.arange(3, dtype=np.int64), {"attrs": np.zeros((2, 1), np.uint32)}, ValueError,
         "attrs rows must match vectors rows"),
    ],
)
def test_vector_index_construction_errors(vectors, ids, kwargs, cls, message):
    with pytest.raises(cls) as info:
        m.VectorIndex(vectors, ids, **kwargs)
    assert str(info.value) == message
    assert type(info.value) is cls


def test_vector_index_binding_messages():
    v = np.ones((2, 4), F32)
    i = np.arange(2, dtype=np.int64)
    cases = [
        (lambda: m.VectorIndex(), "VectorIndex.__new__() missing 2 required positional arguments: 'vectors' and 'ids'"),
        (lambda: m.VectorIndex(v, i, "l2", None), "VectorIndex.__new__() takes from 2 to 3 positional arguments but 4 were given"),
        (lambda: m.VectorIndex(v, i, x=1), "VectorIndex.__new__() got an unexpected keyword argument 'x'"),
        (lambda: m.VectorIndex(v, i, vectors=v), "VectorIndex.__new__() got multiple values for argument 'vectors'"),
        (lambda: m.CancelToken(1), "CancelToken.__new__() takes 0 positional arguments but 1 was given"),
    ]
    for call, message in cases:
        with pytest.raises(TypeError) as info:
            call()
        assert str(info.value) == message


def test_vector_index_search_basics():
    rng = np.random.default_rng(3)
    v = rng.standard_normal((3, 4)).astype(F32)
    idx = m.VectorIndex(v[:, ::1], np.array([5, -1, 9], np.int64), "COS")
    assert repr(idx) == "VectorIndex(len=3, dim=4, metric=cosine)"
    assert len(idx) == 3 and idx.dim == 4 and idx.metric == "cosine"
    ids, d = idx.search(v[1], k=3)
    assert ids.dtype == np.uint64 and d.dtype == F32
    assert ids[0] == 18446744073709551615
    assert list(d) == sorted(d)
    with pytest.raises(ValueError, match="^query must be C-contiguous$"):
        idx.search(np.ones(8, F32)[::2])
    with pytest.raises(ValueError, match=r"^query dim 3 != index dim 4$"):
        idx.search(np.ones(3, F32))
    with pytest.raises(TypeError) as info:
        idx.search(v[0], filter="x")
    assert str(info.value) == "'str' object is not an instance of 'Filter'"
    assert info.value.__notes__ == ["while processing 'filter'"]
    # Strided matrices are accepted as input.
    strided = np.ones((3, 8), F32)[:, ::2]
    assert len(m.VectorIndex(strided, np.arange(3, dtype=np.int64))) == 3


def test_filters_on_an_index_without_attributes():
    v = np.eye(4, dtype=F32)
    idx = m.VectorIndex(v, np.arange(4, dtype=np.int64))
    assert len(idx.search(v[0], filter=m.Filter.eq(0, 0))[0]) == 4
    for f in [m.Filter.eq(0, 1), m.Filter([(0, [])])]:
        ids, d = idx.search(v[0], filter=f)
        assert ids.dtype == np.uint64 and d.dtype == F32 and len(ids) == 0
    ids, d = idx.search(v[0], k=0)
    assert len(ids) == 0 and ids.dtype == np.uint64 and d.dtype == F32
    with pytest.raises(ValueError, match=r"^invalid input: attribute index 1 is out of range for 1 attributes$"):
        idx.search(v[0], filter=m.Filter.eq(1, 0))
    assert len(idx.search(v[0], filter=m.Filter())[0]) == 4


def test_filter_normalisation_and_conversion():
    assert m.Filter([(1, [3, 2, 2]), (0, [5]), (1, [2, 9])]).strength() == 2
    assert m.Filter().strength() == 0 and m.Filter(None).strength() == 0
    assert m.Filter([(0, [])]).strength() == 1
    for bad in ["abc", [(0, "ab")], [(0, [1], 2)], [[0, [1]]], [(0, [-1])], [(0, [2**32])]]:
        with pytest.raises((TypeError, OverflowError)):
            m.Filter(bad)


def gaussian_mixture(rng, n, dim, centers=32):
    c = rng.standard_normal((centers, dim)).astype(F32) * 4
    pick = rng.integers(0, centers, n)
    return (c[pick] + rng.standard_normal((n, dim)).astype(F32)).astype(F32)


@pytest.mark.parametrize("metric", ["l2", "cosine"])
def test_recall_against_brute_force(metric):
    rng = np.random.default_rng(11)
    n, dim, k = 10000, 64, 10
    data = gaussian_mixture(rng, n, dim)
    queries = gaussian_mixture(rng, 200, dim)
    attrs = rng.integers(0, 4, (n, 2)).astype(np.uint32)
    idx = m.VectorIndex(data, np.arange(n, dtype=np.int64), metric, attrs=attrs)
    if metric == "l2":
        q64, d64 = queries.astype(np.float64), data.astype(np.float64)
        sq = (q64**2).sum(1)[:, None] + (d64**2).sum(1)[None, :] - 2 * q64 @ d64.T
        dist = np.sqrt(np.maximum(sq, 0.0))
    else:
        dn = data / np.linalg.norm(data, axis=1, keepdims=True)
        qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        dist = 1 - qn.astype(np.float64) @ dn.T.astype(np.float64)
    hits = total = 0
    for qi, q in enumerate(queries):
        ids, d = idx.search(q, k)
        assert list(d) == sorted(d)
        truth = np.argsort(dist[qi], kind="stable")[:k]
        hits += len(set(ids.tolist()) & set(truth.tolist()))
        total += k
        np.testing.assert_allclose(d, dist[qi][ids.astype(np.int64)], rtol=1e-5, atol=1e-5)
    assert hits / total >= 0.95
    # Filtered: every hit satisfies the filter and recall stays high.
    f = m.Filter([(0, [1, 2]), (1, [3])])
    mask = np.isin(attrs[:, 0], [1, 2]) & (attrs[:, 1] == 3)
    hits = total = 0
    for qi, q in enumerate(queries[:100]):
        ids, d = idx.search(q, k, filter=f)
        assert mask[ids.astype(np.int64)].all()
        masked = np.where(mask, dist[qi], np.inf)
        truth = np.argsort(masked, kind="stable")[:k]
        hits += len(set(ids.tolist()) & set(truth.tolist()))
        total += k
    assert hits / total >= 0.9

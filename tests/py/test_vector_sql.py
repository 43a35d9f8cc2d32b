"""Vector top-k in SQL through dadidazod.connect: EXPLAIN's roads, the ANN
road against a NumPy oracle of (distance, id), persisted ANN segments and the
cache status across a reopen."""

import random

import numpy as np
import pytest

import dadidazod as dz

from conftest import FAST, K

DOCS = "CREATE TABLE docs(id INTEGER PRIMARY KEY, kind TEXT, grp INTEGER, emb VECTOR(4))"
ANN = "CREATE INDEX docs_ann ON docs USING ann (emb) WITH (metric = '{}', filters = 'kind,grp')"


def fill(d, rows):
    d.execute("BEGIN")
    for r in rows:
        d.execute("INSERT INTO docs VALUES ($1, $2, $3, $4)", list(r))
    d.execute("COMMIT")


def ids(d, sql, params=None):
    return [row[0] for row in d.query(sql, params).rows]


def test_explain_names_the_road(db):
    db.execute(DOCS)
    db.execute(ANN.format("l2"))
    fill(db, [(i, "fact", i % 3, np.float32([i, 0, 0, 0])) for i in range(1, 101)])
    q = "SELECT id FROM docs ORDER BY emb {} '[1,0,0,0]'::VECTOR(4) LIMIT 5"
    assert [r[0] for r in db.execute("EXPLAIN " + q.format("<->")).rows] == [
        "ANN TOP-K (approximate index) over SEARCH TABLE docs USING ANN INDEX docs_ann of 100 rows", "LIMIT"]
    assert [r[0] for r in db.execute("EXPLAIN " + q.format("<=>")).rows] == [
        "VECTOR TOP-K (exact, streaming) over SCAN TABLE docs rows=100", "LIMIT"]
    # A write transaction's reads see rows no approximate index holds: the
    # nearest rows are read exactly, and EXPLAIN says so.
    db.execute("BEGIN")
    assert [r[0] for r in db.execute("EXPLAIN " + q.format("<->")).rows] == [
        "VECTOR TOP-K (exact, streaming) over SCAN TABLE docs rows=100", "LIMIT"]
    db.execute("ROLLBACK")
    with pytest.raises(dz.DataError, match="ANN query vector dim 3 does not match column dim 4"):
        db.query("SELECT id FROM docs ORDER BY emb <-> '[1,2,3]'::VECTOR(3) LIMIT 5")


def oracle(rows, q, metric, keep):
    """(distance, id) in float64, ties by id; a NULL distance is -inf: such
    rows lead, as NULLs do in an ascending order."""
    out = []
    for rid, kind, grp, emb in rows:
        if not keep(kind, grp):
            continue
        if emb is None:
            out.append((-np.inf, rid))
            continue
        e, qq = emb.astype(np.float64), q.astype(np.float64)
        if metric == 0:
            d = float(np.sqrt(np.sum((qq - e) ** 2)))
        elif metric == 1:
            d = -float(np.dot(qq, e))
        else:
            n = float(np.linalg.norm(qq) * np.linalg.norm(e))
            d = -np.inf if n == 0 else 1.0 - float(np.dot(qq, e)) / n
        out.append((d, rid))
    return sorted(out)


@pytest.mark.parametrize("metric", [0, 1, 2])
def test_ann_road_equals_numpy(db, metric):
    seed = random.randrange(2**32)
    rng = np.random.default_rng(seed)
    name = ["l2", "inner", "cosine"][metric]
    op = ["<->", "<#>", "<=>"][metric]
    db.execute(DOCS)
    db.execute(ANN.format(name))
    rows = []
    for i in range(1, 1201):
        emb = None if rng.random() < 0.05 else rng.integers(-3, 4, 4).astype(np.float32)
        rows.append((i, ["a", "b", "c"][int(rng.integers(0, 3))], int(rng.integers(0, 4)), emb))
    fill(db, rows)
    cases = [
        ("", [], lambda k, g: True),
        ("WHERE grp = $2", [2], lambda k, g: g == 2),
        ("WHERE kind IN ($2, $3)", ["a", "c"], lambda k, g: k in ("a", "c")),
        ("WHERE kind = $2 AND grp > 1", ["b"], lambda k, g: k == "b" and g > 1),
    ]
    for _ in range(40):
        where, extra, keep = cases[int(rng.integers(0, len(cases)))]
        limit, offset = int(rng.integers(1, 51)), int(rng.integers(0, 21))
        q = rng.integers(-3, 4, 4).astype(np.float32)
        if not q.any():
            q[0] = 1
        sql = f"SELECT id FROM docs {where} ORDER BY emb {op} $1 LIMIT {limit} OFFSET {offset}"
        got = ids(db, sql, [q] + extra)
        want = oracle(rows, q, metric, keep)[offset:offset + limit]
        ctx = f"seed {seed}: {sql}"
        if metric != 2:
            assert got == [rid for _, rid in want], ctx
        else:
            assert len(got) == len(want), ctx
            by_id = {r[0]: r[3] for r in rows}
            for rid, (d, want_id) in zip(got, want):
                if d == -np.inf:
                    assert rid == want_id, ctx
                    continue
                e = by_id[rid].astype(np.float64)
                qq = q.astype(np.float64)
                assert abs(1.0 - float(np.dot(qq, e)) / float(np.linalg.norm(qq) * np.linalg.norm(e)) - d) < 1e-6, ctx


def test_persist_and_reload(p):
    d = dz.connect(p, key=K, options=FAST)
    d.execute(DOCS)
    d.execute(ANN.format("l2"))
    fill(d, [(i, "fact", 1, np.float32([i % 7, i % 5, 1, 0])) for i in range(1, 201)])
    q = "SELECT id FROM docs ORDER BY emb <-> '[3,2,1,0]'::VECTOR(4) LIMIT 5"
    expected = ids(d, q)
    assert d.ann_cache_status("docs", "emb")["source"] == "built"
    assert d.ann_cache_status("docs", "emb")["refusal"] is None
    m = d.persist_ann_index("docs", "emb")
    assert set(m) == {"segment_b3", "content_fingerprint", "n", "dim", "metric_tag", "chunk_count"}
    assert len(m["segment_b3"]) == 32 and len(m["content_fingerprint"]) == 32
    assert (m["n"], m["dim"], m["metric_tag"], m["chunk_count"]) == (200, 4, 0, 1)
    d.execute("BEGIN")
    with pytest.raises(dz.DataError, match="persist_ann_index: not allowed inside an explicit transaction"):
        d.persist_ann_index("docs", "emb")
    d.execute("ROLLBACK")
    with pytest.raises(dz.DataError, match="column `kind` is not VECTOR"):
        d.persist_ann_index("docs", "kind")
    d.close()

    d = dz.connect(p, key=K, options=FAST)
    assert d.ann_cache_status("docs", "emb") is None
    assert ids(d, q) == expected
    s = d.ann_cache_status("docs", "emb")
    assert s["source"] == "loaded" and s["segment_b3"] == m["segment_b3"]
    assert isinstance(s["generation"], int)
    d.close()

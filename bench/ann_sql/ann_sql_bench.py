"""Vector top-k through SQL, side by side in one run.

Seeded Gaussian-mixture float32 points (n x dim), `--queries` queries, NumPy
truth. Prints, per configuration:
- exact VECTOR TOP-K (no ANN index) QPS, and the same through SQLite's
  `ORDER BY` over a registered L2 function as the SQL peer;
- ANN TOP-K QPS and recall@10 unfiltered, beside `VectorIndex.search` at the
  same k and width (ratio of times: target <= 1.1);
- filtered ANN recall at 50 / 5 / 0.5 % selectivity, plus a 10 % residual;
- the first query after a reopen: loading the persisted segment vs a rebuild,
  the time to persist, and a query with a 2,000-row tail vs none.
Peers not installed (hnswlib, faiss-cpu, sqlite-vec, duckdb) are skipped.

    python bench/ann_sql/ann_sql_bench.py [--n 100000] [--dim 128] [--queries 1000]
"""
import argparse
import os
import sqlite3
import tempfile
import time

import numpy as np

import dadidazod as dz

K = 10


def mixture(rng, n, dim, centers=64):
    c = rng.standard_normal((centers, dim)).astype(np.float32) * 3
    return (c[rng.integers(0, centers, n)] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def truth(data, queries, mask=None):
    scores = (queries**2).sum(1)[:, None] + (data**2).sum(1)[None, :] - 2 * queries @ data.T
    if mask is not None:
        scores[:, ~mask] = np.inf
    order = np.argsort(scores, axis=1)[:, :K]
    # Row ids start at 1; rows a filter removes are no answer.
    return [[int(i) + 1 for i in row if np.isfinite(s[i])] for row, s in zip(order, scores)]


def recall(found, expected):
    return float(np.mean([len(set(f) & set(e)) / max(1, len(e)) for f, e in zip(found, expected)]))


def timed(fn, queries):
    t = time.perf_counter()
    out = [fn(q) for q in queries]
    return out, len(queries) / (time.perf_counter() - t)


def fill(d, data, grp):
    d.execute("BEGIN")
    for i, v in enumerate(data):
        d.execute("INSERT INTO pts VALUES ($1, $2, $3)", [i + 1, int(grp[i]), v])
    d.execute("COMMIT")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    a = ap.parse_args()
    rng = np.random.default_rng(42)
    data = mixture(rng, a.n, a.dim)
    queries = mixture(rng, a.queries, a.dim)
    grp = rng.integers(0, 1000, a.n)  # 0.1 % per value: selectivities as value ranges
    expected = truth(data, queries)
    where = tempfile.mkdtemp()
    path = os.path.join(where, "ann.db")
    opts = dz.DatabaseOptions(argon2_profile="iot")
    d = dz.connect(path, key="bench", options=opts)
    d.execute(f"CREATE TABLE pts(id INTEGER PRIMARY KEY, grp INTEGER, emb VECTOR({a.dim}))")
    t = time.perf_counter()
    fill(d, data, grp)
    print(f"n={a.n} dim={a.dim} queries={a.queries}; filled in {time.perf_counter() - t:.1f} s")

    sql = "SELECT id FROM pts ORDER BY emb <-> $1 LIMIT 10"
    exact_q = queries[: max(1, a.queries // 20)]
    found, qps = timed(lambda q: [r[0] for r in d.query(sql, [q]).rows], exact_q)
    print(f"exact VECTOR TOP-K: {qps:9.1f} QPS  recall@10 {recall(found, expected[: len(exact_q)]):.3f}")
    lite = sqlite3.connect(":memory:")
    lite.create_function("l2", 2, lambda x, y: float(np.linalg.norm(np.frombuffer(x, np.float32) -
                                                                        np.frombuffer(y, np.float32))),
                         deterministic=True)
    lite.execute("CREATE TABLE pts(id INTEGER PRIMARY KEY, emb BLOB)")
    lite.executemany("INSERT INTO pts VALUES (?, ?)", ((i + 1, v.tobytes()) for i, v in enumerate(data)))
    lite_q = exact_q[:5]
    _, lqps = timed(lambda q: lite.execute("SELECT id FROM pts ORDER BY l2(emb, ?) LIMIT 10",
                                           (q.tobytes(),)).fetchall(), lite_q)
    print(f"  SQLite ORDER BY l2() LIMIT 10: {lqps:9.2f} QPS  ratio {qps / lqps:.1f}x")

    d.execute("CREATE INDEX pts_ann ON pts USING ann (emb) WITH (metric = 'l2', filters = 'grp')")
    t = time.perf_counter()
    d.query(sql, [queries[0]])
    print(f"first ANN query (scan build): {time.perf_counter() - t:.2f} s")
    found, qps = timed(lambda q: [r[0] for r in d.query(sql, [q]).rows], queries)
    idx = dz.VectorIndex(data, np.arange(1, a.n + 1, dtype=np.int64), "l2")
    width = max(4 * K, 128)
    _, iqps = timed(lambda q: idx.search(q, K, ef=width), queries)
    print(f"ANN TOP-K unfiltered: {qps:9.1f} QPS  recall@10 {recall(found, expected):.3f}; "
          f"VectorIndex.search {iqps:9.1f} QPS; time ratio SQL/index {iqps / qps:.2f} (target <= 1.1)")

    for label, hi in (("50 %", 500), ("5 %", 50), ("0.5 %", 5)):
        values = ", ".join(str(v) for v in range(hi))
        fsql = f"SELECT id FROM pts WHERE grp IN ({values}) ORDER BY emb <-> $1 LIMIT 10"
        want = truth(data, queries[:200], grp < hi)
        found, qps = timed(lambda q: [r[0] for r in d.query(fsql, [q]).rows], queries[:200])
        print(f"ANN filtered {label:>6}: {qps:9.1f} QPS  recall@10 {recall(found, want):.3f}")
    rsql = "SELECT id FROM pts WHERE grp IN (1, 2, 3) AND id % 10 = 0 ORDER BY emb <-> $1 LIMIT 10"
    want = truth(data, queries[:200], (grp < 4) & (grp > 0) & (np.arange(1, a.n + 1) % 10 == 0))
    found, qps = timed(lambda q: [r[0] for r in d.query(rsql, [q]).rows], queries[:200])
    print(f"ANN 0.3 % term + 10 % residual: {qps:9.1f} QPS  recall@10 {recall(found, want):.3f}")

    t = time.perf_counter()
    m = d.persist_ann_index("pts", "emb")
    print(f"persist: {time.perf_counter() - t:.2f} s, {m['chunk_count']} chunks")
    d.close()
    d = dz.connect(path, key="bench", options=opts)
    t = time.perf_counter()
    d.query(sql, [queries[1]])
    print(f"first query after reopen (segment): {time.perf_counter() - t:.2f} s, "
          f"source {d.ann_cache_status('pts', 'emb')['source']}")
    tail = mixture(rng, 2000, a.dim)
    d.execute("BEGIN")
    for i, v in enumerate(tail):
        d.execute("INSERT INTO pts VALUES ($1, 0, $2)", [a.n + 1 + i, v])
    d.execute("COMMIT")
    _, qtail = timed(lambda q: d.query(sql, [q]).rows, queries[:200])
    d.close()
    d = dz.connect(path, key="bench", options=opts)
    t = time.perf_counter()
    d.query(sql, [queries[1]])
    print(f"first query after reopen (rebuild, segment dropped by the inserts): {time.perf_counter() - t:.2f} s")
    _, qnone = timed(lambda q: d.query(sql, [q]).rows, queries[:200])
    print(f"2,000-row tail: {qtail:9.1f} QPS vs none {qnone:9.1f} QPS")
    d.close()


if __name__ == "__main__":
    main()

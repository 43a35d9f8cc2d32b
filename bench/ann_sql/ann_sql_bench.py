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
Peers: sqlite-vec (vec0 KNN and `vec_distance_l2` ORDER BY LIMIT, run in the
system's python3 because its sqlite3 loads extensions), hnswlib and FAISS HNSW
(an ef sweep; each peer's QPS at the lowest ef reaching our recall; filters
through hnswlib's callback and FAISS's IDSelectorBatch). DuckDB's vss
extension is downloaded at run time, which the machines cannot do: no DuckDB
figure. A peer that is not installed (`scripts/bench_deps.sh` installs them)
is skipped. Queries go one at a time on one thread on every side.

    python bench/ann_sql/ann_sql_bench.py [--n 100000] [--dim 128] [--queries 1000]
"""
import argparse
import json
import os
import resource
import sqlite3
import subprocess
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


def peak_rss_mib():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


# Run by the system's python3 (no NumPy needed): loads vec0 and times the
# two sqlite-vec forms over the raw float32 files.
SQLITE_VEC_SCRIPT = r"""
import array, json, sqlite3, sys, time
ext, data_path, query_path, n, dim, k = sys.argv[1:7]
n, dim, k = int(n), int(dim), int(k)
raw = open(data_path, "rb").read()
qraw = open(query_path, "rb").read()
row = 4 * dim
c = sqlite3.connect(":memory:")
c.enable_load_extension(True)
c.load_extension(ext)
c.execute(f"CREATE VIRTUAL TABLE v USING vec0(emb float[{dim}])")
c.execute("CREATE TABLE p(id INTEGER PRIMARY KEY, emb BLOB)")
c.executemany("INSERT INTO v(rowid, emb) VALUES (?, ?)", ((i + 1, raw[i * row:(i + 1) * row]) for i in range(n)))
c.executemany("INSERT INTO p VALUES (?, ?)", ((i + 1, raw[i * row:(i + 1) * row]) for i in range(n)))
qs = [qraw[i * row:(i + 1) * row] for i in range(len(qraw) // row)]
out = {}
for name, sql in (("knn", f"SELECT rowid FROM v WHERE emb MATCH ? AND k = {k} ORDER BY distance"),
                  ("order_by", f"SELECT id FROM p ORDER BY vec_distance_l2(emb, ?) LIMIT {k}")):
    t = time.perf_counter()
    found = [[r[0] for r in c.execute(sql, (q,))] for q in qs]
    out[name] = {"qps": len(qs) / (time.perf_counter() - t), "found": found}
print(json.dumps(out))
"""


def sqlite_vec_peer(where, data, queries):
    try:
        import sqlite_vec
    except ImportError:
        return None
    data_path, query_path = os.path.join(where, "data.f32"), os.path.join(where, "queries.f32")
    data.astype(np.float32).tofile(data_path)
    queries.astype(np.float32).tofile(query_path)
    run = subprocess.run(["/usr/bin/python3", "-c", SQLITE_VEC_SCRIPT, sqlite_vec.loadable_path(), data_path,
                          query_path, str(len(data)), str(data.shape[1]), str(K)],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"  sqlite-vec: failed: {run.stderr.strip().splitlines()[-1:]}")
        return None
    return json.loads(run.stdout)


EF_SWEEP = (16, 32, 64, 128, 256, 512)


def hnswlib_peer(data):
    try:
        import hnswlib
    except ImportError:
        return None
    p = hnswlib.Index(space="l2", dim=data.shape[1])
    p.init_index(max_elements=len(data), ef_construction=200, M=16)
    p.set_num_threads(1)
    p.add_items(data, np.arange(1, len(data) + 1))

    def search(q, ef, keep=None):
        p.set_ef(max(ef, K))
        labels, _ = p.knn_query(q, k=K, filter=keep)
        return [int(x) for x in labels[0]]
    return search


def faiss_peer(data):
    try:
        import faiss
    except ImportError:
        return None
    faiss.omp_set_num_threads(1)
    index = faiss.IndexHNSWFlat(data.shape[1], 16)
    index.hnsw.efConstruction = 200
    index.add(data)

    def search(q, ef, keep_ids=None):
        params = faiss.SearchParametersHNSW(efSearch=max(ef, K))
        if keep_ids is not None:
            params.sel = keep_ids
        _, labels = index.search(q.reshape(1, -1), K, params=params)
        return [int(x) + 1 for x in labels[0] if x >= 0]
    return search, faiss


def peer_at_recall(name, search, queries, expected, ours_qps, ours_recall):
    """Sweeps ef; prints each point and the peer's QPS at the lowest ef reaching our recall."""
    best = None
    for ef in EF_SWEEP:
        found, qps = timed(lambda q: search(q, ef), queries)
        r = recall(found, expected)
        print(f"  {name} ef={ef:<4}: {qps:9.1f} QPS  recall@10 {r:.3f}")
        if best is None and r >= ours_recall - 1e-9:
            best = (ef, qps)
    if best:
        print(f"  {name} at our recall (ef={best[0]}): ours/peer QPS {ours_qps / best[1]:.2f}")
    else:
        print(f"  {name} never reaches our recall {ours_recall:.3f} in the sweep")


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
    vec = sqlite_vec_peer(where, data, exact_q)
    if vec is not None:
        for name, label in (("knn", "vec0 KNN"), ("order_by", "vec_distance_l2 ORDER BY LIMIT")):
            r = vec[name]
            print(f"  sqlite-vec {label}: {r['qps']:9.2f} QPS  recall@10 "
                  f"{recall(r['found'], expected[: len(exact_q)]):.3f}  ours/peer {qps / r['qps']:.2f}")
    else:
        print("  sqlite-vec: not installed")

    d.execute("CREATE INDEX pts_ann ON pts USING ann (emb) WITH (metric = 'l2', filters = 'grp')")
    t = time.perf_counter()
    d.query(sql, [queries[0]])
    print(f"first ANN query (scan build): {time.perf_counter() - t:.2f} s")
    found, qps = timed(lambda q: [r[0] for r in d.query(sql, [q]).rows], queries)
    idx = dz.VectorIndex(data, np.arange(1, a.n + 1, dtype=np.int64), "l2")
    width = max(4 * K, 128)
    _, iqps = timed(lambda q: idx.search(q, K, ef=width), queries)
    ours_recall = recall(found, expected)
    print(f"ANN TOP-K unfiltered: {qps:9.1f} QPS  recall@10 {ours_recall:.3f}; "
          f"VectorIndex.search {iqps:9.1f} QPS; time ratio SQL/index {iqps / qps:.2f} (target <= 1.1)")
    # The same search on an index without filter columns: with a filter
    # column the index is partitioned by its values and an unfiltered search
    # visits every value's cells.
    d.execute(f"CREATE TABLE plain(id INTEGER PRIMARY KEY, emb VECTOR({a.dim}))")
    d.execute("BEGIN")
    for i, v in enumerate(data):
        d.execute("INSERT INTO plain VALUES ($1, $2)", [i + 1, v])
    d.execute("COMMIT")
    d.execute("CREATE INDEX plain_ann ON plain USING ann (emb) WITH (metric = 'l2')")
    psql = "SELECT id FROM plain ORDER BY emb <-> $1 LIMIT 10"
    d.query(psql, [queries[0]])
    pfound, pqps = timed(lambda q: [r[0] for r in d.query(psql, [q]).rows], queries)
    print(f"ANN TOP-K, index without filter columns: {pqps:9.1f} QPS  recall@10 {recall(pfound, expected):.3f}; "
          f"time ratio SQL/index {iqps / pqps:.2f} (target <= 1.1)")
    d.execute("DROP TABLE plain")
    hnsw = hnswlib_peer(data)
    fa = faiss_peer(data)
    if hnsw:
        peer_at_recall("hnswlib", hnsw, queries, expected, qps, ours_recall)
    else:
        print("  hnswlib: not installed")
    if fa:
        peer_at_recall("FAISS HNSW", fa[0], queries, expected, qps, ours_recall)
    else:
        print("  faiss: not installed")

    for label, hi in (("50 %", 500), ("5 %", 50), ("0.5 %", 5)):
        values = ", ".join(str(v) for v in range(hi))
        fsql = f"SELECT id FROM pts WHERE grp IN ({values}) ORDER BY emb <-> $1 LIMIT 10"
        want = truth(data, queries[:200], grp < hi)
        found, qps = timed(lambda q: [r[0] for r in d.query(fsql, [q]).rows], queries[:200])
        print(f"ANN filtered {label:>6}: {qps:9.1f} QPS  recall@10 {recall(found, want):.3f}")
        keep = grp < hi
        if hnsw:
            got, pq = timed(lambda q: hnsw(q, 128, lambda i: bool(keep[i - 1])), queries[:200])
            print(f"  hnswlib filter callback (ef=128): {pq:9.1f} QPS  recall@10 {recall(got, want):.3f}")
        if fa:
            search, faiss = fa
            sel = faiss.IDSelectorBatch(np.nonzero(keep)[0].astype(np.int64))
            got, pq = timed(lambda q: search(q, 128, sel), queries[:200])
            print(f"  FAISS IDSelectorBatch (ef=128): {pq:9.1f} QPS  recall@10 {recall(got, want):.3f}")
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
    print(f"peak RSS of this process (ours and the in-process peers): {peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()

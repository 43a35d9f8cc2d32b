"""VectorIndex against hnswlib and faiss-cpu, and the vector functions
against NumPy.

One run: 100k x 128 seeded Gaussian-mixture float32 points, 1,000 queries,
metrics l2 and cosine. Prints build seconds, single-query QPS (a Python loop,
one search thread) and recall@10 over an ef sweep, then the ratios ours/peer
of QPS at recall@10 >= 0.95 and of build time; then ns per call of the vector
functions at dim 8, 128 and 1536 against the NumPy expressions.

    pip install hnswlib faiss-cpu
    python bench/python/vector_bench.py [--n 100000] [--queries 1000]
"""

import argparse
import time

import numpy as np

import dadidazod as dz

try:
    import hnswlib
except ImportError:  # peers are optional: report what is there
    hnswlib = None
try:
    import faiss
except ImportError:
    faiss = None

K = 10
EF_SWEEP = [16, 32, 64, 128, 256, 512]


def mixture(rng, n, dim, centers=64):
    c = rng.standard_normal((centers, dim)).astype(np.float32) * 3
    return (c[rng.integers(0, centers, n)] + rng.standard_normal((n, dim)).astype(np.float32)).astype(np.float32)


def truth(data, queries, metric):
    if metric == "cosine":
        data = data / np.linalg.norm(data, axis=1, keepdims=True)
        queries = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        scores = -(queries @ data.T)
    else:
        scores = (queries**2).sum(1)[:, None] + (data**2).sum(1)[None, :] - 2 * queries @ data.T
    return np.argpartition(scores, K, axis=1)[:, :K]


def recall(found, expected):
    return np.mean([len(set(f) & set(e)) / K for f, e in zip(found, expected)])


def sweep(search, queries, expected):
    rows = []
    for ef in EF_SWEEP:
        t = time.perf_counter()
        found = [search(q, ef) for q in queries]
        qps = len(queries) / (time.perf_counter() - t)
        rows.append((ef, qps, recall(found, expected)))
    return rows


def ours(data, queries, metric):
    t = time.perf_counter()
    idx = dz.VectorIndex(data, np.arange(len(data), dtype=np.int64), metric)
    build = time.perf_counter() - t
    return build, lambda q, ef: idx.search(q, K, ef=max(ef, K))[0]


def hnsw(data, queries, metric):
    space = "cosine" if metric == "cosine" else "l2"
    idx = hnswlib.Index(space=space, dim=data.shape[1])
    t = time.perf_counter()
    idx.init_index(max_elements=len(data), M=16, ef_construction=200)
    idx.add_items(data, np.arange(len(data)))
    build = time.perf_counter() - t
    idx.set_num_threads(1)

    def search(q, ef):
        idx.set_ef(max(ef, K))
        return idx.knn_query(q, k=K)[0][0]

    return build, search


def faiss_hnsw(data, queries, metric):
    x = data
    if metric == "cosine":
        x = data / np.linalg.norm(data, axis=1, keepdims=True)
    kind = faiss.METRIC_INNER_PRODUCT if metric == "cosine" else faiss.METRIC_L2
    idx = faiss.IndexHNSWFlat(data.shape[1], 32, kind)
    t = time.perf_counter()
    faiss.omp_set_num_threads(max(1, __import__('os').cpu_count() or 1))
    idx.add(x)
    build = time.perf_counter() - t
    faiss.omp_set_num_threads(1)

    def search(q, ef):
        idx.hnsw.efSearch = max(ef, K)
        qq = q / np.linalg.norm(q) if metric == "cosine" else q
        return idx.search(qq[None, :], K)[1][0]

    return build, search


def qps_at(rows, target=0.95):
    ok = [qps for _, qps, r in rows if r >= target]
    return max(ok) if ok else None


def vector_functions():
    rng = np.random.default_rng(1)
    print("\nvector functions, ns/call (ours vs NumPy)")
    for dim in (8, 128, 1536):
        a = rng.standard_normal(dim).astype(np.float32)
        b = rng.standard_normal(dim).astype(np.float32)
        pairs = [
            ("l2_squared", lambda: dz.vector_l2_squared(a, b), lambda: float((a - b) @ (a - b))),
            ("inner", lambda: dz.vector_inner_product(a, b), lambda: float(a @ b)),
            ("cosine", lambda: dz.vector_cosine(a, b),
             lambda: float(1 - a @ b / (np.linalg.norm(a) * np.linalg.norm(b)))),
            ("normalize", lambda: dz.vector_normalize(a), lambda: a / np.linalg.norm(a)),
        ]
        for name, mine, peer in pairs:
            t_m = bench_ns(mine)
            t_p = bench_ns(peer)
            print(f"  dim {dim:5d} {name:11s} ours {t_m:8.0f}  numpy {t_p:8.0f}  speedup {t_p / t_m:5.2f}x")


def bench_ns(fn, reps=20000):
    fn()
    t = time.perf_counter_ns()
    for _ in range(reps):
        fn()
    return (time.perf_counter_ns() - t) / reps


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=100000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--queries", type=int, default=1000)
    args = ap.parse_args()
    rng = np.random.default_rng(42)
    data = mixture(rng, args.n, args.dim)
    queries = mixture(rng, args.queries, args.dim)
    for metric in ("l2", "cosine"):
        expected = truth(data, queries, metric)
        results = {}
        for name, make in [("ours", ours), ("hnswlib", hnsw if hnswlib else None),
                           ("faiss", faiss_hnsw if faiss else None)]:
            if make is None:
                print(f"{metric}: {name} not installed")
                continue
            build, search = make(data, queries, metric)
            rows = sweep(search, queries, expected)
            results[name] = (build, rows)
            print(f"{metric} {name}: build {build:.2f} s")
            for ef, qps, r in rows:
                print(f"    ef {ef:4d}  qps {qps:9.0f}  recall@10 {r:.3f}")
        mine = results["ours"]
        for peer in ("hnswlib", "faiss"):
            if peer not in results:
                continue
            q_m, q_p = qps_at(mine[1]), qps_at(results[peer][1])
            ratio = f"{q_m / q_p:.2f}" if q_m and q_p else "n/a (recall 0.95 not reached)"
            print(f"{metric}: ours/{peer} QPS at recall>=0.95: {ratio}; "
                  f"build time ratio {mine[0] / results[peer][0]:.2f}")
    vector_functions()


if __name__ == "__main__":
    main()

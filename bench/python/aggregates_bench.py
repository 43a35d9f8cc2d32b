"""Aggregates and window functions against SQLite (and DuckDB when it is
installed), the same rows in each engine, warm.

One run: N rows (id, g = id mod 1000, k = id mod 97, x pseudo-random
0..10006, h = id mod 100000). Per query: the best of 3 wall-clock times per
engine and the ratio ours/peer (below 1: we are ahead), then the peak RSS of
the process. Our aggregates scan sharded on the global pool (one thread
per core); pools of 1 and 2 threads are compared in the C++ tests, not
here.

    pip install duckdb   # optional peer
    python bench/python/aggregates_bench.py [--rows 1000000]
"""

import argparse
import resource
import sqlite3
import time

import dadidazod as dz

try:
    import duckdb
except ImportError:  # peers are optional: report what is there
    duckdb = None

QUERIES = [
    ("SUM/MIN/MAX", "SELECT SUM(x), MIN(x), MAX(x) FROM t"),
    ("COUNT(*)", "SELECT COUNT(*) FROM t"),
    ("COUNT(*) by index range", "SELECT COUNT(*) FROM t WHERE g = 7 AND k < 50"),
    ("GROUP BY 10^3 groups", "SELECT g, SUM(x), COUNT(*) FROM t GROUP BY g"),
    ("GROUP BY 10^5 groups", "SELECT h, SUM(x) FROM t GROUP BY h"),
    ("RANK() OVER (PARTITION BY g ORDER BY k)",
     "SELECT MAX(r) FROM (SELECT RANK() OVER (PARTITION BY g ORDER BY k) AS r FROM t) AS w"),
    ("running SUM OVER (PARTITION BY g ORDER BY k)",
     "SELECT MAX(s) FROM (SELECT SUM(x) OVER (PARTITION BY g ORDER BY k) AS s FROM t) AS w"),
    ("sliding ROWS 100 SUM",
     "SELECT MAX(s) FROM (SELECT SUM(x) OVER (ORDER BY id ROWS BETWEEN 100 PRECEDING AND CURRENT ROW) AS s FROM t) AS w"),
    ("sliding ROWS 100 MIN",
     "SELECT MAX(s) FROM (SELECT MIN(x) OVER (ORDER BY id ROWS BETWEEN 100 PRECEDING AND CURRENT ROW) AS s FROM t) AS w"),
    ("sliding ROWS 100 MAX",
     "SELECT MIN(s) FROM (SELECT MAX(x) OVER (ORDER BY id ROWS BETWEEN 100 PRECEDING AND CURRENT ROW) AS s FROM t) AS w"),
]


def rows(n):
    for i in range(1, n + 1):
        yield (i, i % 1000, i % 97, (i * 7919) % 10007, i % 100000)


def best_of(run, sql, repeats=3):
    best = None
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run(sql)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    args = ap.parse_args()

    ours = dz.connect(None, key="bench", options=dz.DatabaseOptions(argon2_profile="iot"))
    ours.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, h INTEGER)")
    ours.execute("CREATE INDEX t_gk ON t (g, k)")
    ours.execute("BEGIN")
    for r in rows(args.rows):
        ours.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", list(r))
    ours.execute("COMMIT")

    lite = sqlite3.connect(":memory:")
    lite.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, h INTEGER)")
    lite.execute("CREATE INDEX t_gk ON t (g, k)")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", rows(args.rows))
    lite.commit()

    duck = None
    if duckdb is not None:
        duck = duckdb.connect()
        duck.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, h INTEGER)")
        duck.execute(f"INSERT INTO t SELECT i, i % 1000, i % 97, (i * 7919) % 10007, i % 100000 "
                     f"FROM range(1, {args.rows + 1}) AS r(i)")

    engines = [("ours", lambda q: ours.query(q).rows), ("sqlite", lambda q: lite.execute(q).fetchall())]
    if duck is not None:
        engines.append(("duckdb", lambda q: duck.execute(q).fetchall()))
    print(f"{args.rows} rows; seconds (best of 3) and ratio ours/peer")
    header = f"{'query':48}" + "".join(f"{name:>12}" for name, _ in engines) + "".join(
        f"{'/' + name:>10}" for name, _ in engines[1:])
    print(header)
    for label, sql in QUERIES:
        times = []
        results = []
        for _, run in engines:
            elapsed, result = best_of(run, sql)
            times.append(elapsed)
            results.append(sorted(tuple(r) for r in result))
        same = all(r == results[1] for r in results[:2])
        line = f"{label:48}" + "".join(f"{t:12.4f}" for t in times) + "".join(
            f"{times[0] / t:10.2f}" for t in times[1:])
        print(line + ("" if same else "   (results differ)"))
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.0f} MiB")
    ours.close()


if __name__ == "__main__":
    main()

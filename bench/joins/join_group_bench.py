"""One join row on its own, for profiling: a 100,000-row table t (id, k with
a secondary index, grp in 0..99, v REAL, s TEXT) joined to a 100-row table g
(id, name, region), filtered and grouped,

    SELECT g.region, count(*), sum(t.v) FROM t JOIN g ON t.grp = g.id
    WHERE t.v > $1 GROUP BY g.region

through `Database.query` against Python sqlite3 (WAL), file-backed, the same
seeded rows. Runs interleave the engines (the order rotates per run); every
call takes a new parameter so that no result cache answers. Printed: the
median us per statement of each engine and sqlite3 / ours (above 1: we are
ahead). `--engine` times one engine alone (for callgrind or perf, where the
difference between two `--calls` counts is the cost of the calls);
`--dir` keeps the files so that later runs skip the load; `--cache-pages`
sets our buffer pool (default 256 pages of 8 KiB, less than the table).

    python bench/joins/join_group_bench.py [--rows 100000] [--runs 5] [--calls 8]
"""

import argparse
import gc
import os
import random
import shutil
import sqlite3
import statistics
import tempfile
import time

import dadidazod as dz

SQL = "SELECT g.region, count(*), sum(t.v) FROM t JOIN g ON t.grp = g.id WHERE t.v > $1 GROUP BY g.region"
DDL = ["CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, grp INTEGER NOT NULL, v REAL NOT NULL, "
       "s TEXT NOT NULL)",
       "CREATE INDEX t_k ON t (k)",
       "CREATE TABLE g (id INTEGER PRIMARY KEY, name TEXT NOT NULL, region INTEGER NOT NULL)"]


def load(execute, marks, rows):
    rng = random.Random(7)
    ks = list(range(rows))
    rng.shuffle(ks)
    for d in DDL:
        execute(d, [])
    execute("BEGIN", [])
    for i in range(rows):
        execute(f"INSERT INTO t VALUES ({marks(5)})",
                [i, ks[i], rng.randrange(100), round(rng.random() * 1000, 3), f"name-{rng.randrange(10**9):09d}"])
    for i in range(100):
        execute(f"INSERT INTO g VALUES ({marks(3)})", [i, f"group {i}", i % 10])
    execute("COMMIT", [])


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=8)
    ap.add_argument("--engine", choices=["ours", "sqlite3"])
    ap.add_argument("--dir")
    ap.add_argument("--cache-pages", type=int, default=256)
    args = ap.parse_args()
    folder = args.dir or tempfile.mkdtemp(prefix="dz-join-group-")
    os.makedirs(folder, exist_ok=True)
    fresh = not os.path.exists(os.path.join(folder, "ours.db"))
    try:
        ours = dz.connect(os.path.join(folder, "ours.db"), key="bench", create=fresh,
                          options=dz.DatabaseOptions(argon2_profile="iot", cache_size=args.cache_pages))
        lite = sqlite3.connect(os.path.join(folder, "sqlite.db"), isolation_level=None)
        lite.execute("PRAGMA journal_mode=WAL")
        if fresh:
            load(ours.execute, lambda n: ", ".join(f"${i + 1}" for i in range(n)), args.rows)
            load(lite.execute, lambda n: ", ".join("?" * n), args.rows)
        engines = {"ours": lambda p: ours.query(SQL, [p]).rows,
                   "sqlite3": lambda p: lite.execute(SQL.replace("$1", "?"), [p]).fetchall()}
        if args.engine:
            engines = {args.engine: engines[args.engine]}
        else:
            a = sorted((r, n, round(s, 3)) for r, n, s in engines["ours"](250.0))
            b = sorted((r, n, round(s, 3)) for r, n, s in engines["sqlite3"](250.0))
            if a != b:
                print(f"! the engines disagree: ours {a[:2]}..., sqlite3 {b[:2]}...")
        names = list(engines)
        times = {e: [] for e in names}
        rng = random.Random(1)
        for run in range(args.runs):
            params = [rng.random() * 500 for _ in range(args.calls)]
            for e in names[run % len(names):] + names[:run % len(names)]:
                gc.collect()
                gc.disable()
                start = time.perf_counter()
                for p in params:
                    engines[e](p)
                times[e].append((time.perf_counter() - start) / args.calls * 1e6)
                gc.enable()
        median = {e: statistics.median(v) for e, v in times.items()}
        print("median us per statement: " + ", ".join(f"{e} {v:.0f}" for e, v in median.items()))
        if len(median) == 2:
            print(f"sqlite3 / ours = {median['sqlite3'] / median['ours']:.2f}")
    finally:
        if not args.dir:
            shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()

"""Cached statements from Python: `Database.query` through the compiled
forms against Python sqlite3 (`fetchall()`), SQLCipher (PyPI sqlcipher3)
and DuckDB when installed, the same rows in each engine, file-backed, warm.

Cases, µs per call: SELECT a, b FROM t WHERE id = $1 over N rows (random
ids; then one id again and again, our result cache), the keyed join
SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = $1 (o 100k,
c 20k), the join grouped by c.region, and a UNION of two 10k-row lists.
Ratios ours/peer below 1: we are ahead. Then the peak RSS of the process.

    python bench/python/compiled_bench.py [--rows 1000000] [--calls 20000]
"""

import argparse
import csv
import os
import random
import resource
import shutil
import sqlite3
import tempfile
import time

import dadidazod as dz

try:
    import duckdb
except ImportError:  # peers are optional: report what is there
    duckdb = None
try:
    import sqlcipher3
except ImportError:
    sqlcipher3 = None

TABLES = {
    "t": "id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL",
    "o": "id INTEGER PRIMARY KEY, cid INTEGER, amount INTEGER",
    "c": "id INTEGER PRIMARY KEY, name TEXT, region TEXT",
    "l1": "id INTEGER PRIMARY KEY, v INTEGER",
    "l2": "id INTEGER PRIMARY KEY, v INTEGER",
}


def rows_of(name, n, rng):
    if name == "t":
        return [(i, rng.randrange(1000), f"b{i:015d}", rng.randrange(10000) / 7) for i in range(n)]
    if name == "o":
        return [(i, rng.randrange(20000), rng.randrange(500)) for i in range(100000)]
    if name == "c":
        return [(i, f"name{i}", f"region{i % 12}") for i in range(20000)]
    return [(i, rng.randrange(15000)) for i in range(10000)]


def timed(calls, f):
    for i in range(min(calls, 500)):
        f(i)
    t0 = time.perf_counter()
    for i in range(calls):
        f(i)
    return (time.perf_counter() - t0) * 1e6 / calls


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1000000)
    ap.add_argument("--calls", type=int, default=20000)
    args = ap.parse_args()
    rng = random.Random(42)
    data = {name: rows_of(name, args.rows, rng) for name in TABLES}
    tmp = tempfile.mkdtemp(prefix="dz-compiled-py-")

    ours = dz.connect(os.path.join(tmp, "ours.db"), key="bench")
    peers = {"sqlite": sqlite3.connect(os.path.join(tmp, "peer.db"))}
    if sqlcipher3 is not None:
        peers["sqlcipher"] = sqlcipher3.connect(os.path.join(tmp, "cipher.db"))
        peers["sqlcipher"].execute("PRAGMA key='bench'")
    if duckdb is not None:
        peers["duckdb"] = duckdb.connect(os.path.join(tmp, "duck.db"))
    for name, columns in TABLES.items():
        ours.execute(f"CREATE TABLE {name} ({columns})")
        marks = ", ".join(f"${i + 1}" for i in range(columns.count(",") + 1))
        ours.execute("BEGIN")
        for row in data[name]:
            ours.execute(f"INSERT INTO {name} VALUES ({marks})", list(row))
        ours.execute("COMMIT")
        for peer_name, peer in peers.items():
            peer.execute(f"CREATE TABLE {name} ({columns})")
            if peer_name == "duckdb":
                # Row by row DuckDB loads for minutes: a CSV copy instead.
                path = os.path.join(tmp, f"{name}.csv")
                with open(path, "w", newline="") as f:
                    csv.writer(f).writerows(data[name])
                peer.execute(f"COPY {name} FROM '{path}' (HEADER false)")
                continue
            peer.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * (columns.count(',') + 1))})", data[name])
            peer.commit()

    ids = [rng.randrange(args.rows) for _ in range(args.calls)]
    few = max(args.calls // 100, 20)
    cases = [
        ("point query, random ids", "SELECT a, b FROM t WHERE id = {}", lambda i: [ids[i]], args.calls),
        ("point query, the same id", "SELECT a, b FROM t WHERE id = {}", lambda i: [4242], args.calls),
        ("keyed join, random o.id", "SELECT o.id, c.name FROM o JOIN c ON o.cid = c.id WHERE o.id = {}",
         lambda i: [ids[i] % 100000], args.calls),
        ("join grouped by region", "SELECT c.region, count(*), sum(o.amount) FROM o JOIN c ON o.cid = c.id "
         "GROUP BY c.region", lambda i: [], few),
        ("UNION of two 10k-row lists", "SELECT v FROM l1 UNION SELECT v FROM l2", lambda i: [], few),
    ]
    for label, sql, params, calls in cases:
        ours_us = timed(calls, lambda i: ours.query(sql.format("$1"), params(i)).rows)
        line = f"{label:32s} ours {ours_us:9.2f} us"
        for name, peer in peers.items():
            q = sql.format("?")
            us = timed(calls, lambda i: peer.execute(q, params(i)).fetchall())
            line += f"  {name} {us:9.2f} us (ours/{name} {ours_us / us:5.2f})"
        print(line, flush=True)
    shutil.rmtree(tmp, ignore_errors=True)
    print(f"peak RSS {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024:.1f} MiB (every engine in this process)")


if __name__ == "__main__":
    main()

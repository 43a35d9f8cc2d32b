"""The SELECT core against SQLite, DuckDB (threads=1 and its default) and
PostgreSQL 15, the same warm file-backed data in each, every engine in a
process of its own (so each peak RSS is its own).

t: N rows (g N distinct, h 1000 distinct, x INTEGER, s TEXT of 10^5
distinct values); u: N/2 rows overlapping t. Per query the median of 3
warm runs in ms, then ours/peer (below 1: we are ahead). Queries that
return many rows are counted inside the engine (SELECT count(*) FROM (...))
so that the figure is the engine's, not the Python conversion's; the full
ORDER BY returns its rows. SQLite has no INTERSECT ALL / EXCEPT ALL, so
those lines compare with PostgreSQL and DuckDB only.

    bash scripts/bench_deps.sh           # optional peer: duckdb
    bench/json/with_postgres.sh python bench/python/select_bench.py [--rows 1000000]
(without with_postgres.sh the PostgreSQL column is left out).
"""

import argparse
import json
import os
import resource
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time

QUERIES = [
    ("ORDER BY x LIMIT 10", "SELECT * FROM t ORDER BY x LIMIT 10", False),
    ("ORDER BY x LIMIT 100 OFFSET 1000", "SELECT * FROM t ORDER BY x LIMIT 100 OFFSET 1000", False),
    ("full ORDER BY s, x (rows fetched)", "SELECT s, x FROM t ORDER BY s, x", False),
    ("count, sum GROUP BY g (N groups)", "SELECT count(*) FROM (SELECT g, count(*), sum(x) FROM t GROUP BY g) AS q",
     False),
    ("count, sum GROUP BY h", "SELECT h, count(*), sum(x) FROM t GROUP BY h", False),
    ("DISTINCT s", "SELECT count(*) FROM (SELECT DISTINCT s FROM t) AS q", False),
    ("UNION", "SELECT count(*) FROM (SELECT h, s FROM t UNION SELECT h, s FROM u) AS q", False),
    ("INTERSECT ALL", "SELECT count(*) FROM (SELECT h, s FROM t INTERSECT ALL SELECT h, s FROM u) AS q", True),
    ("EXCEPT ALL", "SELECT count(*) FROM (SELECT h, s FROM t EXCEPT ALL SELECT h, s FROM u) AS q", True),
    ("recursive CTE, N rows in 9,999 steps",
     "WITH RECURSIVE r(n, k) AS (SELECT 1, g FROM t WHERE g <= {seed} UNION ALL "
     "SELECT n + 1, k FROM r WHERE n < 10000) SELECT count(*) FROM r", False),
]

ENGINES = ["ours", "sqlite", "duckdb-1", "duckdb", "postgres"]


def t_rows(n):
    for i in range(1, n + 1):
        yield (i, i, i % 1000, (i * 7919) % 1000003, f"s{(i * 31) % 100000}")


def u_rows(n):
    for i in range(1, n // 2 + 1):
        yield (i, 2 * i, i % 1000, (i * 7919 + 13) % 1000003, f"s{(i * 37) % 100000}")


DDL = ["CREATE TABLE t (id INTEGER PRIMARY KEY, g INTEGER, h INTEGER, x INTEGER, s TEXT)",
       "CREATE TABLE u (id INTEGER PRIMARY KEY, g INTEGER, h INTEGER, x INTEGER, s TEXT)"]


def load_ours(path, n):
    import dadidazod as dz
    db = dz.connect(path, key="bench", options=dz.DatabaseOptions(argon2_profile="iot"), create=True)
    for d in DDL:
        db.execute(d)
    for table, rows in (("t", t_rows(n)), ("u", u_rows(n))):
        db.execute("BEGIN")
        for r in rows:
            db.execute(f"INSERT INTO {table} VALUES ($1, $2, $3, $4, $5)", list(r))
        db.execute("COMMIT")
    return lambda q: db.query(q).rows


def load_sqlite(path, n):
    db = sqlite3.connect(path)
    db.execute("PRAGMA journal_mode=WAL")
    db.execute("PRAGMA cache_size=-262144")
    for d in DDL:
        db.execute(d)
    db.executemany("INSERT INTO t VALUES (?, ?, ?, ?, ?)", t_rows(n))
    db.executemany("INSERT INTO u VALUES (?, ?, ?, ?, ?)", u_rows(n))
    db.commit()
    return lambda q: db.execute(q).fetchall()


def load_duckdb(path, n, threads):
    import duckdb
    db = duckdb.connect(path)
    if threads:
        db.execute(f"SET threads = {threads}")
    for d in DDL:
        db.execute(d)
    db.execute(f"INSERT INTO t SELECT i, i, i % 1000, (i * 7919) % 1000003, 's' || ((i * 31) % 100000) "
               f"FROM range(1, {n + 1}) AS r(i)")
    db.execute(f"INSERT INTO u SELECT i, 2 * i, i % 1000, (i * 7919 + 13) % 1000003, 's' || ((i * 37) % 100000) "
               f"FROM range(1, {n // 2 + 1}) AS r(i)")
    return lambda q: db.execute(q).fetchall()


def load_postgres(n):
    import psycopg
    db = psycopg.connect(os.environ["DZ_BENCH_PG"], autocommit=True)
    db.execute("DROP TABLE IF EXISTS t, u")
    for d in DDL:
        db.execute(d.replace("s TEXT", 's TEXT COLLATE "C"'))
    db.execute(f"INSERT INTO t SELECT i, i, i % 1000, (i::bigint * 7919) % 1000003, 's' || ((i * 31) % 100000) "
               f"FROM generate_series(1, {n}) AS i")
    db.execute(f"INSERT INTO u SELECT i, 2 * i, i % 1000, (i::bigint * 7919 + 13) % 1000003, "
               f"'s' || ((i * 37) % 100000) FROM generate_series(1, {n // 2}) AS i")
    db.execute("VACUUM ANALYZE t")
    db.execute("VACUUM ANALYZE u")

    def run(q):
        with db.cursor() as cur:
            cur.execute(q)
            return cur.fetchall()
    return run


def run_engine(engine, n, folder):
    """In the child: loads the data, then times every query; prints JSON."""
    path = os.path.join(folder, engine + ".db")
    if engine == "ours":
        run = load_ours(path, n)
    elif engine == "sqlite":
        run = load_sqlite(path, n)
    elif engine.startswith("duckdb"):
        run = load_duckdb(path, n, 1 if engine == "duckdb-1" else None)
    else:
        run = load_postgres(n)
    out = {}
    seed = max(1, n // 10000)
    for label, sql, all_form in QUERIES:
        if engine == "sqlite" and all_form:
            continue
        sql = sql.format(seed=seed)
        try:
            first = run(sql)  # warm
            times = []
            for _ in range(3):
                start = time.perf_counter()
                run(sql)
                times.append((time.perf_counter() - start) * 1000)
            out[label] = {"ms": statistics.median(times), "rows": len(first),
                          "head": repr(first[:1] if len(first) > 1 else first)[:60]}
        except Exception as e:  # noqa: BLE001 - a refusal is a figure too
            out[label] = {"error": str(e)[:80]}
    out["peak_rss_mib"] = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024
    print(json.dumps(out))


def available(engine):
    if engine.startswith("duckdb"):
        try:
            import duckdb  # noqa: F401
        except ImportError:
            return False
    if engine == "postgres":
        return bool(os.environ.get("DZ_BENCH_PG"))
    return True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--engine", help=argparse.SUPPRESS)
    ap.add_argument("--dir", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.engine:
        run_engine(args.engine, args.rows, args.dir)
        return
    folder = tempfile.mkdtemp(prefix="dz-select-bench-")
    results = {}
    try:
        for engine in ENGINES:
            if not available(engine):
                print(f"{engine}: not available, left out")
                continue
            done = subprocess.run([sys.executable, __file__, "--engine", engine, "--rows", str(args.rows),
                                   "--dir", folder], capture_output=True, text=True)
            if done.returncode != 0:
                print(f"{engine}: failed: {done.stderr.strip()[-300:]}")
                continue
            results[engine] = json.loads(done.stdout.strip().splitlines()[-1])
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    names = [e for e in ENGINES if e in results]
    peers = [e for e in names if e != "ours"]
    print(f"{args.rows} rows in t, {args.rows // 2} in u; median ms of 3 warm runs; ours/peer (below 1: ahead)")
    print(f"{'query':40}" + "".join(f"{e:>11}" for e in names) + "".join(f"{'/' + e:>11}" for e in peers))
    for label, _, _ in QUERIES:
        cells, ratios = [], []
        ours = results.get("ours", {}).get(label, {}).get("ms")
        for e in names:
            r = results[e].get(label)
            cells.append("" if r is None else ("err" if "error" in r else f"{r['ms']:.1f}"))
        for e in peers:
            r = results[e].get(label)
            ratios.append(f"{ours / r['ms']:.2f}" if ours and r and "ms" in r else "")
        print(f"{label:40}" + "".join(f"{c:>11}" for c in cells) + "".join(f"{c:>11}" for c in ratios))
        for e in names:
            r = results[e].get(label)
            if r and "error" in r:
                print(f"    {e}: {r['error']}")
    print("peak RSS MiB  " + "  ".join(f"{e} {results[e]['peak_rss_mib']:.0f}" for e in names))


if __name__ == "__main__":
    main()

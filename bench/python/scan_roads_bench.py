"""Read-side scan roads through Database.query against Python sqlite3, the
same rows in each engine, warm (our page cache holds the tables).

Tables: t of 100,000 rows (id key, grp = 100 groups, val REAL, name TEXT,
k = 50 values, cat TEXT, score INTEGER; index on (k, score)), p of 100,000
rows keyed by (region, id), and w of 50,000 rows x 20 INTEGER/TEXT columns.
Each statement runs alternately in both engines; a one-row UPDATE committed
in both before every run keeps our result cache from answering a repeat
(and makes every run a read after a write, in either engine), and
parameters change from run to run. Per statement: the median time of
each engine, the ratio peer / ours (above 1: we are ahead) and the target.

    python bench/python/scan_roads_bench.py [--rows 100000] [--runs 9]
"""

import argparse
import random
import sqlite3
import statistics
import time

import dadidazod as dz


def statements(n):
    # (label, sql, parameters of run i, target ratio)
    return [
        ("count(*) with a filter, whole table", "SELECT count(*) FROM t WHERE score > $1",
         lambda i: [i * 37_000 % 1_000_000], 1.0),
        ("GROUP BY 100 groups, sum/avg", "SELECT grp, sum(val), avg(val) FROM t GROUP BY grp", lambda i: [], 1.0),
        ("ORDER BY non-key LIMIT 10", "SELECT * FROM t ORDER BY val DESC LIMIT 10", lambda i: [], 1.0),
        ("range of 100 rows", "SELECT * FROM t WHERE id BETWEEN $1 AND $2",
         lambda i: [1000 + i * 4321 % (n - 2000), 1099 + i * 4321 % (n - 2000)], 0.8),
        ("key order LIMIT 5 (id > 0)", "SELECT id FROM t WHERE id > $1 ORDER BY id LIMIT 5", lambda i: [i % 2], 0.8),
        ("key order DESC LIMIT 5", "SELECT id FROM t WHERE id > $1 ORDER BY id DESC LIMIT 5", lambda i: [i % 2], 0.8),
        ("newest row of a key prefix", "SELECT * FROM p WHERE region = $1 ORDER BY id DESC LIMIT 1",
         lambda i: [f"r{i % 10}"], 0.8),
        ("index equality, DESC LIMIT 3", "SELECT * FROM t WHERE k = $1 ORDER BY score DESC LIMIT 3",
         lambda i: [i % 50], 0.8),
        ("count(*) over the last 10 keys", "SELECT count(*) FROM t WHERE id > $1", lambda i: [n - 10 - i % 2], 0.8),
        ("GROUP BY over the last 10 keys", "SELECT grp, count(*) FROM t WHERE id > $1 GROUP BY grp",
         lambda i: [n - 10 - i % 2], 0.8),
        ("SELECT c3, 50k x 20 columns", "SELECT c3 FROM w", lambda i: [], 1.0),
        ("SELECT *, 50k x 20 columns", "SELECT * FROM w", lambda i: [], 1.0),
    ]


def fill(ours, lite, n, rng):
    t_rows = [(i, i % 100, rng.random() * 1000, f"name{rng.randrange(10**6)}", i % 50, f"c{i % 100}",
               rng.randrange(10**6)) for i in range(1, n + 1)]
    p_rows = [(f"r{i % 10}", i, rng.randrange(1000)) for i in range(1, n + 1)]
    w_rows = [tuple([i] + [rng.randrange(10**6) if c % 3 else f"text{rng.randrange(10**6)}" for c in range(19)])
              for i in range(1, n // 2 + 1)]
    w_columns = ", ".join(f"c{c} {'INTEGER' if c % 3 else 'TEXT'}" for c in range(19))
    ddl = ["CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, val REAL, name TEXT, k INTEGER, cat TEXT, "
           "score INTEGER)",
           "CREATE INDEX t_k ON t (k, score)",
           "CREATE TABLE p (region TEXT, id INTEGER, v INTEGER, PRIMARY KEY (region, id))",
           f"CREATE TABLE w (id INTEGER PRIMARY KEY, {w_columns})"]
    for sql in ddl:
        ours.execute(sql)
        lite.execute(sql)
    ours.execute("BEGIN")
    for table, rows in (("t", t_rows), ("p", p_rows), ("w", w_rows)):
        marks = ", ".join(f"${j + 1}" for j in range(len(rows[0])))
        for r in rows:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(r))
        lite.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    ours.execute("COMMIT")
    lite.commit()


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=9)
    args = ap.parse_args()
    rng = random.Random(58)
    ours = dz.connect(None, key="bench", options=dz.DatabaseOptions(argon2_profile="iot", cache_size=40_000))
    lite = sqlite3.connect(":memory:")
    fill(ours, lite, args.rows, rng)
    print(f"{args.rows} rows; median of {args.runs} interleaved runs, ms; ratio = sqlite3 / ours")
    print(f"{'statement':40}{'ours':>10}{'sqlite3':>10}{'ratio':>8}{'target':>8}")
    for label, sql, params, target in statements(args.rows):
        lite_sql = sql.replace("$1", "?").replace("$2", "?")
        ours_times, lite_times = [], []
        for i in range(args.runs + 1):
            ours.execute("UPDATE t SET cat = cat WHERE id = $1", [1 + i])
            lite.execute("UPDATE t SET cat = cat WHERE id = ?", [1 + i])
            lite.commit()
            p = params(i)
            start = time.perf_counter()
            got = ours.query(sql, p).rows
            mid = time.perf_counter()
            want = lite.execute(lite_sql, p).fetchall()
            end = time.perf_counter()
            if i == 0:
                if sorted(map(tuple, got)) != sorted(map(tuple, want)) and "avg" not in sql:
                    print(f"  results differ: {label}")
                continue  # the first run warms both
            ours_times.append(mid - start)
            lite_times.append(end - mid)
        o, s = statistics.median(ours_times) * 1e3, statistics.median(lite_times) * 1e3
        print(f"{label:40}{o:10.3f}{s:10.3f}{s / o:8.2f}{target:8.1f}")
    ours.close()


if __name__ == "__main__":
    main()

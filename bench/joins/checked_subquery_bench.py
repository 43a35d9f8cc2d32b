"""Correlated subqueries tied to the outer row by a key whose WHERE also
holds a condition that could raise an error (arithmetic, a call), against
Python sqlite3 on the same rows, warm.

  t(id INTEGER PRIMARY KEY, v INTEGER, w TEXT)         N rows
  u(id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, s TEXT)  N rows, k = (id * 7919) mod N + 1

No index on u.k unless --index gives both engines one. Each run takes a new constant c, so no
cache answers a repeat; the engines run interleaved, and the best of R
runs per engine is printed with the ratio sqlite3/ours (above 1: we are
ahead) and a warning when the answers differ.

    python bench/joins/checked_subquery_bench.py [--rows 4000] [--repeats 5] [--index]
"""

import argparse
import sqlite3
import time

import dadidazod as dz

QUERIES = [
    ("EXISTS, u.v + c > t.v",
     "SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v + {c} > t.v)"),
    ("EXISTS, lower(u.s) = t.w",
     "SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND lower(u.s) = t.w || '{c}')"),
    ("EXISTS, u.v / 2 > t.v",
     "SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / 2 > t.v - {c})"),
    ("NOT EXISTS, u.v / 2 > t.v",
     "SELECT count(*) FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / 2 > t.v - {c})"),
    ("IN, u.v + c > t.v",
     "SELECT count(*) FROM t WHERE v IN (SELECT u.v - {c} FROM u WHERE u.k = t.id AND u.v + {c} > t.v)"),
]


def fill(ours, lite, n, index):
    ddls = ["CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT)",
            "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, s TEXT)"]
    if index:
        ddls.append("CREATE INDEX u_k ON u (k)")
    for ddl in ddls:
        ours.execute(ddl)
        lite.execute(ddl)
    t = [(i, i % 97, "w" + str(i % 5)) for i in range(1, n + 1)]
    u = [(i, (i * 7919) % n + 1, i % 89, "W" + str(i % 7) + str(i % 3)) for i in range(1, n + 1)]
    ours.execute("BEGIN")
    for r in t:
        ours.execute("INSERT INTO t VALUES ($1, $2, $3)", list(r))
    for r in u:
        ours.execute("INSERT INTO u VALUES ($1, $2, $3, $4)", list(r))
    ours.execute("COMMIT")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?)", t)
    lite.executemany("INSERT INTO u VALUES (?, ?, ?, ?)", u)
    lite.commit()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--rows", type=int, default=4000)
    p.add_argument("--repeats", type=int, default=5)
    p.add_argument("--index", action="store_true")
    a = p.parse_args()
    ours = dz.connect(None, key="bench", options=dz.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(":memory:")
    fill(ours, lite, a.rows, a.index)
    print(f"{a.rows} x {a.rows} rows, best of {a.repeats}, index on u.k: {a.index}")
    print(f"{'query':32} {'ours ms':>10} {'sqlite ms':>10} {'ratio':>8}")
    for name, sql in QUERIES:
        best = {"ours": float("inf"), "sqlite": float("inf")}
        for r in range(a.repeats):
            text = sql.format(c=r)
            start = time.perf_counter()
            got = ours.query(text).rows
            best["ours"] = min(best["ours"], time.perf_counter() - start)
            start = time.perf_counter()
            want = lite.execute(text).fetchall()
            best["sqlite"] = min(best["sqlite"], time.perf_counter() - start)
            if [tuple(x) for x in got] != want:
                print(f"  warning: {name} answers differ: {got} vs {want}")
        print(f"{name:32} {best['ours'] * 1e3:10.2f} {best['sqlite'] * 1e3:10.2f} "
              f"{best['sqlite'] / best['ours']:8.2f}")
    ours.close()


if __name__ == "__main__":
    main()

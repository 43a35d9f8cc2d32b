"""Joins, correlated subqueries and LATERAL against SQLite, DuckDB and
PostgreSQL 15, the same rows in every engine, warm.

Tables of N rows (default 1,000,000), M = N + N/10 so that about 10 % of
the keys find no partner:
  a(id INTEGER PRIMARY KEY, k, s, v)  k = (id * 104729) mod M + 1
  b(id INTEGER PRIMARY KEY, k, s, v)  k = (id * 7919) mod M + 1
  c(id INTEGER PRIMARY KEY, k, s, v)  k = (id * 15485863) mod M + 1
  o(id INTEGER PRIMARY KEY, k, s, v)  N/10 rows, k as in b
with s = 'k' || k and v = (id * 31) mod 1000. SQLite and PostgreSQL get
indexes on the join keys (b.k, b.s, c.k); we get the same on b.k (the key
cache of subqueries over another table reads it). DuckDB runs with its
defaults and threads=1; PostgreSQL with parallel query and JIT off (see
bench/json/with_postgres.sh).

Per query: the best of R wall-clock times per engine (default 3), the
ratio ours/peer (below 1: we are ahead), and a warning when an engine's
answer differs from ours. Then the peak RSS of this process (our engine,
SQLite and DuckDB share it; PostgreSQL runs in its own).

    pip install duckdb 'psycopg[binary]'   # optional peers
    bench/joins/run_joins_bench.sh [--rows 1000000] [--repeats 3]
"""

import argparse
import os
import resource
import sqlite3
import time

import dadidazod as dz

try:
    import duckdb
except ImportError:  # peers are optional: report what is there
    duckdb = None
try:
    import psycopg
except ImportError:
    psycopg = None

MULTIPLIERS = {"a": 104729, "b": 7919, "c": 15485863, "o": 7919}

JOINS = [
    ("INNER on the primary key (merge)", "SELECT count(*), sum(b.v) FROM a JOIN b ON a.id = b.k"),
    ("INNER on a non-key INTEGER (hash)", "SELECT count(*), sum(b.v) FROM a JOIN b ON a.k = b.k"),
    ("INNER on TEXT", "SELECT count(*), sum(b.v) FROM a JOIN b ON a.s = b.s"),
    ("LEFT, 10 % unmatched", "SELECT count(*), sum(b.v) FROM a LEFT JOIN b ON a.k = b.k"),
    ("FULL, 10 % unmatched each side", "SELECT count(*), sum(b.v) FROM a FULL JOIN b ON a.k = b.k"),
    ("3-way", "SELECT count(*), sum(b.v) FROM a JOIN b ON a.id = b.k JOIN c ON c.id = b.id"),
]

SUBQUERIES = [
    ("self EXISTS", "SELECT count(*) FROM b WHERE EXISTS (SELECT 1 FROM b AS x WHERE x.k = b.id)"),
    ("self NOT EXISTS", "SELECT count(*) FROM b WHERE NOT EXISTS (SELECT 1 FROM b AS x WHERE x.k = b.id)"),
    ("self IN", "SELECT count(*) FROM b WHERE v IN (SELECT x.v FROM b AS x WHERE x.k = b.id)"),
    ("self NOT IN", "SELECT count(*) FROM b WHERE v NOT IN (SELECT x.v FROM b AS x WHERE x.k = b.id)"),
    ("self scalar COUNT(*)",
     "SELECT sum(n) FROM (SELECT (SELECT count(*) FROM b AS x WHERE x.k = b.id) AS n FROM b) AS w"),
    ("other EXISTS", "SELECT count(*) FROM o WHERE EXISTS (SELECT 1 FROM b WHERE b.k = o.id)"),
    ("other NOT EXISTS", "SELECT count(*) FROM o WHERE NOT EXISTS (SELECT 1 FROM b WHERE b.k = o.id)"),
    ("other IN", "SELECT count(*) FROM o WHERE v IN (SELECT b.v FROM b WHERE b.k = o.id)"),
    ("other NOT IN", "SELECT count(*) FROM o WHERE v NOT IN (SELECT b.v FROM b WHERE b.k = o.id)"),
    ("other scalar COUNT(*)",
     "SELECT sum(n) FROM (SELECT (SELECT count(*) FROM b WHERE b.k = o.id) AS n FROM o) AS w"),
]

LATERAL = [
    ("LATERAL top-3 per key",
     "SELECT count(*), sum(x.v) FROM o, LATERAL (SELECT b.v FROM b WHERE b.k = o.k ORDER BY b.v DESC LIMIT 3) AS x"),
]


def table_rows(name, n, m):
    mul = MULTIPLIERS[name]
    for i in range(1, n + 1):
        k = (i * mul) % m + 1
        yield (i, k, "k%d" % k, (i * 31) % 1000)


def generated_sql(name, n, m, series):
    """INSERT ... SELECT computing the same rows inside DuckDB or PostgreSQL."""
    mul = MULTIPLIERS[name]
    k = "((i * %d) %% %d + 1)" % (mul, m)
    return "INSERT INTO %s SELECT i, %s, 'k' || %s, (i * 31) %% 1000 FROM %s" % (name, k, k, series % n)


def best_of(run, sql, repeats):
    best = None
    result = None
    for _ in range(repeats):
        start = time.perf_counter()
        result = run(sql)
        elapsed = time.perf_counter() - start
        best = elapsed if best is None else min(best, elapsed)
    return best, result


def normalise(rows):
    return [tuple(int(v) if v is not None else None for v in r) for r in rows]


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=1_000_000)
    ap.add_argument("--repeats", type=int, default=3)
    args = ap.parse_args()
    n = args.rows
    m = n + n // 10
    sizes = {"a": n, "b": n, "c": n, "o": n // 10}
    ddl = "CREATE TABLE %s (id INTEGER PRIMARY KEY, k INTEGER, s TEXT, v INTEGER)"

    ours = dz.connect(None, key="bench", options=dz.DatabaseOptions(argon2_profile="iot"))
    for t, size in sizes.items():
        ours.execute(ddl % t)
        ours.execute("BEGIN")
        for r in table_rows(t, size, m):
            ours.execute("INSERT INTO %s VALUES ($1, $2, $3, $4)" % t, list(r))
        ours.execute("COMMIT")
    ours.execute("CREATE INDEX b_k ON b (k)")

    lite = sqlite3.connect(":memory:")
    for t, size in sizes.items():
        lite.execute(ddl % t)
        lite.executemany("INSERT INTO %s VALUES (?, ?, ?, ?)" % t, table_rows(t, size, m))
    for index in ("CREATE INDEX b_k ON b (k)", "CREATE INDEX b_s ON b (s)", "CREATE INDEX c_k ON c (k)"):
        lite.execute(index)
    lite.commit()
    lite.execute("ANALYZE")

    duck = None
    if duckdb is not None:
        duck = duckdb.connect(":memory:")
        duck.execute("SET threads = 1")
        for t, size in sizes.items():
            duck.execute(ddl.replace("INTEGER PRIMARY KEY", "BIGINT PRIMARY KEY").replace("INTEGER", "BIGINT") % t)
            duck.execute(generated_sql(t, size, m, "range(1, %d + 1) AS r(i)"))

    pg = None
    if psycopg is not None and os.environ.get("DZ_BENCH_PG"):
        pg = psycopg.connect(os.environ["DZ_BENCH_PG"], autocommit=True)
        for t, size in sizes.items():
            pg.execute(ddl.replace("INTEGER", "BIGINT") % t)
            pg.execute(generated_sql(t, size, m, "generate_series(1::bigint, %d) AS i"))
        for index in ("CREATE INDEX b_k ON b (k)", "CREATE INDEX b_s ON b (s)", "CREATE INDEX c_k ON c (k)"):
            pg.execute(index)
        pg.execute("VACUUM ANALYZE")

    engines = [("ours", lambda q: normalise(ours.query(q).rows)),
               ("SQLite", lambda q: normalise(lite.execute(q).fetchall()))]
    if duck is not None:
        engines.append(("DuckDB", lambda q: normalise(duck.execute(q).fetchall())))
    if pg is not None:
        engines.append(("PostgreSQL", lambda q: normalise(pg.execute(q).fetchall())))

    print("rows %d per table (o: %d), best of %d" % (n, n // 10, args.repeats))
    header = "%-36s" % "query" + "".join("%12s" % name for name, _ in engines) + "   ratios ours/peer"
    for title, queries, skip in (("joins", JOINS, ()), ("correlated subqueries", SUBQUERIES, ()),
                                 ("LATERAL", LATERAL, ("SQLite",))):
        print("\n" + title)
        print(header)
        for label, sql in queries:
            times = {}
            answers = {}
            for name, run in engines:
                if name in skip:
                    continue
                times[name], answers[name] = best_of(run, sql, args.repeats)
            cells = "".join("%11.3fs" % times[name] if name in times else "%12s" % "-" for name, _ in engines)
            ratios = "  ".join("%s %.2f" % (name, times["ours"] / times[name])
                               for name, _ in engines if name != "ours" and name in times)
            print("%-36s%s   %s" % (label, cells, ratios))
            for name, answer in answers.items():
                if answer != answers["ours"]:
                    print("    ! %s answered %r, ours %r" % (name, answer, answers["ours"]))
    print("\npeak RSS of this process: %.0f MiB" % (resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024))


if __name__ == "__main__":
    main()

"""Statements a user writes one step beyond the key reads: subqueries, a
view, a derived table (one that groups), a CTE, an aggregate over a join, a LEFT JOIN with an
expression bound, min/max and index-only reads, ORs of key and index ranges. Ours through
`Database.query` against Python sqlite3 and SQLCipher (PyPI sqlcipher3,
optional) in this one process, file-backed, WAL, default page caches, the
same seeded rows:

    t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)          ROWS rows, 97 values of a, an index on a
    e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))   ROWS rows
    u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)    ROWS rows, an index on t_id
    CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id

Every call takes new parameters; the engines run interleaved (the order
rotates per run), and the median ms per statement over RUNS runs is printed
with peer / ours (above 1: we are faster) beside the target 0.8. The first
call of each row compares the engines' rows (unordered) and flags a
difference. The process's address space is limited to --mem-gib.

    bash scripts/bench_deps.sh       # sqlcipher3
    python bench/sql_planned/planned_form_bench.py [--rows 100000] [--runs 5] [--calls 20] [--only TEXT]
"""

import argparse
import os
import random
import resource
import sqlite3
import statistics
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "joins"))
from key_join_bench import numbered  # noqa: E402

import dadidazod as dz  # noqa: E402

try:
    import sqlcipher3
except ImportError:  # the peer is optional: report what is there
    sqlcipher3 = None

KEY = "bench passphrase"
TARGET = 0.8
DDL = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
       "CREATE INDEX t_a ON t (a)",
       "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
       "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
       "CREATE INDEX u_t ON u (t_id)",
       "CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id"]


def key_range(width):
    return lambda rng, rows: (lambda a: [a, a + width - 1])(rng.randrange(rows - width))


def one_key(rng, rows):
    return [rng.randrange(rows)]


# (label, statement, parameters of one call)
CASES = [
    ("scalar count(*) subquery, 10 outer keys",
     "SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2", key_range(10)),
    ("EXISTS over u.t_id (index), 100 outer keys",
     "SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", key_range(100)),
    ("NOT EXISTS over e (key prefix), 100 outer keys",
     "SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)", key_range(100)),
    ("id IN (SELECT dst FROM e WHERE src = $1)",
     "SELECT c FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1)", one_key),
    ("view: v WHERE id = $1",
     "SELECT * FROM v WHERE id = $1", one_key),
    ("view: v WHERE id BETWEEN $1 AND $2",
     "SELECT * FROM v WHERE id BETWEEN $1 AND $2", key_range(10)),
    ("derived table: (SELECT id, c FROM t) s WHERE s.id = $1",
     "SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = $1", one_key),
    ("grouped derived table: GROUP BY a, outer s.a = $1",
     "SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s WHERE s.a = $1",
     lambda rng, rows: [rng.randrange(97)]),
    ("CTE joined by key",
     "WITH x AS (SELECT dst FROM e WHERE src = $1) SELECT t.c FROM t JOIN x ON t.id = x.dst", one_key),
    ("count(*) over t JOIN e, key range",
     "SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", key_range(10)),
    ("LEFT JOIN, bound $1 + 9",
     "SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", one_key),
    ("JOIN on a computed key u.id = t.id + 1, key range",
     "SELECT t.c, u.v FROM t JOIN u ON u.id = t.id + 1 WHERE t.id BETWEEN $1 AND $2", key_range(10)),
    ("LEFT JOIN, WHERE u.id = $1 on the NULL-extended side",
     "SELECT t.c, u.v FROM t LEFT JOIN u ON u.t_id = t.id WHERE u.id = $1", one_key),
    ("max(id) WHERE a = $1",
     "SELECT max(id) FROM t WHERE a = $1", lambda rng, rows: [rng.randrange(97)]),
    ("index-only: id WHERE a = $1 AND id < 2000",
     "SELECT id FROM t WHERE a = $1 AND id < 2000", lambda rng, rows: [rng.randrange(97)]),
    ("a IN ($1, $1 + 1, $1 + 2) AND id < 2000",
     "SELECT id, c FROM t WHERE a IN ($1, $1 + 1, $1 + 2) AND id < 2000", lambda rng, rows: [rng.randrange(95)]),
    ("t, u WHERE u.t_id = t.id AND t.a = $1 AND t.id < $2",
     "SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 AND t.id < $2",
     lambda rng, rows: [rng.randrange(97), rng.randrange(rows // 2, rows)]),
    ("e WHERE src BETWEEN $1 AND $2 (composite key range)",
     "SELECT * FROM e WHERE src BETWEEN $1 AND $2", key_range(100)),
    ("count(*) FROM e WHERE src BETWEEN $1 AND $2, 1000 sources",
     "SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", key_range(1000)),
    ("e WHERE src BETWEEN ... ORDER BY src, dst LIMIT 3",
     "SELECT * FROM e WHERE src BETWEEN $1 AND $2 ORDER BY src, dst LIMIT 3", key_range(1000)),
    ("OR of two key ranges, 10 rows each",
     "SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 9 OR id BETWEEN $2 AND $2 + 9",
     lambda rng, rows: [rng.randrange(rows - 10), rng.randrange(rows - 10)]),
    ("OR of the key's ends: id < $1 OR id > $2",
     "SELECT id, c FROM t WHERE id < $1 OR id > $2",
     lambda rng, rows: [rng.randrange(1, 10), rows - rng.randrange(2, 10)]),
    ("OR of a key range and an index value under a key bound",
     "SELECT id, c FROM t WHERE id BETWEEN $1 AND $1 + 9 OR (a = $2 AND id < 5000)",
     lambda rng, rows: [rng.randrange(rows - 10), rng.randrange(97)]),
    ("e: OR of a source range and a key prefix range",
     "SELECT * FROM e WHERE src BETWEEN $1 AND $1 + 4 OR (src = $2 AND dst < $3)",
     lambda rng, rows: [rng.randrange(rows - 5), rng.randrange(rows), rng.randrange(rows)]),
    ("t ORDER BY a DESC, id DESC LIMIT 3 OFFSET $1 (index walked backward)",
     "SELECT * FROM t ORDER BY a DESC, id DESC LIMIT 3 OFFSET $1", lambda rng, rows: [rng.randrange(50)]),
    ("t WHERE a < $1 ORDER BY a DESC, id LIMIT 3 (ties read forward)",
     "SELECT * FROM t WHERE a < $1 ORDER BY a DESC, id LIMIT 3", lambda rng, rows: [rng.randrange(1, 97)]),
    ("t WHERE c LIKE $1 ORDER BY a LIMIT 3 (index walk, filtered)",
     "SELECT * FROM t WHERE c LIKE $1 ORDER BY a LIMIT 3", lambda rng, rows: [f"name-{rng.randrange(10)}%"]),
    ("t WHERE c > $1 ORDER BY id DESC LIMIT 3",
     "SELECT * FROM t WHERE c > $1 ORDER BY id DESC LIMIT 3", lambda rng, rows: [f"name-{rng.randrange(10)}"]),
    ("control: 100 rows by key range",
     "SELECT * FROM t WHERE id BETWEEN $1 AND $2", key_range(100)),
    ("uncorrelated EXISTS (u.v = $1) AND id < 5",
     "SELECT id, c FROM t WHERE id < 5 AND EXISTS (SELECT 1 FROM u WHERE v = $1)",
     lambda rng, rows: [rng.randrange(1000)]),
    ("uncorrelated NOT EXISTS (u.v = $1) AND id < 5",
     "SELECT id, c FROM t WHERE id < 5 AND NOT EXISTS (SELECT 1 FROM u WHERE v = $1)",
     lambda rng, rows: [rng.randrange(1000)]),
    ("id = (SELECT max(id) FROM u WHERE t_id = $1)",
     "SELECT c FROM t WHERE id = (SELECT max(id) FROM u WHERE t_id = $1)", one_key),
]


class Engine:
    def __init__(self, name, conn, ours):
        self.name, self.conn, self.ours = name, conn, ours

    def query(self, sql, params):
        if self.ours:
            return self.conn.query(sql, params).rows
        return self.conn.execute(numbered(sql), params).fetchall()


def load(folder, rows):
    rng = random.Random(95)
    t = [(i, rng.randrange(97), f"name-{rng.randrange(10**9):09d}") for i in range(rows)]
    edges = set()
    while len(edges) < rows:
        edges.add((rng.randrange(rows), rng.randrange(rows), rng.choice(("knows", "cites", "likes"))))
    e = sorted(edges, key=lambda _: rng.random())
    u = [(i, rng.randrange(rows), rng.randrange(1000)) for i in range(rows)]
    ours = dz.connect(os.path.join(folder, "ours.db"), key=KEY, create=True,
                      options=dz.DatabaseOptions(argon2_profile="iot"))
    engines = [Engine("ours", ours, True)]
    peers = [("sqlite3", sqlite3, None)] + ([("sqlcipher", sqlcipher3, KEY)] if sqlcipher3 else [])
    for name, module, key in peers:
        conn = module.connect(os.path.join(folder, f"{name}.db"), isolation_level=None)
        if key:
            conn.execute(f"PRAGMA key = '{key}'")
        conn.execute("PRAGMA journal_mode=WAL")
        engines.append(Engine(name, conn, False))
    for eng in engines:
        for sql in DDL:
            eng.conn.execute(sql)
    for table, data in (("t", t), ("e", e), ("u", u)):
        marks = ", ".join(f"${i + 1}" for i in range(len(data[0])))
        ours.execute("BEGIN")
        for row in data:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
        ours.execute("COMMIT")
        for eng in engines[1:]:
            eng.conn.execute("BEGIN")
            eng.conn.executemany(f"INSERT INTO {table} VALUES ({numbered(marks)})", data)
            eng.conn.execute("COMMIT")
    for eng in engines[1:]:
        eng.conn.execute("ANALYZE")
    return engines


def comparable(rows):
    return sorted((tuple(r) for r in rows), key=repr)


def run_case(engines, label, sql, make, args):
    rng = random.Random(hash(label) & 0xFFFF)
    probe = make(rng, args.rows)
    answers = {}
    for eng in engines:
        try:
            answers[eng.name] = comparable(eng.query(sql, probe))
        except Exception as err:  # reported as the row's outcome
            answers[eng.name] = f"{type(err).__name__}: {err}"
    differ = len({repr(a) for a in answers.values()}) > 1
    times = {eng.name: [] for eng in engines}
    for run in range(args.runs):
        calls = [make(rng, args.rows) for _ in range(args.calls)]
        order = engines[run % len(engines):] + engines[:run % len(engines)]
        for eng in order:
            start = time.perf_counter()
            for params in calls:
                try:
                    eng.query(sql, params)
                except Exception:  # a failing engine is timed as it fails
                    pass
            times[eng.name].append((time.perf_counter() - start) * 1e3 / args.calls)
    return {name: statistics.median(ts) for name, ts in times.items()}, differ, answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--only", default="")
    ap.add_argument("--mem-gib", type=float, default=8)
    args = ap.parse_args()
    limit = int(args.mem_gib * 1024**3)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with tempfile.TemporaryDirectory() as folder:
        engines = load(folder, args.rows)
        peers = [e.name for e in engines[1:]]
        head = f"{'statement':58} {'ours ms':>9}" + "".join(f" {p + ' ms':>12} {p + '/ours':>13}" for p in peers)
        print(head)
        for label, sql, make in CASES:
            if args.only and args.only not in label:
                continue
            medians, differ, answers = run_case(engines, label, sql, make, args)
            line = f"{label:58} {medians['ours']:9.3f}"
            for p in peers:
                ratio = medians[p] / medians["ours"] if medians["ours"] else float("inf")
                mark = "" if ratio >= TARGET else " <"
                line += f" {medians[p]:12.3f} {ratio:11.3f}{mark:2}"
            print(line + ("  ROWS DIFFER" if differ else ""), flush=True)
            if differ:
                for name, a in answers.items():
                    print(f"    {name}: {str(a)[:200]}")
    print(f"target: peer/ours >= {TARGET} ('<' marks a miss)")


if __name__ == "__main__":
    sys.exit(main())

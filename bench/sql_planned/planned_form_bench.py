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
    w (id INTEGER PRIMARY KEY, b INTEGER, s TEXT, x INTEGER, name TEXT)   ROWS rows, indexes on x and name
    w2 (id INTEGER, b INTEGER, s TEXT, x INTEGER, name TEXT)               INSERT ... SELECT writes here
    CREATE VIEW vw AS SELECT w.id, w.b, u.v FROM w JOIN u ON u.t_id = w.id
    j (id INTEGER PRIMARY KEY, doc JSONB)   ROWS rows, a GIN index on doc (sqlite3: TEXT and an
                                            index on json_extract(doc, '$.k'), the same rows)
    t1 .. t5 (id INTEGER PRIMARY KEY, aN INTEGER)   100 rows each, two rows per value of aN

Every call takes new parameters; the engines run interleaved (the order
rotates per run), and the median ms per statement over RUNS runs is printed
with peer / ours (above 1: we are faster) beside the row's target (0.8, or
0.5 for the statements that fell off a cliff and the multi-row writes and
sorts). A row whose first call takes longer than a second runs fewer calls.
The first call of each row compares the engines' rows (unordered) and flags
a difference. The process's address space is limited to --mem-gib.

    bash scripts/bench_deps.sh       # sqlcipher3
    python bench/sql_planned/planned_form_bench.py [--rows 100000] [--runs 5] [--calls 20] [--only TEXT] [--sync full|normal|off]
"""

import argparse
import json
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
# Our sync modes and the peers' synchronous settings that promise the same durability.
PEER_SYNC = {"full": "FULL", "normal": "NORMAL", "off": "OFF"}
TARGET = 0.8
DDL = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
       "CREATE INDEX t_a ON t (a)",
       "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
       "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
       "CREATE INDEX u_t ON u (t_id)",
       "CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id",
       "CREATE TABLE w (id INTEGER PRIMARY KEY, b INTEGER, s TEXT, x INTEGER, name TEXT)",
       "CREATE INDEX w_x ON w (x)",
       "CREATE INDEX w_name ON w (name)",
       "CREATE TABLE w2 (id INTEGER, b INTEGER, s TEXT, x INTEGER, name TEXT)",
       "CREATE VIEW vw AS SELECT w.id, w.b, u.v FROM w JOIN u ON u.t_id = w.id"]
DDL += [f"CREATE TABLE t{k} (id INTEGER PRIMARY KEY, a{k} INTEGER)" for k in range(1, 6)]
OUR_DDL = ["CREATE TABLE j (id INTEGER PRIMARY KEY, doc JSONB)",
           "CREATE INDEX j_doc ON j USING GIN (doc)"]
PEER_DDL = ["CREATE TABLE j (id INTEGER PRIMARY KEY, doc TEXT)",
            "CREATE INDEX j_k ON j (json_extract(doc, '$.k'))"]
KINDS = 1000  # a containment of one key finds ROWS / KINDS rows


def key_range(width):
    return lambda rng, rows: (lambda a: [a, a + width - 1])(rng.randrange(rows - width))


def one_key(rng, rows):
    return [rng.randrange(rows)]


class Case:
    """One row: `make(rng, rows)` gives one call's parameters; a peer runs
    `peer_sql` (else the same statement) with `peer_params(ours)` (else the
    same parameters)."""

    def __init__(self, label, sql, make, target=TARGET, peer_sql=None, peer_params=None):
        self.label, self.sql, self.make, self.target = label, sql, make, target
        self.peer_sql = peer_sql or sql
        self.peer_params = peer_params or (lambda params: params)


def containment(rng, rows):
    return [json.dumps({"k": rng.randrange(KINDS)})]


def contained_key(params):
    return [json.loads(params[0])["k"]]


def prefix(rng, rows):
    return ["".join(rng.choice("abcdefghij") for _ in range(2)) + "%"]


WALK = ("WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT e.dst, walk.depth + 1 FROM {} "
        "WHERE walk.depth < 5) SELECT count(*) FROM walk")
DERIVED = "(SELECT dst AS node FROM e WHERE src = $1 ORDER BY dst LIMIT 2) s"
FIVE_WHERE = " AND ".join(f"a{k} = $1" for k in range(1, 6))
INNER_LOOKUP = ("SELECT id FROM t WHERE id BETWEEN $1 AND $1 + 99 AND {} "
                "(SELECT 1 FROM u WHERE u.t_id = t.id AND {})")
CLIFF, WRITE, CALL = 0.5, 0.5, 0.8

# The statements that fell off a cliff, each join in both spellings.
CLIFFS = [
    Case("recursive walk, FROM e, walk WHERE e.src = walk.node",
         WALK.format("e, walk").replace("WHERE walk.depth", "WHERE e.src = walk.node AND walk.depth"), one_key, CLIFF),
    Case("recursive walk, walk JOIN e ON", WALK.format("walk JOIN e ON e.src = walk.node"), one_key, CLIFF),
    Case("recursive walk, e JOIN walk ON", WALK.format("e JOIN walk ON e.src = walk.node"), one_key, CLIFF),
    Case("e JOIN (derived, ORDER BY LIMIT 2) s ON e.src = s.node",
         f"SELECT e.dst FROM e JOIN {DERIVED} ON e.src = s.node", one_key, CLIFF),
    Case("(derived, ORDER BY LIMIT 2) s JOIN e ON e.src = s.node",
         f"SELECT e.dst FROM {DERIVED} JOIN e ON e.src = s.node", one_key, CLIFF),
    Case("five 100-row tables, comma join, aK = $1 each",
         f"SELECT a1 FROM t1, t2, t3, t4, t5 WHERE {FIVE_WHERE}", lambda rng, rows: [rng.randrange(50)], CLIFF),
    Case("five 100-row tables, JOIN ... ON aK = $1",
         "SELECT a1 FROM t1 " + " ".join(f"JOIN t{k} ON a{k} = $1" for k in range(2, 6)) + " WHERE a1 = $1",
         lambda rng, rows: [rng.randrange(50)], CLIFF),
    Case("count(*) FROM j WHERE doc @> $1 (GIN)", "SELECT count(*) FROM j WHERE doc @> $1::JSONB", containment, CLIFF,
         "SELECT count(*) FROM j WHERE json_extract(doc, '$.k') = $1", contained_key),
    Case("NOT EXISTS, inner u.id BETWEEN $1 AND $1 + 999",
         INNER_LOOKUP.format("NOT EXISTS", "u.id BETWEEN $1 AND $1 + 999"), one_key, CLIFF),
    Case("EXISTS, inner u.id BETWEEN $1 AND $1 + 999",
         INNER_LOOKUP.format("EXISTS", "u.id BETWEEN $1 AND $1 + 999"), one_key, CLIFF),
    Case("EXISTS, inner u.v BETWEEN $1 AND $1 + 99 (plain column)",
         INNER_LOOKUP.format("EXISTS", "u.v BETWEEN $2 AND $2 + 99"),
         lambda rng, rows: [rng.randrange(rows - 100), rng.randrange(900)], CLIFF),
    Case("EXISTS, inner u.id <= $1 + 999", INNER_LOOKUP.format("EXISTS", "u.id <= $1 + 999"), one_key, CLIFF),
    Case("max(id) WHERE $1 > 0", "SELECT max(id) FROM t WHERE $1 > 0", lambda rng, rows: [rng.randrange(1, 100)],
         CLIFF),
]

# The cost per row of multi-row writes and of sorts under LIMIT.
PER_ROW = [
    Case("UPDATE w SET b = b + 1, 100-key range", "UPDATE w SET b = b + 1 WHERE id BETWEEN $1 AND $1 + 99",
         one_key, WRITE),
    Case("UPDATE w SET s = $2 (TEXT), 100-key range", "UPDATE w SET s = $2 WHERE id BETWEEN $1 AND $1 + 99",
         lambda rng, rows: [rng.randrange(rows - 100), f"s-{rng.randrange(10**6)}"], WRITE),
    Case("UPDATE w SET x = x + 1 (indexed), 100-key range", "UPDATE w SET x = x + 1 WHERE id BETWEEN $1 AND $1 + 99",
         one_key, WRITE),
    Case("INSERT INTO w2 SELECT ... 1,000 rows",
         "INSERT INTO w2 SELECT id, b, s, x, name FROM w WHERE id BETWEEN $1 AND $1 + 999",
         lambda rng, rows: [rng.randrange(rows - 1000)], WRITE),
    Case("w, 1,000-key range ORDER BY b LIMIT 10",
         "SELECT * FROM w WHERE id BETWEEN $1 AND $1 + 999 ORDER BY b, id LIMIT 10",
         lambda rng, rows: [rng.randrange(rows - 1000)], WRITE),
    Case("w, 1,000-key range ORDER BY b LIMIT 1",
         "SELECT * FROM w WHERE id BETWEEN $1 AND $1 + 999 ORDER BY b, id LIMIT 1",
         lambda rng, rows: [rng.randrange(rows - 1000)], WRITE),
    Case("count(DISTINCT a), 1,000-key range", "SELECT count(DISTINCT a) FROM t WHERE id BETWEEN $1 AND $1 + 999",
         lambda rng, rows: [rng.randrange(rows - 1000)], WRITE),
    Case("GROUP BY a, 1,000-key range", "SELECT a, count(*) FROM t WHERE id BETWEEN $1 AND $1 + 999 GROUP BY a",
         lambda rng, rows: [rng.randrange(rows - 1000)], WRITE),
    Case("name LIKE 'ab%' over an indexed TEXT column", "SELECT id, name FROM w WHERE name LIKE $1", prefix, WRITE),
]

# The cost per call of small keyed statements, written on other tables.
PER_CALL = [
    Case("correlated max() per row, 20 keys",
         "SELECT w.id, (SELECT max(u.v) FROM u WHERE u.t_id = w.id) FROM w WHERE w.id BETWEEN $1 AND $1 + 19",
         one_key, CALL),
    Case("sum over w JOIN u, 100-key range",
         "SELECT sum(u.v) FROM w JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 99", one_key, CALL),
    Case("count(*) on an index with a key bound", "SELECT count(*) FROM w WHERE x = $1 AND id < $2",
         lambda rng, rows: [rng.randrange(97), rng.randrange(rows // 2, rows)], CALL),
    Case("CTE read once, joined by key",
         "WITH s AS (SELECT id, b FROM w WHERE id BETWEEN $1 AND $1 + 9) SELECT u.v, s.b FROM u JOIN s ON u.t_id = s.id",
         one_key, CALL),
    Case("derived table holding a join, by key",
         "SELECT * FROM (SELECT w.id, u.v FROM w JOIN u ON u.t_id = w.id) d WHERE d.id = $1", one_key, CALL),
    Case("LEFT JOIN over $1 + 19",
         "SELECT w.id, u.v FROM w LEFT JOIN u ON u.t_id = w.id WHERE w.id BETWEEN $1 AND $1 + 19", one_key, CALL),
    Case("view vw by key", "SELECT * FROM vw WHERE id = $1", one_key, CALL),
    Case("min(id) after an index equality", "SELECT min(id) FROM w WHERE x = $1",
         lambda rng, rows: [rng.randrange(97)], CALL),
    Case("point join t JOIN e ON t.id = e.src WHERE e.src = $1",
         "SELECT t.c, e.dst FROM t JOIN e ON t.id = e.src WHERE e.src = $1", one_key, CALL),
    Case("point join, comma form", "SELECT t.c, e.dst FROM t, e WHERE t.id = e.src AND e.src = $1", one_key, CALL),
    Case("point join, three tables",
         "SELECT t.c, e.dst, u.v FROM t JOIN e ON t.id = e.src JOIN u ON u.id = e.dst WHERE e.src = $1", one_key, CALL),
    Case("control: point read of w by key", "SELECT * FROM w WHERE id = $1", one_key, CALL),
    Case("control: 100 rows of w by key range", "SELECT * FROM w WHERE id BETWEEN $1 AND $1 + 99", one_key, CALL),
]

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
CASES = [Case(*c) for c in CASES] + CLIFFS + PER_ROW + PER_CALL


class Engine:
    def __init__(self, name, conn, ours):
        self.name, self.conn, self.ours = name, conn, ours

    def query(self, sql, params):
        if self.ours:
            if sql.startswith(("UPDATE", "INSERT")):
                self.conn.execute(sql, params)
                return []
            return self.conn.query(sql, params).rows
        return self.conn.execute(numbered(sql), params).fetchall()

    def run(self, case, params):
        if self.ours:
            return self.query(case.sql, params)
        return self.query(case.peer_sql, case.peer_params(params))


def load(folder, rows, sync):
    rng = random.Random(95)
    t = [(i, rng.randrange(97), f"name-{rng.randrange(10**9):09d}") for i in range(rows)]
    edges = set()
    while len(edges) < rows:
        edges.add((rng.randrange(rows), rng.randrange(rows), rng.choice(("knows", "cites", "likes"))))
    e = sorted(edges, key=lambda _: rng.random())
    u = [(i, rng.randrange(rows), rng.randrange(1000)) for i in range(rows)]
    letters = "abcdefghij"
    w = [(i, rng.randrange(10**6), f"s-{rng.randrange(10**6)}", rng.randrange(97),
          "".join(rng.choice(letters) for _ in range(8))) for i in range(rows)]
    j = [(i, json.dumps({"k": rng.randrange(KINDS), "n": i})) for i in range(rows)]
    small = {f"t{k}": [(i, i % 50) for i in range(100)] for k in range(1, 6)}
    ours = dz.connect(os.path.join(folder, "ours.db"), key=KEY, create=True,
                      options=dz.DatabaseOptions(argon2_profile="iot", sync_mode=sync))
    engines = [Engine("ours", ours, True)]
    peers = [("sqlite3", sqlite3, None)] + ([("sqlcipher", sqlcipher3, KEY)] if sqlcipher3 else [])
    for name, module, key in peers:
        conn = module.connect(os.path.join(folder, f"{name}.db"), isolation_level=None)
        if key:
            conn.execute(f"PRAGMA key = '{key}'")
        conn.execute("PRAGMA journal_mode=WAL")
        conn.execute(f"PRAGMA synchronous={PEER_SYNC[sync]}")
        engines.append(Engine(name, conn, False))
    for eng in engines:
        for sql in DDL + (OUR_DDL if eng.ours else PEER_DDL):
            eng.conn.execute(sql)
    for table, data in (("t", t), ("e", e), ("u", u), ("w", w), ("j", j), *small.items()):
        marks = ", ".join(f"${i + 1}" for i in range(len(data[0])))
        ours_marks = "$1, $2::JSONB" if table == "j" else marks
        ours.execute("BEGIN")
        for row in data:
            ours.execute(f"INSERT INTO {table} VALUES ({ours_marks})", list(row))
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


def run_case(engines, case, args):
    rng = random.Random(sum(map(ord, case.label)))
    probe = case.make(rng, args.rows)
    answers = {}
    slowest = 0.0
    for eng in engines:
        start = time.perf_counter()
        try:
            answers[eng.name] = comparable(eng.run(case, probe))
        except Exception as err:  # reported as the row's outcome
            answers[eng.name] = f"{type(err).__name__}: {err}"
        slowest = max(slowest, time.perf_counter() - start)
    differ = len({repr(a) for a in answers.values()}) > 1
    # A statement that falls off a cliff still finishes its row.
    n_calls = max(1, min(args.calls, int(1.0 / slowest))) if slowest > 0 else args.calls
    times = {eng.name: [] for eng in engines}
    for run in range(args.runs):
        calls = [case.make(rng, args.rows) for _ in range(n_calls)]
        order = engines[run % len(engines):] + engines[:run % len(engines)]
        for eng in order:
            start = time.perf_counter()
            for params in calls:
                try:
                    eng.run(case, params)
                except Exception:  # a failing engine is timed as it fails
                    pass
            times[eng.name].append((time.perf_counter() - start) * 1e3 / n_calls)
    return {name: statistics.median(ts) for name, ts in times.items()}, differ, answers


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--rows", type=int, default=100_000)
    ap.add_argument("--runs", type=int, default=5)
    ap.add_argument("--calls", type=int, default=20)
    ap.add_argument("--only", default="")
    ap.add_argument("--mem-gib", type=float, default=8)
    ap.add_argument("--sync", choices=sorted(PEER_SYNC), default="full",
                    help="commit durability of every engine: 'off' shows the writes' cost without the syncs")
    args = ap.parse_args()
    limit = int(args.mem_gib * 1024**3)
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    with tempfile.TemporaryDirectory() as folder:
        engines = load(folder, args.rows, args.sync)
        peers = [e.name for e in engines[1:]]
        head = f"{'statement':58} {'ours ms':>9}" + "".join(f" {p + ' ms':>12} {p + '/ours':>13}" for p in peers)
        print(head)
        for case in CASES:
            if args.only and args.only not in case.label:
                continue
            medians, differ, answers = run_case(engines, case, args)
            line = f"{case.label:58} {medians['ours']:9.3f}"
            for p in peers:
                ratio = medians[p] / medians["ours"] if medians["ours"] else float("inf")
                mark = "" if ratio >= case.target else " <"
                line += f" {medians[p]:12.3f} {ratio:11.3f}{mark:2}"
            print(line + ("  ROWS DIFFER" if differ else ""), flush=True)
            if differ:
                for name, a in answers.items():
                    print(f"    {name}: {str(a)[:200]}")
    print(f"target: peer/ours >= each row's target ({TARGET}, or {CLIFF} for the cliffs, writes and sorts; "
          "'<' marks a miss)")


if __name__ == "__main__":
    sys.exit(main())

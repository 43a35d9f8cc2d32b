"""A derived table's body, and a statement of the same shape alone, read
through an access path planned once per call: a fused road that looks at
the WHERE's path and declines hands it to the road that reads the rows.
Each statement runs on seeded parameters against SQLite's rows, and the
paths planned per call (`access_paths_planned`) stay within the count
recorded for its shape."""
import random
import sqlite3

from compile_switches import K

SEED = 3301
CALLS = 40

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
]
DERIVED = "(SELECT dst AS node FROM e WHERE src = $1 ORDER BY dst LIMIT 2) s"

# (statement, paths planned per call at most)
CASES = [
    # A key prefix read in the ORDER BY's order: the top-k road declines.
    (f"SELECT e.dst FROM e JOIN {DERIVED} ON e.src = s.node", 1),
    (f"SELECT e.dst FROM {DERIVED} JOIN e ON e.src = s.node", 1),
    ("SELECT dst FROM e WHERE src = $1 ORDER BY dst LIMIT 2", 1),
    ("SELECT dst, kind FROM e WHERE src = $1 ORDER BY dst DESC, kind LIMIT 3", 1),
    # A key range the top-k road walks, which the compiled scan plans too
    # before it leaves the statement to the executor.
    ("SELECT id, c FROM t WHERE id BETWEEN $1 AND $1 + 9 ORDER BY c, id LIMIT 3", 2),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = $1", 1),
    # The grouping road declines and the fold of the index entries plans
    # its own read.
    ("SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s WHERE s.a = $1", 2),
]


def fill(rng, dbs):
    t = [(i, rng.randrange(12), f"c{rng.randrange(30)}") for i in range(1, 81)]
    e = sorted({(rng.randrange(1, 41), rng.randrange(1, 41), rng.choice("ab")) for _ in range(160)})
    for d in dbs:
        for sql in SCHEMA:
            d.execute(sql)
        for name, rows in (("t", t), ("e", e)):
            marks = ", ".join("?" if isinstance(d, sqlite3.Connection) else f"${k + 1}" for k in range(3))
            for row in rows:
                d.execute(f"INSERT INTO {name} VALUES ({marks})", list(row))


def test_derived_bodies_plan_their_path_once_per_call(hooks):
    rng = random.Random(SEED)
    ours = hooks.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    fill(rng, [ours, lite])
    for sql, most in CASES:
        ordered = "ORDER BY" in sql and "JOIN" not in sql
        for call in range(CALLS):
            params = [rng.randrange(1, 45)]
            before = hooks.access_paths_planned()
            got = [tuple(r) for r in ours.query(sql, params).rows]
            # The first call compiles the statement, which plans too.
            if call > 0:
                assert hooks.access_paths_planned() - before <= most, (sql, params)
            want = lite.execute(sql.replace("$1", "?1"), params).fetchall()
            assert (got if ordered else sorted(got)) == (want if ordered else sorted(want)), (sql, params)
    ours.close()

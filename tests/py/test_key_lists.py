"""IN lists and `= ANY($1)` with a Python list bound as the array, through
SQL: EXPLAIN names the key roads (listed keys, key-prefix and index lists,
the union of an OR of lists), and a seeded run of reads and writes over
integer, composite and indexed keys (NULLs, REALs with integer values,
duplicates, absent values) returns and leaves what SQLite does."""
import random
import sqlite3

import pytest

import dadidazod as dz

K = "correct horse"
SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
    "CREATE INDEX t_x ON t (x)",
    "CREATE TABLE k (a INTEGER NOT NULL, b INTEGER NOT NULL, v INTEGER, PRIMARY KEY (a, b))",
    "CREATE INDEX k_v ON k (v)",
]


@pytest.fixture
def pair():
    db = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    for s in SCHEMA:
        db.execute(s)
        lite.execute(s)
    rng = random.Random(5)
    for i in range(120):
        row = (i, rng.choice([None] + list(range(40))), rng.randrange(50))
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", list(row))
        lite.execute("INSERT INTO t VALUES (?, ?, ?)", row)
        for b in range(2):
            krow = (i, b, rng.choice([None] + list(range(80))))
            db.execute("INSERT INTO k VALUES ($1, $2, $3)", list(krow))
            lite.execute("INSERT INTO k VALUES (?, ?, ?)", krow)
    yield db, lite
    db.close()
    lite.close()


def plan(db, sql, params=()):
    return [row[0] for row in db.execute("EXPLAIN " + sql, list(params)).rows]


@pytest.mark.parametrize("sql, params, line", [
    ("SELECT * FROM t WHERE id = ANY($1)", [[3, 1, None, 3]],
     "SEARCH TABLE t USING PRIMARY KEY LIST (id IN 2 keys) of 120 rows"),
    ("SELECT * FROM t WHERE x IN (1, 2.0, NULL)", [], "SEARCH TABLE t USING INDEX t_x LIST (x IN 2 keys) of 120 rows"),
    ("SELECT * FROM k WHERE a = ANY($1)", [[7]], "SEARCH TABLE k USING PRIMARY KEY PREFIX LIST (a IN 1 keys) of 240 rows"),
    ("DELETE FROM k WHERE a = ANY($1) OR v = ANY($1)", [[7, 8]],
     "DELETE FROM SEARCH TABLE k USING UNION OF (PRIMARY KEY PREFIX LIST (a IN 2 keys), INDEX k_v LIST (v IN 2 keys)) of 240 rows"),
])
def test_explain_names_the_road(pair, sql, params, line):
    db, _ = pair
    assert plan(db, sql, params) == [line]


def test_an_or_with_a_side_without_a_road_scans(pair):
    db, _ = pair
    assert plan(db, "SELECT * FROM k WHERE a IN (1, 2) OR b = 1")[0] == "SCAN TABLE k rows=240"


def values(rng):
    out = []
    for _ in range(rng.choice([1, 3, 8, 30])):
        r = rng.randrange(10)
        out.append(None if r == 0 else float(rng.randrange(130)) if r == 1 else rng.randrange(-3, 130))
    return out


def lite_list(vals):
    return "(" + ", ".join("NULL" if v is None else repr(v) for v in vals) + ")"


def test_reads_and_writes_match_sqlite(pair):
    db, lite = pair
    rng = random.Random(17)
    shapes = [
        ("t", "id = ANY($1)", "id IN {0}"),
        ("t", "x = ANY($1)", "x IN {0}"),
        ("t", "id = ANY($1) OR x = ANY($1)", "id IN {0} OR x IN {0}"),
        ("t", "x = ANY($1) AND y > 10", "x IN {0} AND y > 10"),
        ("k", "a = ANY($1)", "a IN {0}"),
        ("k", "a = ANY($1) OR v = ANY($1)", "a IN {0} OR v IN {0}"),
        ("k", "b = ANY($1) OR a = ANY($1)", "b IN {0} OR a IN {0}"),
    ]
    cols = {"t": "id, x, y", "k": "a, b, v"}
    for round_ in range(60):
        table, ours, theirs = rng.choice(shapes)
        vals = values(rng)
        lite_where = theirs.format(lite_list(vals))
        got = db.execute(f"SELECT {cols[table]} FROM {table} WHERE {ours} ORDER BY {cols[table]}", [vals]).rows
        want = lite.execute(f"SELECT {cols[table]} FROM {table} WHERE {lite_where} ORDER BY {cols[table]}").fetchall()
        assert [tuple(r) for r in got] == want, (round_, ours, vals)
        if round_ % 3 == 0:
            setter = "y = y + 1" if table == "t" else "v = 1000 + a"
            verb = rng.choice(["DELETE FROM {t} WHERE {w}", "UPDATE {t} SET " + setter + " WHERE {w}"])
            n = db.execute(verb.format(t=table, w=ours), [vals])
            assert n == lite.execute(verb.format(t=table, w=lite_where)).rowcount, (round_, ours, vals)
    for table in ("t", "k"):
        got = db.execute(f"SELECT {cols[table]} FROM {table} ORDER BY {cols[table]}").rows
        assert [tuple(r) for r in got] == lite.execute(f"SELECT {cols[table]} FROM {table} ORDER BY {cols[table]}").fetchall()

"""Joins whose conditions can fail, pinned on a seeded workload: comma joins
keyed by a WHERE equality beside terms computed once per statement
(`$1 + 1`, BETWEEN $1 AND $1 + 99, CAST($1 AS INTEGER), `4 + 1`,
lower('x') = 'x'), row conditions that cannot fail (COALESCE, IS DISTINCT
FROM) and ones that can (division by zero, overflow, a bad cast), LEFT
JOINs whose ON condition fails on rows the WHERE's key bound excludes,
aggregates over joins under key ranges, and an empty table.

Every statement has one outcome, whichever road runs it: the compiled
roads tell the general executor's story, and a condition that can fail is
tested only on the rows that pass the key bounds and the join equalities
(a row a key bound excludes is never tested). The outcomes (columns, each
value's repr, or the error's class and text) stay as recorded in
golden/join_bound_golden.json; rows come sorted unless ordered. Where no
expression can fail, SQLite returns the same rows.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_join_bound_golden.py
"""
import json
import os
import pathlib
import random
import sqlite3
import tempfile

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "join_bound_golden.json")
SEED = 95
ROWS = 240
BIG = 2**62

SCHEMA = [
    "CREATE TABLE t1 (id INTEGER PRIMARY KEY, a INTEGER, g INTEGER, v INTEGER)",
    "CREATE TABLE t2 (id INTEGER PRIMARY KEY, w INTEGER, b INTEGER)",
    "CREATE INDEX t2_b ON t2 (b)",
    "CREATE TABLE d (id INTEGER PRIMARY KEY, x INTEGER)",
    "CREATE TABLE c (k1 INTEGER PRIMARY KEY, v INTEGER, k2 INTEGER)",
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
    "CREATE INDEX u_t ON u (t_id)",
    "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER)",
]


def table_rows(rng):
    def maybe(p, v):
        return None if rng.random() < p else v

    n = ROWS
    t1 = [(i, maybe(0.1, rng.randrange(n + 20)), maybe(0.15, rng.randrange(-2, 4)),
           maybe(0.1, rng.choice([rng.randrange(50), BIG + i]))) for i in range(n)]
    t2 = [(i, maybe(0.15, rng.randrange(50)), maybe(0.1, rng.randrange(30))) for i in range(0, n, 2)]
    # d.x meets c.v on some rows; c.k2 is 0 on some of those.
    d = [(i, maybe(0.1, rng.randrange(40))) for i in range(n // 4)]
    c = [(k, maybe(0.1, rng.randrange(40)), rng.choice([0, 1, 2, 3])) for k in range(n // 4)]
    t = [(i, maybe(0.1, rng.randrange(13)), maybe(0.1, rng.choice(["x", "7", str(rng.randrange(99))])))
         for i in range(n)]
    edges = set()
    while len(edges) < n:
        edges.add((rng.randrange(n), rng.randrange(n), rng.choice(("knows", "cites", "likes"))))
    u = [(i, maybe(0.1, rng.randrange(n)), maybe(0.1, rng.randrange(1000))) for i in range(n)]
    return {"t1": t1, "t2": t2, "d": d, "c": c, "t": t, "e": sorted(edges), "u": u, "z": []}


def key(rng):
    return rng.choice([None, -1, 0, 7, rng.randrange(ROWS), rng.randrange(ROWS), ROWS + 3])


def divisor(rng):
    return rng.choice([0, 1, 3, None])


def wide(rng):
    return rng.choice([BIG * 2, 2**63 - 1, rng.randrange(ROWS)])


def text(rng):
    return rng.choice(["x", "7", str(rng.randrange(ROWS)), None])


# (statement, parameter makers, whether an expression in it can fail)
STATEMENTS = [
    # Comma joins keyed by a WHERE equality, bounded by terms computed once.
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = $1", [key], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = $1 + 1", [key], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id BETWEEN $1 AND $1 + 99", [key], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = CAST($1 AS INTEGER)", [key], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = 4 + 1", [], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = $1 AND coalesce(t1.g, 2) > 1", [key], False),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id < $1 AND lower('x') = 'x'", [key], False),
    ("SELECT t1.id, t2.id, t2.w FROM t1, t2 WHERE t2.id = t1.a AND t1.id BETWEEN $1 AND $1 + 20 "
     "AND t1.v IS DISTINCT FROM t2.w", [key], False),
    ("SELECT t1.id, t2.w FROM t1, t2 WHERE t1.id = $1 + 1 AND t2.id = t1.a ORDER BY t1.id", [key], False),
    ("SELECT t1.id, t2.b FROM t1, t2 WHERE t2.b = t1.g AND t1.id BETWEEN $1 AND $1 + 5", [key], False),
    # Row conditions that fail on some rows, before and after the key terms.
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE 100 / t1.g > 0 AND t2.id = t1.a AND t1.id = $1 + 1", [key], True),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id BETWEEN $1 AND $1 + 30 AND 10 / t2.w > 0",
     [key], True),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t1.v * 4 > 0 AND t2.id = t1.a AND t1.id BETWEEN $1 AND $1 + 9",
     [key], True),
    ("SELECT t1.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = $1 AND CAST($2 AS INTEGER) > 0", [key, text], True),
    # Terms computed once that fail for some parameters.
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id = $1 / $2", [key, divisor], True),
    ("SELECT t1.id, t2.id FROM t1, t2 WHERE t2.id = t1.a AND t1.id BETWEEN $1 AND $1 * 4", [wide], True),
    ("SELECT t1.id FROM t1, z WHERE z.id = t1.a AND t1.id = $1 / $2", [key, divisor], True),
    ("SELECT z.id FROM z, t1 WHERE t1.id = z.a AND z.id = $1 / $2", [key, divisor], True),
    # LEFT JOINs whose ON condition fails on rows the key bound excludes.
    ("SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0 WHERE d.id = 7", [], True),
    ("SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0 WHERE d.id = CAST(7 AS INTEGER)",
     [], True),
    ("SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0 WHERE d.id = $1", [key], True),
    ("SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0 WHERE d.id = $1 + 0", [key], True),
    ("SELECT d.id, c.k1 FROM d JOIN c ON d.x = c.v AND d.x / c.k2 > 0 WHERE d.id BETWEEN $1 AND $1 + 2",
     [key], True),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", [key], False),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", [key, key], False),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id AND e.kind = 'knows' WHERE t.id BETWEEN $1 AND $1 + 9",
     [key], False),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9 "
     "AND CAST(t.c AS INTEGER) > 5", [key], True),
    # Aggregates over joins under key ranges.
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", [key, key], False),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", [key], False),
    ("SELECT count(*), sum(e.dst), max(t.a) FROM t JOIN e ON e.src = t.id WHERE t.id >= $1 AND t.id < $2",
     [key, key], False),
    ("SELECT t.a, count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 30 GROUP BY t.a",
     [key], False),
    ("SELECT count(*), count(e.dst) FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9",
     [key], False),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9 AND 10 / t.a > 0",
     [key], True),
    ("SELECT count(*) FROM t, e WHERE e.src = t.id AND t.id = $1 + 1", [key], False),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 / $2 AND $1", [key, divisor], True),
    ("SELECT count(*) FROM z JOIN t ON t.id = z.a WHERE z.id BETWEEN $1 AND $1 + 9", [key], False),
    # A comma join through an index, bounded by key and index.
    ("SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 AND t.id < $2", [lambda r: r.randrange(13), key],
     False),
    ("SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 + 1 AND t.id < $2 + 0",
     [lambda r: r.randrange(13), key], False),
]

CALLS = 5


def fill(d, data):
    for sql in SCHEMA:
        d.execute(sql)
    d.execute("BEGIN")
    for table, rows in data.items():
        for row in rows:
            d.execute(f"INSERT INTO {table} VALUES ({', '.join(f'${i + 1}' for i in range(len(row)))})", list(row))
    d.execute("COMMIT")


def oracle(data):
    lite = sqlite3.connect(":memory:")
    for sql in SCHEMA:
        lite.execute(sql)
    for table, rows in data.items():
        if rows:
            lite.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return lite


def outcome(d, sql, params):
    try:
        r = d.query(sql, params)
    except Exception as e:  # the class and text are part of the record
        return ["error", type(e).__name__, str(e)]
    rows = [[repr(v) for v in row] for row in r.rows]
    return ["rows", list(r.columns), rows if "ORDER BY" in sql else sorted(rows)]


def lite_outcome(lite, sql, params):
    for i in range(9, 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    rows = [[repr(v) for v in row] for row in lite.execute(sql, params).fetchall()]
    return rows if "ORDER BY" in sql else sorted(rows)


def run(monkeypatch, folder, seed):
    """Per call: the statement, its parameters, whether it can fail, our
    outcome on the compiled roads (each statement runs twice, the second
    time from the compiled caches) and on the general executor, and
    SQLite's rows."""
    rng = random.Random(seed)
    data = table_rows(rng)
    options = dz.DatabaseOptions(argon2_profile="iot", cache_size=16)
    dbs = []
    for switches in ("", "all"):
        path = str(folder / f"bound{switches}.db")
        dbs.append(opened_with(monkeypatch, switches, lambda: dz.connect(path, key=K, create=True, options=options)))
        fill(dbs[-1], data)
    lite = oracle(data)
    out = []
    try:
        for sql, makers, fails in STATEMENTS:
            for _ in range(CALLS if makers else 1):
                params = [make(rng) for make in makers]
                compiled = [outcome(dbs[0], sql, params) for _ in range(2)]
                general = outcome(dbs[1], sql, params)
                out.append((sql, params, fails, compiled, general, None if fails else lite_outcome(lite, sql, params)))
    finally:
        for d in dbs:
            d.close()
    return out


@pytest.fixture(scope="module")
def recorded_seed():
    with pytest.MonkeyPatch.context() as monkeypatch, tempfile.TemporaryDirectory() as folder:
        yield run(monkeypatch, pathlib.Path(folder), SEED)


def test_joins_with_failing_conditions_keep_their_recorded_outcomes(recorded_seed):
    got = [{"sql": sql, "params": repr(params), "outcome": compiled[0]}
           for sql, params, _, compiled, _, _ in recorded_seed]
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        with open(RECORDED, "w") as f:
            # A statement a line, so that a difference reads line by line.
            f.write("[\n" + ",\n".join(json.dumps(entry) for entry in got) + "\n]\n")
    with open(RECORDED) as f:
        want = json.load(f)
    for i, (a, b) in enumerate(zip(got, want)):
        assert a == b, f"call {i}"
    assert len(got) == len(want)


def test_every_road_gives_one_outcome(recorded_seed):
    for sql, params, _, compiled, general, _ in recorded_seed:
        assert compiled[0] == compiled[1] == general, (sql, params)


def test_rows_are_sqlites_where_nothing_can_fail(recorded_seed):
    for sql, params, fails, compiled, _, lite in recorded_seed:
        if not fails and compiled[0][0] == "rows":
            assert compiled[0][2] == lite, (sql, params)

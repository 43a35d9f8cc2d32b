"""Derived tables nested inside one another, over views over views and
with WITH items inside them, pinned on seeded statements: each level
renames or swaps its two columns, computes them, filters them (with
parameters), and some levels group, limit, join another table or read a
WITH item of their own, so that some levels merge into the level around
them and others stay whole.

Every statement's outcome (columns and rows, or the error's class and
text), on its first run and its second (which a kept plan may answer), and
its EXPLAIN lines must stay as recorded in
golden/nested_sources_golden.json. Where ours returns rows, SQLite on the
same data returns the same rows.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_nested_sources_golden.py
"""
import json
import os
import random
import re
import sqlite3

import dadidazod as dz
from compile_switches import K
from road_transcripts import in_order

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "nested_sources_golden.json")
SEED = 104
STATEMENTS = 160
MAX_DEPTH = 45
# Views w0 .. w{VIEWS - 1}, each but the first reading the one before: the
# deepest are past the depth to which views may be read inside one another.
VIEWS = 36

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
    "CREATE TABLE p (c INTEGER PRIMARY KEY, d INTEGER)",
]


def view_sql(k):
    if k == 0:
        return "CREATE VIEW w0 AS SELECT id AS c, a AS d FROM t WHERE b IS NOT NULL"
    body = [f"SELECT c, d FROM w{k - 1}", f"SELECT c + 1 AS c, d FROM w{k - 1} WHERE c % 11 <> {k % 11}",
            f"SELECT d AS c, c AS d FROM w{k - 1}"][k % 3]
    return f"CREATE VIEW w{k} AS {body}"


def fill(rng, dbs):
    def maybe(v):
        return None if rng.random() < 0.12 else v

    t = [(i, maybe(rng.randrange(-5, 30)), maybe(rng.randrange(10))) for i in range(1, 41)]
    u = [(i, maybe(i), maybe(rng.randrange(-3, 20))) for i in range(1, 61)]
    p = [(i, maybe(rng.randrange(-5, 30))) for i in range(1, 36)]
    for d in dbs:
        for sql in SCHEMA + [view_sql(k) for k in range(VIEWS)]:
            d.execute(sql)
        for name, rows in (("t", t), ("u", u), ("p", p)):
            marks = ", ".join(("?" if isinstance(d, sqlite3.Connection) else f"${i + 1}") for i in range(len(rows[0])))
            for row in rows:
                d.execute(f"INSERT INTO {name} VALUES ({marks})", list(row))


class Nest:
    """One statement being built: parameters are numbered as they come."""

    def __init__(self, rng):
        self.rng = rng
        self.params = []

    def param(self, value):
        self.params.append(value)
        return f"${len(self.params)}"


def level(n, k):
    """Level `k`: a SELECT giving columns c and d from the FROM item
    `{inner}` stands for."""
    rng = n.rng
    alias = "s" if rng.random() < 0.5 else f"s{k}"
    c, d = rng.choice([("c", "d"), ("d", "c"), ("c + 1", "d"), ("c", "d + c % 3"), ("c", "c")])
    where = rng.choice([lambda: "", lambda: "", lambda: "", lambda: f" WHERE d > {n.param(rng.randrange(-6, 3))}",
                        lambda: f" WHERE c % 9 <> {rng.randrange(9)}", lambda: " WHERE d IS NOT NULL",
                        lambda: f" WHERE c > {rng.randrange(3)} AND d <= {n.param(40)}"])()
    read = f"FROM {{inner}} AS {alias}"
    shape = rng.random()
    if shape < 0.55:
        return f"SELECT {c} AS c, {d} AS d {read}{where}"
    if shape < 0.67:
        return f"SELECT {c} AS c, {d} AS d {read}{where} ORDER BY c, d NULLS FIRST LIMIT {rng.randrange(3, 30)}"
    if shape < 0.77:
        agg = rng.choice(["count(d)", "max(d)", "sum(d)", "min(c)"])
        return f"SELECT c % 7 AS c, {agg} AS d {read}{where} GROUP BY c % 7"
    if shape < 0.83:
        return f"SELECT {alias}.c AS c, u.v AS d {read} JOIN u ON u.t_id = {alias}.c{where}"
    return f"WITH x{k} AS (SELECT {c} AS c, {d} AS d {read}{where}) SELECT c, d FROM x{k}"


def generate(rng):
    """One statement, nested for ours and as a chain of WITH items for
    SQLite (whose parser takes few levels): (sql, chained sql, params)."""
    n = Nest(rng)
    depth = rng.choice([1, 2, 3, 31, 32, 33, 40, MAX_DEPTH]) if rng.random() < 0.3 else rng.randrange(1, MAX_DEPTH + 1)
    base = rng.choice(["p", "(SELECT id AS c, a AS d FROM t)", f"w{rng.randrange(VIEWS)}", f"w{rng.randrange(8)}"])
    bodies = [level(n, k) for k in range(depth)]
    where = rng.choice([lambda: "", lambda: f" WHERE c = {n.param(rng.randrange(12))}", lambda: " WHERE d > c"])()
    nested = base
    for body in bodies:
        nested = "(" + body.replace("{inner}", nested) + ")"
    chain = ", ".join(f"q{k} AS ({body.replace('{inner}', f'q{k - 1}' if k else base)})"
                      for k, body in enumerate(bodies))
    return f"SELECT c, d FROM {nested} AS s{where}", f"WITH {chain} SELECT c, d FROM q{depth - 1} AS s{where}", n.params


def outcome(d, sql, params):
    try:
        r = d.query(sql, params)
    except dz.VantrelError as e:
        return ["error", type(e).__name__, str(e)], None
    return ["rows", list(r.columns), in_order([[repr(v) for v in row] for row in r.rows], False)], \
        in_order([tuple(row) for row in r.rows], False)


def transcript():
    rng = random.Random(SEED)
    ours = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    fill(rng, [ours, lite])
    lines = []
    for i in range(STATEMENTS):
        sql, chained, params = generate(rng)
        first, rows = outcome(ours, sql, params)
        second, _ = outcome(ours, sql, params)
        try:
            plan = [r[0] for r in ours.execute("EXPLAIN " + sql, params).rows]
        except dz.VantrelError as e:
            plan = ["error", str(e)]
        if rows is not None:
            want = lite.execute(re.sub(r"\$(\d+)", r"?\1", chained), params).fetchall()
            assert rows == in_order(want, False), (i, sql, params)
        lines.append({"sql": sql, "params": repr(params), "first": first, "second": second, "plan": plan})
    ours.close()
    return lines


def test_nested_sources_stay_as_recorded():
    got = transcript()
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        with open(RECORDED, "w") as f:
            json.dump(got, f, indent=0)
    with open(RECORDED) as f:
        recorded = json.load(f)
    assert len(got) == len(recorded)
    for i, (a, b) in enumerate(zip(got, recorded)):
        assert a == b, i

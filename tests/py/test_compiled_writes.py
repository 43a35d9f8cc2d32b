"""Compiled INSERT, UPDATE and DELETE seen from Python: seeded random writes
of many shapes run on a database whose connection compiles and on one whose
connection never does (DADIDAZOD_DEBUG_NO_COMPILE), with parameters of every
Python kind, in and out of explicit transactions; outcomes, errors and the
final table contents must agree, and the compiled roads must have run."""
import math
import random

import pytest

import dadidazod as dz
from compile_switches import connect_with

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL CHECK (c IS NULL OR c >= 0), "
    "d INTEGER NOT NULL DEFAULT 7)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE UNIQUE INDEX t_b ON t (b)",
    "CREATE TABLE p (id INTEGER PRIMARY KEY, n INTEGER NOT NULL DEFAULT 0, s TEXT)",
    "CREATE TABLE k (x INTEGER, y TEXT, v INTEGER, PRIMARY KEY (x, y))",
]

WRITES = [
    ("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", 5),
    ("INSERT INTO t (id, a, b) VALUES ($1, $2, $3) RETURNING id, a, d", 3),
    ("INSERT INTO t (id, a) VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET a = excluded.a", 2),
    ("INSERT INTO p (id, n) VALUES ($1, $2)", 2),
    ("INSERT INTO k VALUES ($1, $2, $3)", 3),
    ("UPDATE t SET a = $1, c = $2 WHERE id = $3", 3),
    ("UPDATE t SET b = $1 WHERE id = $2 RETURNING *", 2),
    ("UPDATE t SET d = $1 WHERE id = $2", 2),
    ("UPDATE t SET id = $1 WHERE id = $2", 2),
    ("UPDATE p SET n = n + $1 WHERE id = $2", 2),
    ("UPDATE p SET n = $1 WHERE id >= $2 AND id < $3", 3),
    ("UPDATE t SET a = a + 1 WHERE id = $1 AND a > $2", 2),
    ("UPDATE p SET n = $1 WHERE id = $2 AND n < $3", 3),
    ("DELETE FROM t WHERE id = $1 AND a < $2", 2),
    ("UPDATE k SET v = $1 WHERE x = $2 AND y = $3", 3),
    ("DELETE FROM t WHERE id = $1 RETURNING id, b", 1),
    ("DELETE FROM p WHERE id = $1", 1),
    ("DELETE FROM k WHERE x = $1 AND y = $2", 2),
]


def value(rng):
    return rng.choice([None, 0, 1, 2, 3, 17, -1, 2.0, 2.5, "3", "x", "y", True, 2**63 - 1, float("nan")])


def cell(v):
    if isinstance(v, float) and math.isnan(v):
        return ("nan",)
    return (type(v).__name__, v)


def outcome(d, sql, params):
    try:
        r = d.execute(sql, params)
    except dz.VantrelError as e:
        return ("error", type(e).__name__, str(e))
    if r is None or isinstance(r, int):
        return r
    return (tuple(r.columns), [tuple(cell(v) for v in row) for row in r.rows])


def contents(d):
    return [outcome(d, f"SELECT * FROM {t} ORDER BY 1, 2", []) for t in ("t", "p", "k")]


def transcript(d, seed):
    rng = random.Random(seed)
    for sql in SCHEMA:
        d.execute(sql)
    out = []
    for _ in range(1500):
        pick = rng.random()
        if pick < 0.03:
            out.append(outcome(d, "COMMIT" if d.in_transaction() else "BEGIN", []))
        elif pick < 0.04 and d.in_transaction():
            out.append(outcome(d, "ROLLBACK", []))
        else:
            sql, n = rng.choice(WRITES)
            out.append(outcome(d, sql, [value(rng) for _ in range(n)]))
    if d.in_transaction():
        d.execute("COMMIT")
    return out, contents(d)


def test_random_writes_agree_with_the_general_executor(hooks, monkeypatch):
    seed = 58
    compiled = connect_with(hooks, monkeypatch, "")
    plain = connect_with(hooks, monkeypatch, "all")
    before = hooks.compiled_counters()
    got = transcript(compiled, seed)
    after = hooks.compiled_counters()
    want = transcript(plain, seed)
    assert hooks.compiled_counters() == after  # the plain connection compiles nothing
    for i, (g, w) in enumerate(zip(got[0], want[0])):
        assert g == w, (seed, i)
    assert got[1] == want[1]
    for name in ("insert_runs", "update_key_runs", "update_range_runs", "delete_key_runs", "write_general_runs"):
        assert after[name] > before[name], name
    compiled.close()
    plain.close()


@pytest.mark.parametrize("switches", ["", "writes"])
def test_a_refused_row_leaves_the_transaction_usable(hooks, monkeypatch, switches):
    d = connect_with(hooks, monkeypatch, switches)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, b TEXT, n INTEGER NOT NULL)")
    d.execute("CREATE UNIQUE INDEX t_b ON t (b)")
    d.execute("INSERT INTO t VALUES (1, 'a', 1), (2, 'b', 2)")
    d.execute("BEGIN")
    d.execute("UPDATE t SET n = $1 WHERE id = $2", [5, 1])
    # A refused row changes nothing: the transaction goes on.
    with pytest.raises(dz.IntegrityError):
        d.execute("UPDATE t SET n = $1 WHERE id = $2", [None, 1])
    d.execute("UPDATE t SET n = $1 WHERE id = $2", [6, 2])
    d.execute("COMMIT")
    assert d.query("SELECT id, n FROM t ORDER BY id").rows == [(1, 5), (2, 6)]
    d.close()


@pytest.mark.parametrize("switches", ["", "all"])
def test_a_range_update_reads_the_session_zone_on_every_row(hooks, monkeypatch, switches):
    # The zones lie 25 hours apart, so their dates always differ; a nullable
    # column takes the batch road, a NOT NULL one is patched where it lies.
    d = connect_with(hooks, monkeypatch, switches)
    d.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, day DATE, kept DATE NOT NULL DEFAULT DATE '2000-01-01')")
    d.execute("BEGIN")
    for i in range(1, 601):
        d.execute("INSERT INTO w (id) VALUES ($1)", [i])
    d.execute("COMMIT")
    seen = {}
    for zone, (lo, hi) in (("Pacific/Kiritimati", (1, 300)), ("Pacific/Pago_Pago", (301, 600))):
        d.execute(f"SET TIME ZONE '{zone}'")
        before = d.query("SELECT CURRENT_DATE").rows[0][0]
        for column in ("day", "kept"):
            assert d.execute(f"UPDATE w SET {column} = CURRENT_DATE WHERE id BETWEEN $1 AND $2", [lo, hi]) == hi - lo + 1
        after = d.query("SELECT CURRENT_DATE").rows[0][0]
        rows = d.query("SELECT DISTINCT day, kept FROM w WHERE id BETWEEN $1 AND $2", [lo, hi]).rows
        assert len(rows) == 1 and rows[0][0] == rows[0][1] and rows[0][0] in (before, after), (zone, rows)
        seen[zone] = rows[0][0]
    assert seen["Pacific/Kiritimati"] != seen["Pacific/Pago_Pago"]
    d.close()

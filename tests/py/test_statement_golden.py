"""Cached statements through Python pinned on a seeded workload: point reads
by primary key and by a secondary index, key ranges, and single-row
writes, with parameters of every kind the binding converts and rows of
every stored kind coming back. The transcript (columns, each value's type
and repr, affected counts, error classes and texts) must stay as recorded,
and the compiled roads must tell the same story as the general executor."""
import datetime as dt
import decimal
import enum
import hashlib
import os
import random

import numpy as np

import dadidazod as dz
from compile_switches import K, opened_with

GOLDEN = "1c51ca60e875a1c3347d3fa1b5abcb41e9fe4b8366cfaede356203487a6245d4"


class Level(enum.IntEnum):
    HIGH = 7


class Name(str):
    pass


def schema(d):
    d.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, grp INTEGER NOT NULL, v REAL, s TEXT, b BLOB, "
        "f BOOLEAN, ts TIMESTAMP, dd DATE, j JSON);"
        "CREATE INDEX t_k ON t (k);"
        "CREATE UNIQUE INDEX t_s ON t (s);"
        "CREATE TABLE n (a INTEGER, b TEXT, c REAL, PRIMARY KEY (a, b))")


def maybe(rng, v):
    return None if rng.random() < 0.15 else v


def seed(d, rng):
    for i in range(300):
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10)",
                  [i * 3, maybe(rng, rng.randrange(60)), rng.randrange(10), maybe(rng, rng.choice([0.0, -0.0, 0.5, 1e300, rng.random() * 100])),
                   maybe(rng, f"s{i:04d}"), maybe(rng, bytes([i % 256, 0, 255])), maybe(rng, rng.random() < 0.5),
                   maybe(rng, dt.datetime(2020, 1, 1) + dt.timedelta(seconds=rng.randrange(10**8), microseconds=i)),
                   maybe(rng, dt.date(1999, 12, 31) + dt.timedelta(days=rng.randrange(9000))),
                   maybe(rng, {"i": i, "tags": ["a", str(i % 3)]})])
    for a in range(6):
        for b in ["x", "y", "Z"]:
            d.execute("INSERT INTO n VALUES ($1, $2, $3)", [a, b, a / 4])


# Parameters of every kind a key or column may be compared with.
KEY_PARAMS = [0, 3, 4, 897, -3, 2**63 - 1, -(2**63), 3.0, 3.5, -0.0, "3", "x3", "", None, True, False,
              np.int64(6), np.float64(9.0), np.bool_(True), decimal.Decimal("12"), Level.HIGH, Name("15"),
              b"\x03", dt.date(2020, 1, 1), [3], {"a": 3}]

READS = [
    "SELECT * FROM t WHERE id = $1",
    "SELECT id, k, v, s FROM t WHERE id = $1",
    "SELECT s, id FROM t WHERE id = $1 AND grp < 5",
    "SELECT id, s, j FROM t WHERE k = $1",
    "SELECT k, id FROM t WHERE k = $1",
    "SELECT * FROM t WHERE s = $1",
    "SELECT id, v FROM t WHERE id BETWEEN $1 AND $1 + 20",
    "SELECT id, f, ts, dd FROM t WHERE id >= $1 AND id < 40",
    "SELECT id FROM t WHERE k > $1 AND k <= 5",
    "SELECT c, a FROM n WHERE a = $1 AND b = 'x'",
    "SELECT * FROM n WHERE a = 2 AND b = $1",
]

WRITES = [
    ("UPDATE t SET v = $1 WHERE id = $2", lambda rng, p: [rng.choice([p, 2.5, None]), p]),
    ("UPDATE t SET s = $1, k = $2 WHERE id = 3", lambda rng, p: [rng.choice([p, f"new{rng.randrange(9)}"]), p]),
    ("DELETE FROM t WHERE id = $1", lambda rng, p: [p]),
    ("INSERT INTO t (id, k, grp, v, s, f, ts, dd, j, b) VALUES ($1, $2, 1, $3, $4, $5, $6, $7, $8, $9)",
     lambda rng, p: [p, p, p, p, p, p, p, p, p]),
    ("INSERT INTO n VALUES ($1, $2, $3)", lambda rng, p: [p, p, p]),
]


def value_cell(v):
    return (type(v).__name__, repr(v))


def outcome(run):
    try:
        r = run()
    except Exception as e:  # the class and text are part of the record
        return ("error", type(e).__name__, str(e))
    if isinstance(r, dz.QueryResult):
        rows = [tuple(value_cell(v) for v in row) for row in r.rows]
        return ("rows", tuple(r.columns), sorted(rows))
    return ("value", repr(r))


def transcript(d):
    rng = random.Random(58)
    schema(d)
    seed(d, rng)
    out = []
    for step in range(400):
        if rng.random() < 0.75:
            sql = rng.choice(READS)
            out.append((sql, outcome(lambda: d.query(sql, [rng.choice(KEY_PARAMS)]))))
        else:
            sql, make = rng.choice(WRITES)
            params = make(rng, rng.choice(KEY_PARAMS))
            out.append((sql, outcome(lambda: d.execute(sql, params))))
        if step % 50 == 49:
            # Whole tables now and then: what the writes left behind.
            out.append(("all", outcome(lambda: d.query("SELECT * FROM t ORDER BY id"))))
            out.append(("all", outcome(lambda: d.query("SELECT * FROM n ORDER BY a, b"))))
    return out


def run_with(monkeypatch, switches):
    d = opened_with(monkeypatch, switches, lambda: dz.connect(None, key=K))
    try:
        return transcript(d)
    finally:
        d.close()


def digest(lines):
    return hashlib.sha256(repr(lines).encode()).hexdigest()


def test_cached_statements_keep_their_recorded_transcript(monkeypatch):
    got = run_with(monkeypatch, "")
    if os.environ.get("DADIDAZOD_GOLDEN_DUMP"):
        with open(os.environ["DADIDAZOD_GOLDEN_DUMP"], "w") as f:
            for line in got:
                f.write(repr(line) + "\n")
    assert digest(got) == GOLDEN


def test_compiled_roads_tell_the_general_executors_story(monkeypatch):
    compiled = run_with(monkeypatch, "")
    general = run_with(monkeypatch, "all")
    for i, (a, b) in enumerate(zip(compiled, general)):
        assert a == b, i
    assert len(compiled) == len(general)

"""Aggregates over joins, which the engine folds pair by pair without holding
the joined rows, answer as before (a transcript recorded before the fold
existed), as the general executor does with the fold switched off, and as
SQLite does: comma, CROSS, INNER and LEFT forms, WHERE conjuncts across both
tables, NULLs, GROUP BY, and a conjunct that fails on some pairs (the first
error the same)."""
import hashlib
import os
import random

from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"

# The transcript of `transcript()` as the executor answered it before
# aggregates over joins were folded.
GOLDEN = "14e5d7ee1211b46f2694afcd37c33a63a375f1776a4023bb868d7f0ffbb6340e"

SCHEMA = [
    "CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, r REAL, s TEXT)",
    "CREATE TABLE b (id INTEGER PRIMARY KEY, g INTEGER, x INTEGER, r REAL, s TEXT)",
]

FROMS = [
    "a, b",
    "a CROSS JOIN b",
    "a JOIN b ON a.g = b.g",
    "a LEFT JOIN b ON a.g = b.g",
    "a JOIN b ON b.g = a.g AND a.id = b.id",
    "a JOIN b ON a.x < b.x",
]

CONJUNCTS = [
    "a.x + b.x > $1",
    "a.g = b.g",
    "b.x IS NOT NULL",
    "a.s < b.s",
    "a.r < b.r + $1",
    "(a.x - b.x) % 3 = 1",
    "a.x / (b.id - 20) >= 0",  # division by zero where b.id is 20
    "CAST(a.s || b.id AS INTEGER) < $1",  # fails on the first pair with a text, naming it
]

GROUPS = [[], ["a.g"], ["b.g"], ["a.g", "b.g"], ["a.x % 4"]]

AGGREGATES = [
    "count(*)", "count(b.x)", "sum(a.x)", "sum(a.x + b.x)", "min(b.x)", "max(a.s)", "min(b.s)",
    "avg(a.x * b.x)", "sum(b.r)", "max(a.r + b.r)", "count(a.s)",
]


def fill(conns, rng):
    def row(i):
        return (i, rng.choice([None, 1, 2, 3, 4]), rng.choice([None] + list(range(-20, 40))),
                rng.choice([None, round(rng.random() * 50 - 10, 3)]), rng.choice([None, "k", "m", "p", "q", "zz"]))
    create_and_fill(conns, SCHEMA, {"a": [row(i) for i in range(40)], "b": [row(i) for i in range(35)]})


def statements():
    rng = random.Random(90)
    out = []
    for _ in range(160):
        groups = rng.choice(GROUPS)
        items = groups + rng.sample(AGGREGATES, rng.randint(1, 3))
        sql = f"SELECT {', '.join(items)} FROM {rng.choice(FROMS)}"
        where = rng.sample(CONJUNCTS, rng.randint(0, 2))
        if where:
            sql += " WHERE " + " AND ".join(where)
        if groups:
            sql += " GROUP BY " + ", ".join(groups)
        out.append((sql, [rng.randrange(-10, 30)] if "$1" in sql else []))
    return out


def outcome(d, sql, params):
    try:
        rows = d.query(sql, params).rows
    except Exception as e:  # the class and text are part of the record
        return ("error", type(e).__name__, str(e))
    return ("rows", [tuple((type(v).__name__, repr(v)) for v in r) for r in rows])


def transcript(d):
    return [(sql, params, outcome(d, sql, params)) for sql, params in statements()]


def only_integers(result):
    return result[0] == "rows" and all(kind in ("int", "NoneType") for r in result[1] for kind, _ in r)


def test_folded_join_aggregates_keep_their_answers(hooks, monkeypatch):
    ours = hooks.connect(None, key=K)
    general = hooks.connect(None, key=K)
    monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", "join")
    uncompiled = hooks.connect(None, key=K)
    monkeypatch.delenv("DADIDAZOD_DEBUG_NO_COMPILE")
    lite = SqliteOracle()
    fill([ours, general, uncompiled, lite], random.Random(91))
    got = transcript(ours)
    if os.environ.get("DADIDAZOD_GOLDEN_DUMP"):
        with open(os.environ["DADIDAZOD_GOLDEN_DUMP"], "w") as f:
            for line in got:
                f.write(repr(line) + "\n")
    assert hashlib.sha256(repr(got).encode()).hexdigest() == GOLDEN
    assert transcript(uncompiled) == got
    hooks.stream_join_aggregates(False)
    try:
        assert transcript(general) == got
    finally:
        hooks.stream_join_aggregates(True)
    errors = 0
    for sql, params, mine in got:
        errors += mine[0] == "error"
        if only_integers(mine):
            want = lite.execute(sql, params)
            assert sorted(mine[1]) == sorted(tuple((type(v).__name__, repr(v)) for v in r) for r in want), (sql, params)
    assert 0 < errors < len(got) / 2
    for d in (ours, general, uncompiled):
        d.close()

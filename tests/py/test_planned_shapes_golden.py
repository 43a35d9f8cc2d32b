"""The planned shapes read through one another, pinned on a seeded,
file-backed workload read through a small page pool: correlated scalar,
[NOT] EXISTS and uncorrelated IN subqueries whose outer side, or inner
side, is a view, a derived table, a WITH item or a source that reads
another whole (`SELECT *` over a view); MIN/MAX and index reads under a
key bound through such sources; aggregates over joins and LEFT JOINs of
them; comma joins of them keyed by a bound computed once, in either order
of the FROM list. The sources filter (NULLs), hold duplicate keys, are
empty, or hold a condition that fails (division by zero), as may the
statement around them; parameters hit, miss, or are no integer.

Each call's outcome (rows with their types, or the error's class and
text) must stay as recorded in golden/planned_shapes_golden.json, except
that an error may give way to SQLite's rows where the failing condition
sat on rows the key bounds exclude (a source merged into a statement that
did not merge it before); the compiled roads must tell the general
executor's story; where the parameters are integers, the rows are
SQLite's, and so are they where a condition that can fail failed on no row
the statement reads.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_planned_shapes_golden.py
"""
import json
import os
import random
import sqlite3

import dadidazod as dz

from road_transcripts import assert_same_story, mirrored_schema, outcome, settled, transcript_with

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "planned_shapes_golden.json")

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX z_a ON z (a)",
          "CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id",
          "CREATE VIEW vs AS SELECT id, a, c FROM t WHERE a IS NOT NULL",
          "CREATE VIEW vstar AS SELECT * FROM vs",
          "CREATE VIEW vz AS SELECT * FROM z",
          "CREATE VIEW vf AS SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0"]

ROWS = 400

# (FROM text for a source `s` of columns id, a, c; WITH text; whether a
# condition in it can fail)
SOURCES = [
    ("t s", "", False),
    ("vs s", "", False),
    ("vstar s", "", False),
    ("(SELECT id, a, c FROM t) s", "", False),
    ("(SELECT * FROM vs) s", "", False),
    ("(SELECT * FROM t WHERE a IS NOT NULL) s", "", False),
    ("s", "WITH s AS (SELECT id, a, c FROM t) ", False),
    ("s", "WITH s AS (SELECT * FROM vstar) ", False),
    ("z s", "", False),
    ("vz s", "", False),
    ("(SELECT * FROM z) s", "", False),
    ("vf s", "", True),
    ("(SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0) s", "", True),
    ("(SELECT * FROM vf) s", "", True),
]

# (statement over `{S}`, parameter shape, whether a condition in it can fail)
SHAPES = [
    ("SELECT s.id, (SELECT count(*) FROM e WHERE e.src = s.id) FROM {S} WHERE s.id BETWEEN $1 AND $1 + 9", "key", False),
    ("SELECT s.id, (SELECT max(v) FROM u WHERE u.t_id = s.id) FROM {S} WHERE s.id BETWEEN $1 AND $2", "range", False),
    ("SELECT s.id FROM {S} WHERE s.id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = s.id)",
     "range", False),
    ("SELECT s.id, s.c FROM {S} WHERE s.id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = s.id)",
     "range", False),
    ("SELECT s.c FROM {S} WHERE s.id IN (SELECT dst FROM e WHERE src = $1)", "key", False),
    ("SELECT s.id FROM {S} WHERE s.a IN (SELECT dst % 13 FROM e WHERE src = $1) AND s.id < $2", "range", False),
    ("SELECT max(s.id) FROM {S} WHERE s.a = $1", "small", False),
    ("SELECT min(s.id), max(s.id) FROM {S} WHERE s.a = $1 AND s.id < $2", "small_key", False),
    ("SELECT s.id FROM {S} WHERE s.a = $1 AND s.id < $2", "small_key", False),
    ("SELECT s.id, s.c FROM {S} WHERE s.a IN ($1, $1 + 1) AND s.id >= $2 ORDER BY s.id", "small_key", False),
    ("SELECT count(*), max(e.dst) FROM {S} JOIN e ON e.src = s.id WHERE s.id BETWEEN $1 AND $1 + 9", "key", False),
    ("SELECT s.id, count(e.dst) FROM {S} LEFT JOIN e ON e.src = s.id WHERE s.id BETWEEN $1 AND $1 + 5 GROUP BY s.id",
     "key", False),
    ("SELECT s.a, count(*) FROM {S} JOIN u ON u.t_id = s.id WHERE s.id BETWEEN $1 AND $2 GROUP BY s.a", "range", False),
    ("SELECT s.id, u.v FROM {S}, u WHERE u.t_id = s.id AND s.id = $1 + 1", "key", False),
    ("SELECT s.id, u.id FROM u, {S} WHERE u.t_id = s.id AND s.id BETWEEN $1 AND $1 + 20", "key", False),
    ("SELECT s.id, e.dst FROM e, {S} WHERE s.id = e.dst AND e.src = CAST($1 AS INTEGER)", "key", False),
    ("SELECT s.id FROM {S} WHERE 50 / (s.a - 3) > 1 AND s.id BETWEEN $1 AND $1 + 30", "key", True),
    ("SELECT s.id, (SELECT count(*) FROM e WHERE e.src = s.id AND 10 / e.dst > 0) FROM {S} WHERE s.id = $1",
     "key", True),
]

# The inner side of a subquery as a source: (statement, parameter shape).
INNER = [
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM v WHERE v.id = t.id)", "range"),
    ("SELECT id, (SELECT count(*) FROM v WHERE v.id = t.id) FROM t WHERE id BETWEEN $1 AND $1 + 9", "key"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM vstar WHERE vstar.id = t.id)",
     "range"),
    ("SELECT c FROM t WHERE id IN (SELECT dst FROM v WHERE id = $1)", "key"),
    ("SELECT c FROM t WHERE id IN (SELECT id FROM (SELECT * FROM vs) q WHERE q.a = $1 % 13)", "key"),
    ("SELECT id FROM t WHERE id < $1 AND EXISTS (SELECT 1 FROM vz WHERE vz.id = t.id)", "key"),
]

ODD = [2**63 - 1, -(2**63), 2.5, "7", "x", None]


def statement(rng):
    """(sql, parameter shape, whether a condition in it can fail)."""
    if rng.random() < 0.15:
        sql, shape = rng.choice(INNER)
        return sql, shape, False
    sql, shape, fails = rng.choice(SHAPES)
    item, with_, source_fails = rng.choice(SOURCES)
    return with_ + sql.replace("{S}", item), shape, fails or source_fails


def params(rng, shape, odd):
    if odd and rng.random() < 0.1:
        return [rng.choice(ODD) for _ in range(1 if shape in ("key", "small") else 2)]
    key = rng.randrange(-3, ROWS + 3)
    if shape == "key":
        return [key if rng.random() < 0.7 else rng.randrange(ROWS // 3)]
    if shape == "range":
        return [key, key + rng.choice([0, 3, 20, 150])]
    small = rng.randrange(-1, 15)
    if shape == "small":
        return [small]
    return [small, rng.randrange(-3, ROWS + 3)]


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        if rng.random() < 0.9:
            # a: 13 values, NULL on some; a = 7 and a = 3 make the sources'
            # and the statements' divisions fail.
            both("INSERT INTO t VALUES ($1, $2, $3)",
                 [i, None if rng.random() < 0.1 else rng.randrange(13), f"c{rng.randrange(50)}"])
        # Three edges a source; dst runs over every key once, 0 on one edge.
        both("INSERT INTO e VALUES ($1, $2, $3)", [i % (ROWS // 3), i * 7919 % ROWS, f"k{rng.randrange(2)}"])
        both("INSERT INTO u VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(ROWS), None if rng.random() < 0.1 else rng.randrange(9)])
    d.execute("COMMIT")


def transcript(d, oracle=None):
    """Per call: the statement, its parameters, our outcome and, with
    `oracle` (filled alike), SQLite's rows in the same form."""
    rng = random.Random(95)
    seed(d, rng, oracle)
    out = []
    for _ in range(600):
        sql, shape, _ = statement(rng)
        values = params(rng, shape, True)
        lite = None
        if oracle is not None:
            rows = oracle.execute(sql.replace("$1", "?1").replace("$2", "?2"), values).fetchall()
            lite = settled(sql, ("rows", (), [tuple((type(v).__name__, repr(v)) for v in row) for row in rows]))[2]
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(values), settled(sql, outcome(lambda: d.query(sql, values))), lite))
    return out


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"p{switches}.db", switches, transcript)


def test_planned_shapes_keep_their_recorded_outcomes(monkeypatch, tmp_path):
    lite = sqlite3.connect(":memory:")
    calls = transcript_with(monkeypatch, tmp_path / "recorded.db", "", lambda d: transcript(d, lite))
    # Each statement runs twice; the second run tells the first's story.
    for first, second in zip(calls[::2], calls[1::2]):
        assert first == second, first[:2]
    got = calls[::2]
    entries = json.loads(json.dumps([{"sql": sql, "params": values, "outcome": told}
                                     for sql, values, told, _ in got]))
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        with open(RECORDED, "w") as f:
            # A call a line, so that a difference reads line by line.
            f.write("[\n" + ",\n".join(json.dumps(entry) for entry in entries) + "\n]\n")
    with open(RECORDED) as f:
        want = json.load(f)
    assert len(entries) == len(want)
    for i, (a, b) in enumerate(zip(entries, want)):
        where = f"call {i}: {a['sql']} {a['params']}"
        assert a["sql"] == b["sql"] and a["params"] == b["params"], where
        if a["outcome"] == b["outcome"]:
            continue
        # An error may give way to rows where the failing condition sat only
        # on rows the key bounds exclude: the rows are then SQLite's (whose
        # division by zero is NULL, and keeps no row).
        assert b["outcome"][0] == "error" and a["outcome"][0] == "rows", where
        assert a["outcome"][2] == json.loads(json.dumps(got[i][3])), where


def test_planned_shapes_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_planned_shapes_answer_as_sqlite_does():
    seed_value = int(os.environ.get("DZ_SEED", 95))
    rng = random.Random(seed_value)
    ours = dz.connect(None, key="correct horse", options=dz.DatabaseOptions(argon2_profile="iot"))
    oracle = sqlite3.connect(":memory:")
    seed(ours, rng, oracle)
    for step in range(500):
        sql, shape, fails = statement(rng)
        values = params(rng, shape, False)
        want = oracle.execute(sql.replace("$1", "?1").replace("$2", "?2"), values).fetchall()
        for _ in range(2):
            try:
                got = ours.query(sql, values).rows
            except dz.DataError:
                # A division by zero on a row the statement reads; SQLite's
                # is NULL.
                assert fails, (seed_value, step, sql, values)
                break
            # Rows despite a condition that can fail: it failed on no row the
            # statement reads, and SQLite, whose division by zero is NULL and
            # so keeps no row it fails on, returns the same.
            if "ORDER BY" not in sql:
                got, want = sorted(got, key=repr), sorted(want, key=repr)
            assert got == want, (seed_value, step, sql, values)
    ours.close()


"""Subqueries pinned on a seeded, file-backed workload read through a small
page pool: correlated scalar, [NOT] EXISTS and [NOT] IN subqueries whose
outer side a key range bounds (narrow or wide), over an INTEGER primary
key, a composite one, a secondary index, a column with neither and an
empty table; uncorrelated IN lists driving the outer table by its key or
an index. The inner sides hold NULL keys, duplicate keys and zeros that
make a condition fail (division by zero). The transcript (rows, in the
order returned under an ORDER BY, error classes and texts) must stay as
recorded; the compiled roads must tell the general executor's story; and
where the two engines' semantics agree (no failing condition), the rows
are SQLite's."""
import os
import random
import sqlite3

import dadidazod as dz

from road_transcripts import (assert_reads_answer_as_sqlite, assert_recorded, assert_same_story, mirrored_schema,
                              outcome, settled, transcript_with)

GOLDEN = "cda614bd291ddac5ad2b8a5f2ae241f686144beef9f3fd17596707ce661f64b7"

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE z (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)"]

RANGE = "t.id BETWEEN $1 AND $2"

# (statement, parameter shape, whether SQLite reads it alike for integer
# parameters); "range" parameters are a key range, "key" one value.
READS = [
    (f"SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE {RANGE}", "range", True),
    ("SELECT t.id, (SELECT max(dst) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $1 + 9", "key", True),
    (f"SELECT t.id, (SELECT sum(v) FROM u WHERE u.t_id = t.id) FROM t WHERE {RANGE}", "range", True),
    (f"SELECT t.id, (SELECT count(*) FROM u WHERE t.a = u.t_id) FROM t WHERE {RANGE}", "range", True),
    (f"SELECT t.id, (SELECT count(*) FROM z WHERE z.t_id = t.id) FROM t WHERE {RANGE}", "range", True),
    (f"SELECT t.id, (SELECT count(*) FROM e WHERE e.dst = t.id) FROM t WHERE {RANGE}", "range", True),
    (f"SELECT t.id, (SELECT count(*) FROM u WHERE u.t_id = t.id AND 5 / u.v > 0) FROM t WHERE {RANGE}",
     "range", False),
    (f"SELECT t.id, (SELECT v FROM u WHERE u.id = t.id) FROM t WHERE {RANGE}", "range", True),
    (f"SELECT t.id, (SELECT v FROM u WHERE u.t_id = t.id) FROM t WHERE {RANGE}", "range", False),
    (f"SELECT id, c FROM t WHERE {RANGE} AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v > t.a)",
     "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND EXISTS (SELECT 1 FROM u WHERE t.a = u.t_id)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND EXISTS (SELECT 1 FROM z WHERE z.t_id = t.id)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND NOT EXISTS (SELECT 1 FROM z WHERE z.t_id = t.id)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND 10 / u.v > 1)",
     "range", False),
    (f"SELECT id FROM t WHERE {RANGE} AND NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND t.a / u.v > 1)",
     "range", False),
    (f"SELECT id FROM t WHERE {RANGE} AND id IN (SELECT t_id FROM u WHERE u.v = t.a % 20)", "range", True),
    (f"SELECT id FROM t WHERE {RANGE} AND id NOT IN (SELECT t_id FROM u WHERE u.v = t.a % 20)", "range", True),
    ("SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", "none", True),
    ("SELECT c FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1)", "key", True),
    ("SELECT id, c FROM t WHERE id IN (SELECT t_id FROM u WHERE v = $1 % 20)", "key", True),
    ("SELECT id FROM t WHERE id NOT IN (SELECT t_id FROM u WHERE v = $1 % 20) AND id < 60", "key", True),
    ("SELECT id FROM t WHERE a IN (SELECT dst FROM e WHERE src = $1)", "key", True),
    ("SELECT id FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1) AND a > 100", "key", True),
    ("SELECT id FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1) ORDER BY id DESC LIMIT 3", "key", True),
    ("SELECT id FROM t WHERE id IN (SELECT t_id FROM z)", "none", True),
    ("SELECT id FROM t WHERE id IN (SELECT 100 / v FROM u WHERE t_id = $1)", "key", False),
    ("SELECT id FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1) AND 7 / (a - 5) > 0", "key", False),
]

ROWS = 3000
ODD = [2**63 - 1, -(2**63), 2.5, 3.0, "7", "x", None, True]


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        both("INSERT INTO t VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(ROWS), f"c{rng.randrange(10**6):06d}"])
        if rng.random() < 0.8:
            both("INSERT INTO e VALUES ($1, $2, $3)", [i % 700, i // 700 * 10 + rng.randrange(10), f"k{rng.randrange(3)}"])
        # Duplicate and NULL keys; v = 0 makes a division fail.
        both("INSERT INTO u VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(ROWS), rng.randrange(20)])
    d.execute("COMMIT")
    return both


def param(rng, shape, odd):
    if shape == "none":
        return []
    if odd and rng.random() < 0.2:
        return [rng.choice(ODD) for _ in range(2 if shape == "range" else 1)]
    low = rng.randrange(-5, ROWS + 5)
    if shape == "key":
        return [low if rng.random() < 0.5 else rng.randrange(700)]
    return [low, low + rng.choice([0, 1, 9, 99, rng.randrange(1000)])]


def transcript(d):
    rng = random.Random(95)
    seed(d, rng)
    out = []
    for step in range(500):
        if step % 50 == 49:
            i = rng.randrange(ROWS)
            d.execute("BEGIN")
            d.execute("UPDATE t SET a = $1 WHERE id = $2", [rng.randrange(ROWS), i])
            d.execute("DELETE FROM t WHERE id = $1", [i + 1])
            d.execute("DELETE FROM e WHERE src = $1", [i % 700])
            d.execute("UPDATE u SET t_id = $1 WHERE id = $2", [i, rng.randrange(ROWS)])
            d.execute("COMMIT")
        sql, shape, _ = rng.choice(READS)
        params = param(rng, shape, True)
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(params), settled(sql, outcome(lambda: d.query(sql, params)))))
    return out



def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"s{switches}.db", switches, transcript)


def test_subqueries_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_subqueries_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_subqueries_answer_as_sqlite_does():
    seed_value = int(os.environ.get("DZ_SEED", 95))
    rng = random.Random(seed_value)
    ours = dz.connect(None, key="correct horse")
    oracle = sqlite3.connect(":memory:")
    seed(ours, rng, oracle)
    assert_reads_answer_as_sqlite(ours, oracle, rng, seed_value, 300, READS, param)
    ours.close()

"""Key and index bounds written as expressions of literals and parameters
(arithmetic, casts, deterministic calls), pinned on a seeded, file-backed
workload read through a small page pool: an INTEGER primary key, a
composite one, a secondary index, and an empty table, with parameters that
hit, miss, are no integer or make the bound fail (overflow, division by
zero, a bad cast). The transcript (rows, in the order returned under an
ORDER BY, error classes and texts) must stay as recorded; the compiled roads must tell the
general executor's story; and where the two engines' semantics agree (no
failing bound), the rows are SQLite's."""
import os
import random
import sqlite3

import dadidazod as dz

from road_transcripts import (assert_reads_answer_as_sqlite, assert_recorded, assert_same_story, mirrored_schema,
                              outcome, settled, transcript_with)

GOLDEN = "4efe4ce51a9169c16f96b9d672e23b4c9c93c835160d8dabbbd3f23f49c2cf7d"

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)"]

# (statement, parameters, whether SQLite reads it alike for integer parameters)
READS = [
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 99", 1, True),
    ("SELECT id, c FROM t WHERE id = 5 + 1", 0, True),
    ("SELECT * FROM t WHERE id = $1 + 1", 1, True),
    ("SELECT * FROM t WHERE id >= $1 AND id < $1 + 100", 1, True),
    ("SELECT id, a FROM t WHERE a = $1 * 2", 1, True),
    ("SELECT * FROM t WHERE id IN ($1, $1 + 1)", 1, True),
    ("SELECT * FROM t WHERE id = CAST($1 AS INTEGER)", 1, True),
    ("SELECT * FROM t WHERE id = abs($1)", 1, True),
    ("SELECT * FROM t WHERE id = -$1", 1, True),
    ("SELECT * FROM t WHERE id = $1 + 0.5", 1, True),
    ("SELECT id FROM t WHERE id < $1 + 0.5 AND id > $1 - 2.5", 1, True),
    ("SELECT id, a FROM t WHERE a IN ($1, $1 + 1, $1 * 2)", 1, True),
    ("SELECT id, a FROM t WHERE a >= $1 - 3 AND a < $1 + 3", 1, True),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 9 ORDER BY id DESC LIMIT 3", 1, True),
    ("SELECT * FROM t WHERE id = $1 + 1 AND a > 10", 1, True),
    ("SELECT * FROM e WHERE src = $1 + 1", 1, True),
    ("SELECT * FROM e WHERE src = $1 AND dst = $1 * 3 % 50", 1, True),
    ("SELECT * FROM e WHERE src IN ($1, $1 + 2) AND dst < $1 + 20", 1, True),
    ("SELECT * FROM e WHERE src = $1 AND dst = $2 AND kind = 'k' || CAST($2 % 3 AS TEXT)", 2, True),
    ("SELECT id FROM t WHERE id = CAST(random() * 0 AS INTEGER)", 0, True),
    ("SELECT * FROM t WHERE id = $1 / $2", 2, False),
    ("SELECT * FROM t WHERE id BETWEEN $1 / $2 AND $1", 2, False),
    ("SELECT id FROM t WHERE a = $1 / $2", 2, False),
    ("SELECT * FROM t WHERE id = CAST($1 AS INTEGER) + 1", 1, False),
    ("SELECT * FROM e WHERE src = $1 / $2", 2, False),
    ("SELECT * FROM z WHERE id = $1 + 1", 1, False),
    ("SELECT * FROM z WHERE id BETWEEN $1 AND $1 + 99", 1, False),
    ("SELECT * FROM z WHERE id = $1 / $2", 2, False),
]

ROWS = 3000
ODD = [2**63 - 1, -(2**63), 2**63 - 50, 2.5, 3.0, -0.0, "7", "x", None, True]


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        both("INSERT INTO t VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(400), f"c{rng.randrange(10**6):06d}"])
        if rng.random() < 0.8:
            both("INSERT INTO e VALUES ($1, $2, $3)", [i % 700, i // 700 * 10 + rng.randrange(10), f"k{rng.randrange(3)}"])
    d.execute("COMMIT")
    return both


def param(rng, n, odd):
    if n == 0:
        return []
    if odd and rng.random() < 0.25:
        return [rng.choice(ODD) for _ in range(n)]
    values = [rng.randrange(-5, ROWS + 5)]
    if n == 2:
        values.append(rng.choice([0, 1, 2, 3, rng.randrange(50)]))
    return values


def transcript(d):
    rng = random.Random(90)
    seed(d, rng)
    out = []
    for step in range(700):
        if step % 50 == 49:
            i = rng.randrange(ROWS)
            d.execute("BEGIN")
            d.execute("UPDATE t SET a = $1 WHERE id = $2", [rng.randrange(400), i])
            d.execute("DELETE FROM t WHERE id = $1", [i + 1])
            d.execute("DELETE FROM e WHERE src = $1", [i % 700])
            d.execute("COMMIT")
        sql, n, _ = rng.choice(READS)
        params = param(rng, n, True)
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(params), settled(sql, outcome(lambda: d.query(sql, params)))))
    return out



def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"k{switches}.db", switches, transcript)


def test_key_bound_expressions_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_key_bounds_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_key_bound_expressions_answer_as_sqlite_does():
    seed_value = int(os.environ.get("DZ_SEED", 90))
    rng = random.Random(seed_value)
    ours = dz.connect(None, key="correct horse")
    oracle = sqlite3.connect(":memory:")
    seed(ours, rng, oracle)
    # random() is not SQLite's.
    reads = [(sql, n, alike and "random()" not in sql) for sql, n, alike in READS]
    assert_reads_answer_as_sqlite(ours, oracle, rng, seed_value, 400, reads, param)
    ours.close()

"""MIN and MAX after an equality prefix of an index or of a composite
primary key, and index reads whose key bound or columns lie in the index
entry (an entry carries its row's primary key), pinned on a seeded,
file-backed workload read through a small page pool: NULLs in the indexed
columns, duplicates, an empty table, parameters that hit, miss, are no
integer or make a bound fail, and row conditions that fail. The transcript
must stay as recorded; the fused roads must tell the general executor's
story; where the two engines' semantics agree, the rows are SQLite's. The
reads are bounded: each statement reads the entries its keys reach, not
the whole table."""
import os
import random
import sqlite3

import pytest

import dadidazod as dz

from road_transcripts import (assert_reads_answer_as_sqlite, assert_recorded, assert_same_story, mirrored_schema,
                              outcome, settled, transcript_with)

# Re-recorded once: `max(id) WHERE a = $1 AND 100 / (id % 7) > 0` with a
# value no row holds gives NULL, as SQLite does, where the fused walk over
# the whole table used to meet a failing row outside the bound.
GOLDEN = "43006fe521a24851f72b7b95335f7f440fa067a43d98955d104951f8aaee6611"

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER, s TEXT)",
          "CREATE INDEX w_gb ON w (g, b)",
          "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX z_a ON z (a)"]

# (statement, parameters, whether SQLite reads it alike for integer parameters)
READS = [
    ("SELECT max(id) FROM t WHERE a = $1", 1, True),
    ("SELECT min(id) FROM t WHERE a = $1", 1, True),
    ("SELECT min(id), max(id), max(id) FROM t WHERE a = $1 AND id < $2", 2, True),
    ("SELECT max(id) FROM t WHERE a = $1 AND id >= $2", 2, True),
    ("SELECT max(id) FROM t WHERE a = $1 + 1", 1, True),
    ("SELECT max(id) FROM t WHERE a = $1 / $3", 3, False),
    ("SELECT max(id) FROM t WHERE a = $1 AND 100 / (id % 7) > 0", 1, False),
    ("SELECT max(id) FROM t WHERE a = $1 AND c > 'c5'", 1, True),
    ("SELECT max(id) FROM t WHERE a IS NULL", 0, True),
    ("SELECT max(dst) FROM e WHERE src = $1", 1, True),
    ("SELECT min(dst), max(dst) FROM e WHERE src = $1 + 1", 1, True),
    ("SELECT max(dst) FROM e WHERE src = $1 AND dst < $2", 2, True),
    ("SELECT min(kind), max(kind) FROM e WHERE src = $1 AND dst = $2", 2, True),
    ("SELECT min(b) FROM w WHERE g = $1", 1, True),
    ("SELECT max(b) FROM w WHERE g = $1", 1, True),
    ("SELECT min(b), max(b) FROM w WHERE g = $1 AND b < $2", 2, True),
    ("SELECT max(b) FROM w WHERE g = $1 AND s <> 'x'", 1, True),
    ("SELECT max(b) FROM w WHERE g = $1 AND 10 / (b % 3) > 0", 1, False),
    ("SELECT max(id) FROM z WHERE a = $1", 1, True),
    ("SELECT min(id), max(id) FROM z WHERE a = $1 AND id < $2", 2, True),
    ("SELECT id FROM t WHERE a = $1 AND id < $2", 2, True),
    ("SELECT id, a FROM t WHERE a = $1 AND id BETWEEN $2 AND $2 + 500", 2, True),
    ("SELECT id FROM t WHERE a = $1 AND id > $2 ORDER BY id DESC LIMIT 3", 2, True),
    ("SELECT id FROM t WHERE a = $1 AND id < $2 / $3", 3, False),
    ("SELECT id FROM t WHERE a = $1 AND id < $2 AND 100 / (id % 5) > 1", 2, False),
    ("SELECT count(*) FROM t WHERE a = $1 AND id < $2", 2, True),
    ("SELECT id, c FROM t WHERE a IN ($1, $1 + 1, $1 + 2) AND id < $2", 2, True),
    ("SELECT id FROM t WHERE a IN ($1, $1 + 1) AND id >= $2 ORDER BY id", 2, True),
    ("SELECT id, c FROM t WHERE a IN ($1, $1 / $3) AND id < $2", 3, False),
    ("SELECT id, b FROM w WHERE g = $1 AND id < $2", 2, True),
    ("SELECT id FROM w WHERE g IN ($1, $1 + 1) AND b = $2 AND id > 100", 2, True),
    ("SELECT id FROM z WHERE a = $1 AND id < $2", 2, True),
]

ROWS = 3000
ODD = [2**63 - 1, -(2**63), 2.5, 3.0, "7", "x", None, True]


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        both("INSERT INTO t VALUES ($1, $2, $3)",
             [i, None if rng.random() < 0.1 else rng.randrange(97), f"c{rng.randrange(10)}"])
        if rng.random() < 0.8:
            both("INSERT INTO e VALUES ($1, $2, $3)", [i % 700, i // 700 * 10 + rng.randrange(10), f"k{rng.randrange(3)}"])
        if rng.random() < 0.5:
            both("INSERT INTO w VALUES ($1, $2, $3, $4)",
                 [i, rng.randrange(40), None if rng.random() < 0.2 else rng.randrange(-30, 30), rng.choice("xyz")])
    d.execute("COMMIT")
    return both


def param(rng, n, odd):
    if n == 0:
        return []
    if odd and rng.random() < 0.2:
        return [rng.choice(ODD) for _ in range(n)]
    values = [rng.randrange(-2, 100)]
    if n >= 2:
        values.append(rng.choice([rng.randrange(-40, 40), rng.randrange(ROWS + 5), rng.randrange(10)]))
    if n >= 3:
        values.append(rng.choice([0, 1, 2, 3]))
    return values


def transcript(d):
    rng = random.Random(95)
    seed(d, rng)
    out = []
    for step in range(800):
        if step % 50 == 49:
            i = rng.randrange(ROWS)
            d.execute("BEGIN")
            d.execute("UPDATE t SET a = $1 WHERE id = $2", [rng.choice([None, rng.randrange(97)]), i])
            d.execute("DELETE FROM t WHERE id = $1", [i + 1])
            d.execute("DELETE FROM e WHERE src = $1 AND dst > $2", [i % 700, rng.randrange(40)])
            d.execute("UPDATE w SET b = NULL WHERE g = $1 AND id > $2", [rng.randrange(40), i])
            d.execute("COMMIT")
        sql, n, _ = rng.choice(READS)
        params = param(rng, n, True)
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(params), settled(sql, outcome(lambda: d.query(sql, params)))))
    return out



def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"i{switches}.db", switches, transcript)


def test_index_entry_reads_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_index_entry_reads_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_index_entry_reads_answer_as_sqlite_does():
    seed_value = int(os.environ.get("DZ_SEED", 95))
    rng = random.Random(seed_value)
    ours = dz.connect(None, key="correct horse")
    oracle = sqlite3.connect(":memory:")
    seed(ours, rng, oracle)
    assert_reads_answer_as_sqlite(ours, oracle, rng, seed_value, 500, READS, param)
    ours.close()

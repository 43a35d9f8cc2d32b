"""The point roads of the statement bench pinned on a seeded, file-backed
workload read through a small page pool: SELECTs by a secondary index, by
the primary key and over a key range, whole rows and narrowed or repeated
lists, with parameters of every kind the binding converts (hits, misses,
NULLs, conversions that fail), writes between the reads. The transcript
(columns, each value's type and repr in the order returned, error classes
and texts) must stay as recorded, and the compiled roads must tell the same
story as the general executor."""
import datetime as dt
import decimal
import random

import numpy as np

from road_transcripts import assert_recorded, assert_same_story, outcome, transcript_with

GOLDEN = "912259dff9fb280e344bf84520c5980a181a734d88f61d9e5d3e0198642d77c3"

SCHEMA = ("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER NOT NULL, grp INTEGER NOT NULL, v REAL NOT NULL, "
          "s TEXT NOT NULL);"
          "CREATE INDEX t_k ON t (k);"
          "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT, b BLOB);"
          "CREATE INDEX u_k ON u (k)")

READS = [
    ("SELECT id, k, grp, v, s FROM t WHERE k = $1", 1),
    ("SELECT * FROM t WHERE k = $1", 1),
    ("SELECT s, id FROM t WHERE k = $1", 1),
    ("SELECT id, k, grp, v, s FROM t WHERE id = $1", 1),
    ("SELECT id, k, grp, v, s FROM t WHERE id BETWEEN $1 AND $2", 2),
    ("SELECT * FROM u WHERE k = $1", 1),
    ("SELECT b, v, v, id FROM u WHERE k = $1", 1),
]

class Opaque:
    """A parameter the binding refuses."""

    def __repr__(self):
        return "Opaque()"


# Keys hit, miss, sit at the ends of the integer range or are no integer.
ODD_PARAMS = [Opaque(), -1, 2**63 - 1, -(2**63), 3.0, 3.5, -0.0, "3", "x", None, True, np.int64(6), np.float64(9.0),
              decimal.Decimal("12"), b"\x03", dt.date(2020, 1, 1), [3], {"a": 3}]


def seed(d, rng):
    d.execute_script(SCHEMA)
    d.execute("BEGIN")
    for i in range(3000):
        # About a third of the keys repeat, a third are missing.
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)",
                  [i, rng.randrange(2000), rng.randrange(100), round(rng.random() * 1000, 3),
                   f"name-{rng.randrange(10**9):09d}"])
        d.execute("INSERT INTO u VALUES ($1, $2, $3, $4, $5)",
                  [i, None if rng.random() < 0.2 else rng.randrange(300),
                   None if rng.random() < 0.2 else rng.choice([0.0, -0.0, 1e300, rng.random()]),
                   None if rng.random() < 0.2 else "é" * rng.randrange(3) + str(i),
                   None if rng.random() < 0.2 else bytes([i % 256, 0])])
    d.execute("COMMIT")


def param(rng, n):
    if rng.random() < 0.03:
        return [1] * (n + 1)  # one parameter too many
    if rng.random() < 0.2:
        return [rng.choice(ODD_PARAMS) for _ in range(n)]
    a = rng.randrange(-5, 3005)
    return [a] if n == 1 else [a, a + rng.randrange(-2, 120)]



def transcript(d):
    rng = random.Random(19)
    seed(d, rng)
    out = []
    for step in range(600):
        if step % 40 == 39:
            # Rows move between keys, go and come back.
            i = rng.randrange(3000)
            d.execute("BEGIN")
            d.execute("UPDATE t SET k = $1 WHERE id = $2", [rng.randrange(2000), i])
            d.execute("UPDATE u SET k = $1, s = $2 WHERE id = $3", [rng.choice([None, 7]), None, i])
            d.execute("DELETE FROM t WHERE id = $1", [i + 1])
            d.execute("COMMIT")
        sql, n = rng.choice(READS)
        params = param(rng, n)
        # The second run may be answered by the compiled caches.
        for _ in range(2):
            out.append((sql, repr(params), outcome(lambda: d.query(sql, params))))
    return out


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"g{switches}.db", switches, transcript)


def test_point_roads_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_point_roads_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))

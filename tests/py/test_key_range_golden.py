"""Ranges on the key column after the leading equalities of a composite
primary key (`src BETWEEN $1 AND $2`, `src = $1 AND dst > $2`, text keys,
a three-column key's last column, beside a list on the columns before it,
and in subqueries keyed by the outer rows), pinned on a seeded, file-backed
workload read through a small page pool: both bounds or one, empty ranges,
BETWEEN with its low end above its high end, bounds of other types (REAL,
TEXT, NULL, the integer limits), conditions beside the range that fail on
some rows, aggregates, GROUP BY, MIN/MAX, ORDER BY ... LIMIT both ways, and
UPDATE and DELETE under such ranges. The transcript (rows in the order
returned, error classes and texts, rows changed) must stay as recorded;
the compiled roads must tell the general executor's story; and where the
two engines' semantics agree, the rows are SQLite's.

The record changed only where a range came to bound the read and a
condition written before it fails on rows outside it alone: such rows are no
longer read, so these give their rows (or change none) instead of the
division's error: `100 / (dst - 7) > 0 AND src >= $1 AND src <= $2`,
`count(*), max(note) ... WHERE 100 / (dst - 7) > 0 AND src > $1`,
`1 / (src - 3) <> 0 AND src > $1 ORDER BY src, dst LIMIT 5` and the UPDATE
of p under `10 / (b - 3) <> 0 AND a >= $1 AND a < $2`. Written after the
range, the conditions were never reached on those rows."""
import random

from road_transcripts import (assert_recorded, assert_same_story, assert_seeded_reads_answer_as_sqlite, changes,
                              drawn_read, mirrored_schema, read_line, read_twice, transcript_with)

GOLDEN = "22b52b386151a9981521217711ce65e27367e5f17a1d830a4f43a3203d7e4023"

SCHEMA = ["CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, note TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (tag TEXT, n INTEGER, v TEXT, PRIMARY KEY (tag, n))",
          "CREATE TABLE p (a INTEGER, b INTEGER, c INTEGER, PRIMARY KEY (a, b))"]

# (statement, parameters, whether SQLite reads it alike for integer parameters)
READS = [
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2", 2, True),
    ("SELECT src, dst, kind FROM e WHERE src > $1", 1, True),
    ("SELECT src, dst, kind FROM e WHERE src >= $1 AND src <= $2", 2, True),
    ("SELECT src, dst, kind FROM e WHERE src < $1 AND src >= $2 AND kind <> 'k1'", 2, True),
    ("SELECT src, dst FROM e WHERE src BETWEEN $1 AND $2 AND 100 / (dst - 7) > 0", 2, False),
    ("SELECT src, dst FROM e WHERE 100 / (dst - 7) > 0 AND src >= $1 AND src <= $2", 2, False),
    ("SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", 2, True),
    ("SELECT count(*), sum(dst), min(kind), max(note) FROM e WHERE src >= $1 AND src < $2", 2, True),
    ("SELECT count(*) FROM e WHERE src > $1 AND 100 / (dst - 7) > 0", 1, False),
    ("SELECT count(*), max(note) FROM e WHERE 100 / (dst - 7) > 0 AND src > $1", 1, False),
    ("SELECT src, count(*) FROM e WHERE src >= $1 AND src <= $2 GROUP BY src", 2, True),
    ("SELECT src, sum(dst) FROM e WHERE src > $1 AND src < $2 AND 10 / (dst - 7) < 100 GROUP BY src", 2, False),
    ("SELECT min(src), max(src) FROM e WHERE src BETWEEN $1 AND $2", 2, True),
    ("SELECT max(dst) FROM e WHERE src = $1 AND dst < $2", 2, True),
    ("SELECT min(dst) FROM e WHERE src = $1 AND dst > $2 AND kind <> 'k0'", 2, True),
    ("SELECT max(dst) FROM e WHERE 10 / (dst - 7) <> 0 AND src = $1 AND dst < $2", 2, False),
    ("SELECT src, dst FROM e WHERE 1 / (src - 3) <> 0 AND src > $1 ORDER BY src, dst LIMIT 5", 1, False),
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2 ORDER BY src, dst LIMIT 3", 2, True),
    ("SELECT src, dst, kind FROM e WHERE src BETWEEN $1 AND $2 ORDER BY src, dst, kind LIMIT 4 OFFSET 2", 2, True),
    ("SELECT src, dst, kind FROM e WHERE src >= $1 ORDER BY src DESC, dst DESC, kind DESC LIMIT 4", 1, True),
    ("SELECT src, dst FROM e WHERE src < $1 ORDER BY src DESC, dst DESC, kind DESC LIMIT 3", 1, True),
    ("SELECT * FROM e WHERE src = $1 AND dst BETWEEN $2 AND $3", 3, True),
    ("SELECT src, dst, kind FROM e WHERE src = $1 AND dst > $2 AND 10 / (dst - $3) > 0", 3, False),
    ("SELECT src, dst, kind FROM e WHERE src = $1 AND dst = $2 AND kind > $3", 3, False),
    ("SELECT count(*) FROM e WHERE src = $1 AND dst <= $2", 2, True),
    ("SELECT dst, count(*) FROM e WHERE src = $1 AND dst >= $2 GROUP BY dst", 2, True),
    ("SELECT dst, kind FROM e WHERE src = $1 AND dst < $2 ORDER BY dst DESC, kind DESC LIMIT 2", 2, True),
    ("SELECT src, dst, kind FROM e WHERE src IN ($1, $2, $3) AND dst < $4", 4, True),
    ("SELECT src, dst FROM e WHERE src IN ($1, $2) AND dst BETWEEN $3 AND $4 ORDER BY src DESC, dst DESC, kind DESC "
     "LIMIT 3", 4, True),
    ("SELECT src, dst FROM e WHERE src = $1 AND dst IN ($2, $3, $4) AND kind >= $5", 5, False),
    ("SELECT b, (SELECT count(*) FROM e WHERE e.src = p.a AND e.dst < $1) FROM p WHERE a BETWEEN $2 AND $3", 3, True),
    ("SELECT a, b FROM p WHERE EXISTS (SELECT 1 FROM e WHERE e.src = p.a AND e.dst > $1 AND 100 / (e.dst - 7) > 0) "
     "AND a < $2", 2, False),
    ("SELECT * FROM w WHERE tag >= 't' || $1 AND tag < 't' || $2", 2, True),
    ("SELECT n FROM w WHERE tag = 't' || $1 AND n BETWEEN $2 AND $3", 3, True),
    ("SELECT count(*) FROM w WHERE tag > 't' || $1", 1, True),
    ("SELECT * FROM p WHERE a > $1 AND b < $2", 2, True),
    ("SELECT a, b FROM p WHERE a = $1 AND b >= $2 AND 10 / (c - $2) > 0", 2, False),
    ("SELECT a, sum(c) FROM p WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, True),
]

# Statements that change rows under a range, with their parameter counts.
WRITES = [
    ("UPDATE e SET note = 'u' || note WHERE src BETWEEN $1 AND $2 AND 100 / (dst - 7) > 0", 2),
    ("UPDATE p SET c = c + 1 WHERE a = $1 AND b > $2", 2),
    ("DELETE FROM e WHERE src = $1 AND dst >= $2", 2),
    ("DELETE FROM p WHERE a > $1 AND a <= $2 AND 10 / (b - 3) <> 0", 2),
    ("UPDATE p SET c = c - 1 WHERE 10 / (b - 3) <> 0 AND a >= $1 AND a < $2", 2),
    ("DELETE FROM e WHERE 100 / (dst - 7) > 0 AND src BETWEEN $1 AND $2", 2),
]

ROWS = 2500
SOURCES = 100
ODD = [2**63 - 1, -(2**63), 5.5, 7.0, -0.5, "7", "x", None, True]


def note(rng, i):
    # Some values long enough to be stored in overflow chains.
    return f"n{i}-" + ("y" * 9000 if rng.random() < 0.03 else "x" * rng.randrange(40))


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        # dst = 7 only under src 0..9: a division by (dst - 7) fails there.
        src = rng.randrange(SOURCES)
        dst = rng.randrange(-50, 50)
        if dst == 7 and src >= 10:
            dst = 8
        both("INSERT INTO e VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
             [src, dst, f"k{rng.randrange(3)}", note(rng, i)])
        if i % 5 == 0:
            both("INSERT INTO w VALUES ($1, $2, $3)", [f"t{rng.randrange(40)}", i, f"v{i}"])
        if i % 3 == 0:
            both("INSERT INTO p VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                 [rng.randrange(60), rng.randrange(30), rng.randrange(-5, 5)])
    d.execute("COMMIT")


def param(rng, n, odd):
    if odd and rng.random() < 0.2:
        return [rng.choice(ODD) for _ in range(n)]
    out = []
    for _ in range(n):
        r = rng.random()
        out.append(rng.randrange(-3, SOURCES + 3) if r < 0.6 else rng.randrange(-50, 50))
    return out


def transcript(d):
    rng = random.Random(99)
    seed(d, rng)
    out = []
    for step in range(600):
        if step % 40 == 39:
            sql, n = rng.choice(WRITES)
            params = param(rng, n, True)
            d.execute("BEGIN")
            out.append((sql, repr(params), changes(d, sql, params)))
            if rng.random() < 0.5:
                d.execute("COMMIT")
            else:
                # Rows the transaction changed, read before it is undone.
                out.append(read_line(d, *drawn_read(rng, READS, param, False)))
                d.execute("ROLLBACK")
            continue
        out += read_twice(d, *drawn_read(rng, READS, param, True))
    return out


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"r{switches}.db", switches, transcript)


def test_key_ranges_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_key_ranges_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_key_ranges_answer_as_sqlite_does():
    assert_seeded_reads_answer_as_sqlite(seed, 99, 400, READS, param)

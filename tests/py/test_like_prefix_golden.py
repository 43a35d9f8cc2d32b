"""`name LIKE 'ab%'` over an indexed or key TEXT column: prefixes with and
without letters (LIKE folds ASCII case), wildcards inside and at the start,
no wildcard, `_`, non-ASCII text, an ESCAPE, NOT LIKE, NULL and non-text
patterns, a pattern past the length limit, beside other bounds and inside
write transactions, pinned on a seeded, file-backed workload read through
a small page pool. The transcript (rows, error classes and texts) must stay
as recorded; the compiled roads must tell the general executor's story;
the rows are SQLite's (whose LIKE also folds ASCII case); and a prefix
reads the entries under it, not the whole table."""
import random

import dadidazod as dz

from compile_switches import K
from planned_tables import scanned
from road_transcripts import (assert_recorded, assert_same_story, assert_seeded_reads_answer_as_sqlite, mirrored_schema,
                              reads_between_write_transactions, settled, transcript_with)

GOLDEN = "f2a2adaf4b4401e1b00f9b3bcb8bed9aa0f91b0ae379ad742c362fc643dae5be"

SCHEMA = ["CREATE TABLE n (id INTEGER PRIMARY KEY, name TEXT, tag TEXT, v INTEGER)",
          "CREATE INDEX n_name ON n (name)",
          "CREATE TABLE k (code TEXT PRIMARY KEY, v INTEGER)"]

# (statement, parameter count, whether SQLite answers it alike)
READS = [
    ("SELECT id, name FROM n WHERE name LIKE $1", 1, True),
    ("SELECT id FROM n WHERE name LIKE $1 AND v > $2", 2, True),
    ("SELECT * FROM n WHERE name LIKE $1 AND id BETWEEN $2 AND $2 + 300", 2, True),
    ("SELECT count(*) FROM n WHERE name LIKE $1", 1, True),
    ("SELECT id, name FROM n WHERE name LIKE $1 ORDER BY name, id LIMIT 5", 1, True),
    ("SELECT id FROM n WHERE name NOT LIKE $1 AND id < 50", 1, True),
    ("SELECT id, tag FROM n WHERE tag LIKE $1", 1, True),
    ("SELECT id FROM n WHERE name LIKE $1 ESCAPE '!'", 1, False),
    ("SELECT id FROM n WHERE name LIKE $1 OR v = $2", 2, True),
    ("SELECT code, v FROM k WHERE code LIKE $1", 1, True),
    ("SELECT count(*), max(v) FROM k WHERE code LIKE $1 AND v < $2", 2, True),
]

WRITES = [
    ("UPDATE n SET name = $1 WHERE id = $2", 2),
    ("INSERT INTO n VALUES ($2 + 10000, $1, NULL, 0) ON CONFLICT DO NOTHING", 2),
    ("DELETE FROM n WHERE name LIKE $1", 1),
    ("INSERT INTO k VALUES ($1, $2) ON CONFLICT DO NOTHING", 2),
]

ROWS = 2000
LETTERS = "abAB_%!éz0"


def word(rng):
    return "".join(rng.choice(LETTERS) for _ in range(rng.randrange(0, 6)))


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        name = None if rng.random() < 0.05 else word(rng)
        both("INSERT INTO n VALUES ($1, $2, $3, $4)", [i, name, word(rng), rng.randrange(100)])
        both("INSERT INTO k VALUES ($1, $2) ON CONFLICT DO NOTHING", [word(rng) + str(i % 7), i])
    d.execute("COMMIT")


def pattern(rng):
    r = rng.random()
    if r < 0.5:
        return word(rng)[:3] + "%"
    if r < 0.7:
        return word(rng)
    if r < 0.8:
        return "%" + word(rng)[:2] + "%"
    return word(rng)[:2] + "_" + rng.choice(["%", "", "a%"])


def param(rng, n, odd):
    if odd and rng.random() < 0.1:
        return [rng.choice([None, 5, "x" * 10001, "!%%", "é%"])] + [rng.randrange(100)] * (n - 1)
    return [pattern(rng)] + [rng.randrange(ROWS)] * (n - 1)


def write_params(rng, n):
    return [word(rng), rng.randrange(ROWS)][:n]


def transcript(d):
    rng = random.Random(104)
    seed(d, rng)
    return reads_between_write_transactions(d, rng, 400, READS, param, WRITES, write_params, settled)


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"r{switches}.db", switches, transcript)


def test_like_prefixes_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_like_prefixes_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_like_prefixes_answer_as_sqlite_does():
    assert_seeded_reads_answer_as_sqlite(seed, 104, 300, READS, param)


def test_a_like_prefix_reads_the_entries_under_it():
    d = dz.connect(None, key=K)
    seed(d, random.Random(7))
    for sql, pattern, road in [("SELECT id, name FROM n WHERE name LIKE $1", "ab%", "INDEX n_name"),
                               ("SELECT id FROM n WHERE name LIKE $1 AND v > 5", "Ba_", "INDEX n_name"),
                               ("SELECT id, name FROM n WHERE name LIKE $1", "0!%", "INDEX n_name"),
                               ("SELECT count(*) FROM n WHERE name LIKE $1", "zA%", "INDEX n_name"),
                               ("SELECT code FROM k WHERE code LIKE $1", "bA%", "PRIMARY KEY")]:
        for opened in (False, True):
            if opened:
                d.execute("BEGIN")
            lines = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, [pattern]).rows]
            if opened:
                d.execute("ROLLBACK")
            assert lines[0].startswith("SEARCH TABLE") and road in lines[0], lines
            # Ten letters start a name: a prefix of two reads a few hundredths of the table.
            assert scanned(lines) < ROWS // 10, lines
    d.close()

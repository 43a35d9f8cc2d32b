"""Sorts under a LIMIT over a read the primary key bounds (`id BETWEEN $1
AND $2 ORDER BY b LIMIT 10`, a composite key's leading column, one bound or
two, OFFSET, DESC, NULLs, text order, ties broken by key order, conditions
beside the range that fail on some rows, values of other types as bounds),
pinned on a seeded, file-backed workload read through a small page pool,
also inside write transactions whose own rows the reads see. The
transcript (rows in the order returned, error classes and texts) must stay
as recorded; the compiled roads must tell the general executor's story;
where the order is total the rows are SQLite's; and the read touches only
the entries in the range."""
import random

import dadidazod as dz

from compile_switches import K
from planned_tables import scanned
from road_transcripts import (assert_recorded, assert_same_story, assert_seeded_reads_answer_as_sqlite, mirrored_schema,
                              reads_between_write_transactions, transcript_with)

GOLDEN = "cb6ed8872f51d2580d31e9ed7d26cc9b37e4bb01b6c2f04cbfaad6f8b35204d3"

SCHEMA = ["CREATE TABLE r (id INTEGER PRIMARY KEY, b INTEGER, s TEXT, x REAL)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, note TEXT, PRIMARY KEY (src, dst))"]

# (statement, parameter count, whether SQLite orders it alike: a total
# order, or ties that both break by key order)
READS = [
    ("SELECT * FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b, id LIMIT 10", 2, True),
    ("SELECT * FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b, id LIMIT 1", 2, True),
    ("SELECT id, b FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b LIMIT 7", 2, False),
    ("SELECT id, b FROM r WHERE id >= $1 AND id < $2 ORDER BY b DESC, id LIMIT 5 OFFSET 3", 2, True),
    ("SELECT id, s FROM r WHERE id > $1 ORDER BY s, id LIMIT 6", 1, True),
    ("SELECT id, s FROM r WHERE id < $1 ORDER BY s DESC, id DESC LIMIT 4", 1, True),
    ("SELECT id, s FROM r WHERE id BETWEEN $1 AND $2 ORDER BY s NULLS LAST, id LIMIT 5", 2, False),
    ("SELECT id, x FROM r WHERE id BETWEEN $1 AND $2 ORDER BY x, id LIMIT 3", 2, True),
    ("SELECT id, b * 2 FROM r WHERE id BETWEEN $1 AND $2 AND s IS NOT NULL ORDER BY b, id LIMIT 4", 2, True),
    ("SELECT id FROM r WHERE id BETWEEN $1 AND $2 AND 100 / (b - 7) > 0 ORDER BY b, id LIMIT 3", 2, False),
    ("SELECT id FROM r WHERE 100 / (b - 7) > 0 AND id >= $1 AND id <= $2 ORDER BY b, id LIMIT 3", 2, False),
    ("SELECT id, b FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b, id LIMIT 0", 2, True),
    ("SELECT id, b FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b, id LIMIT 500", 2, True),
    ("SELECT id, b FROM r WHERE id BETWEEN $1 AND $2 ORDER BY b, id LIMIT 2 OFFSET 400", 2, True),
    ("SELECT src, dst, note FROM e WHERE src BETWEEN $1 AND $2 ORDER BY note, src, dst LIMIT 5", 2, True),
    ("SELECT src, dst FROM e WHERE src > $1 ORDER BY dst DESC, src, dst LIMIT 3", 1, True),
    ("SELECT src, dst FROM e WHERE src BETWEEN $1 AND $2 AND 10 / (dst - 7) <> 0 ORDER BY dst, src LIMIT 4", 2, False),
]

WRITES = [
    ("UPDATE r SET b = b - $1 WHERE id BETWEEN $2 AND $2 + 20", 2),
    ("INSERT INTO r VALUES ($1 + 5000, $2, NULL, 0.5) ON CONFLICT DO NOTHING", 2),
    ("DELETE FROM r WHERE id > $1 AND id < $1 + 30", 1),
    ("UPDATE e SET note = NULL WHERE src = $1", 1),
]

ROWS = 3000
ODD = [2**63 - 1, -(2**63), 5.5, -0.5, "7", "x", None, True]


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        # b = 7 only below id 300: a division by (b - 7) fails there.
        b = rng.randrange(-40, 40)
        if b == 7 and i >= 300:
            b = 8
        s = None if rng.random() < 0.1 else f"s{rng.randrange(500):03d}" + ("z" * 5000 if rng.random() < 0.02 else "")
        both("INSERT INTO r VALUES ($1, $2, $3, $4)", [i, b, s, None if rng.random() < 0.1 else rng.random()])
        dst = rng.randrange(-20, 20)
        if dst == 7 and i >= 300:
            dst = 8
        both("INSERT INTO e VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
             [rng.randrange(ROWS // 10), dst, None if rng.random() < 0.1 else f"n{rng.randrange(100)}"])
    d.execute("COMMIT")


def param(rng, n, odd):
    if odd and rng.random() < 0.15:
        return [rng.choice(ODD) for _ in range(n)]
    lo = rng.randrange(-20, ROWS + 20)
    return [lo, lo + rng.randrange(-5, 1200)][:n]


def write_params(rng, n):
    return [rng.randrange(ROWS), rng.randrange(-40, 40)][:n]


def transcript(d):
    rng = random.Random(104)
    seed(d, rng)
    return reads_between_write_transactions(d, rng, 500, READS, param, WRITES, write_params)


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"r{switches}.db", switches, transcript)


def test_range_sorts_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_range_sorts_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_range_sorts_answer_as_sqlite_does():
    assert_seeded_reads_answer_as_sqlite(seed, 104, 300, READS, param)


def test_range_sort_reads_only_the_range():
    d = dz.connect(None, key=K)
    seed(d, random.Random(5))
    for table, where, order in [("r", "id BETWEEN $1 AND $2", "b, id LIMIT 10"),
                                ("r", "id >= $1 AND id < $2", "s DESC LIMIT 1"),
                                ("e", "src BETWEEN $1 AND $2", "dst LIMIT 3")]:
        bounds = [100, 1099] if table == "r" else [10, 20]
        in_range = d.query(f"SELECT count(*) FROM {table} WHERE {where}", bounds).rows[0][0]
        sql = f"EXPLAIN ANALYZE SELECT * FROM {table} WHERE {where} ORDER BY {order}"
        for opened in (False, True):
            if opened:
                d.execute("BEGIN")
            lines = [r[0] for r in d.execute(sql, bounds).rows]
            if opened:
                d.execute("ROLLBACK")
            assert lines[0].startswith("TOPK SCAN (fused scan+filter+sort+limit) over SEARCH TABLE"), lines
            assert " USING PRIMARY KEY " in lines[0], lines
            # The entries of the range and the one past its end that stops the walk.
            assert scanned(lines) <= in_range + 1, lines
    d.close()

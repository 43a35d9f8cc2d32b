"""Lists on the leading columns of a composite primary key (`src IN (...)`,
`src = $1 AND dst IN (...)`, text keys), pinned on a seeded, file-backed
workload read through a small page pool: lists with duplicates, NULLs and
values that do not convert, a WHERE beside the list (one that can fail on
some rows), LIMIT and OFFSET, both orders, values stored in overflow
chains, an empty table, and reads inside a transaction that wrote rows of
its own. The transcript (rows in the order returned, error classes and
texts) must stay as recorded; the compiled roads must tell the general
executor's story; where the two engines' semantics agree, the rows are
SQLite's; and such a list reads each row once, from the walk over its
prefix, with no second read by key."""
import random

import pytest

from compile_switches import K
from road_transcripts import (assert_recorded, assert_same_story, assert_seeded_reads_answer_as_sqlite, drawn_read,
                              mirrored_schema, read_line, read_twice, transcript_with)

GOLDEN = "91ba328414fee309d910efb03343d0ccea1c7592021e2b15d4a2e661b409b155"

SCHEMA = ["CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, note TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (tag TEXT, n INTEGER, v TEXT, PRIMARY KEY (tag, n))",
          "CREATE TABLE z (src INTEGER, dst INTEGER, kind TEXT, note TEXT, PRIMARY KEY (src, dst, kind))"]

# (statement, parameters, whether SQLite reads it alike for integer parameters)
READS = [
    ("SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5)", 5, True),
    ("SELECT src, dst, kind FROM e WHERE src IN ($1, $2, $3) LIMIT 4", 3, False),
    ("SELECT src, dst FROM e WHERE src IN ($1, $2, $3) ORDER BY src, dst, kind LIMIT 3 OFFSET 2", 3, True),
    ("SELECT src, dst, kind FROM e WHERE src IN ($1, $2, $3) ORDER BY src DESC, dst DESC, kind DESC LIMIT 5", 3,
     True),
    ("SELECT src, dst, kind FROM e WHERE src IN ($1, $2, $3, $4) AND kind <> 'k1'", 4, True),
    ("SELECT src, dst FROM e WHERE src IN ($1, $2, $3) AND 100 / (dst % 7) > 20", 3, False),
    ("SELECT src, dst FROM e WHERE src IN ($1, $2, $3) AND CAST(kind AS INTEGER) = 1", 3, False),
    ("SELECT src, dst, kind FROM e WHERE src IN ($1, $1, NULL, $2)", 2, True),
    ("SELECT src, dst, length(note), substr(note, 1, 8) FROM e WHERE src IN ($1, $2, $3)", 3, True),
    ("SELECT count(*), sum(dst) FROM e WHERE src IN ($1, $2, $3, $4, $5)", 5, True),
    ("SELECT * FROM e WHERE src = $1 AND dst IN ($2, $3, $4)", 4, True),
    ("SELECT src, dst FROM e WHERE src = $1 AND dst IN ($2, $3) AND 10 / (src - dst) > 0", 3, False),
    ("SELECT * FROM w WHERE tag IN ('t' || $1, 't' || $2, 't' || $3)", 3, True),
    ("SELECT n FROM w WHERE tag IN ('t' || $1, 't' || $2) ORDER BY tag DESC, n DESC LIMIT 2", 2, True),
    ("SELECT * FROM z WHERE src IN ($1, $2)", 2, True),
    ("SELECT * FROM z WHERE src IN ($1, $2) AND 1 / 0 = 1", 2, False),
]

ROWS = 2500
SOURCES = 100
ODD = [2**63 - 1, -(2**63), 2.5, 3.0, "7", "x", None, True]


def note(rng, i):
    # Some values long enough to be stored in overflow chains.
    return f"n{i}-" + ("y" * 9000 if rng.random() < 0.05 else "x" * rng.randrange(40))


def seed(d, rng, oracle=None):
    both = mirrored_schema(d, SCHEMA, oracle)
    d.execute("BEGIN")
    for i in range(ROWS):
        both("INSERT INTO e VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING",
             [rng.randrange(SOURCES), rng.randrange(-50, 50), f"k{rng.randrange(3)}", note(rng, i)])
        if i % 5 == 0:
            both("INSERT INTO w VALUES ($1, $2, $3)", [f"t{rng.randrange(40)}", i, f"v{i}"])
    d.execute("COMMIT")


def param(rng, n, odd):
    if odd and rng.random() < 0.25:
        return [rng.choice(ODD) for _ in range(n)]
    return [rng.randrange(-3, SOURCES + 3) if rng.random() < 0.5 else rng.randrange(-50, 50) for _ in range(n)]


def transcript(d):
    rng = random.Random(90)
    seed(d, rng)
    out = []
    for step in range(500):
        if step % 60 == 59:
            s = rng.randrange(SOURCES)
            d.execute("BEGIN")
            d.execute("DELETE FROM e WHERE src = $1 AND kind = 'k0'", [s])
            d.execute("UPDATE e SET note = 'changed' WHERE src = $1", [s + 1])
            d.execute("COMMIT")
        sql, params = drawn_read(rng, READS, param, True)
        if step % 25 == 24:
            # A transaction reading rows it wrote itself.
            d.execute("BEGIN")
            d.execute("INSERT INTO e VALUES ($1, 99, 'k9', 'own') ON CONFLICT DO NOTHING", [rng.randrange(SOURCES)])
            d.execute("DELETE FROM e WHERE src = $1 AND dst < 0", [params[-1]])
            out.append(read_line(d, sql, params))
            d.execute("ROLLBACK")
            continue
        out += read_twice(d, sql, params)
    return out


def run_with(monkeypatch, tmp_path, switches):
    return transcript_with(monkeypatch, tmp_path / f"p{switches}.db", switches, transcript)


def test_key_prefix_lists_keep_their_recorded_transcript(monkeypatch, tmp_path):
    assert_recorded(run_with(monkeypatch, tmp_path, ""), GOLDEN)


def test_compiled_key_prefix_lists_tell_the_general_executors_story(monkeypatch, tmp_path):
    assert_same_story(run_with(monkeypatch, tmp_path, ""), run_with(monkeypatch, tmp_path, "all"))


def test_key_prefix_lists_answer_as_sqlite_does():
    assert_seeded_reads_answer_as_sqlite(seed, 90, 300, READS, param)


@pytest.mark.parametrize("sql, count", [
    ("SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5)", 5),
    ("SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5) AND kind <> 'k1'", 5),
    ("SELECT * FROM e WHERE src = $1 AND dst IN ($2, $3, $4)", 4),
])
def test_a_key_prefix_list_reads_each_row_once(hooks, sql, count):
    d = hooks.connect(None, key=K)
    d.execute_script("CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))")
    d.execute("BEGIN")
    for i in range(3000):
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i // 6, i % 3, f"k{i % 2}"])
    d.execute("COMMIT")
    rng = random.Random(5)
    found = 0
    for _ in range(20):
        params = [rng.randrange(500) for _ in range(count)]
        if "dst IN" in sql:
            params[1:] = [rng.randrange(4) for _ in params[1:]]
        before = hooks.page_reads()["point_reads"]
        found += len(d.query(sql, params).rows)
        # The rows come from the walk over each prefix, not from a second
        # read of each by its key.
        assert hooks.page_reads()["point_reads"] == before, (sql, params)
    assert found > 20
    d.close()

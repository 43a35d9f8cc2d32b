"""Aggregates, grouped or not, over index reads whose entries hold every
column the statement names, pinned on a seeded workload: NULLs and
duplicates in the indexed columns, a NOCASE column under a BINARY index key,
multi-column indexes, every plain aggregate, GROUP BY on the index prefix
and off it, by position and by alias, bare columns read from a group's
first row, items computed over aggregates and columns, sums that overflow
or meet TEXT, HAVING over aggregates, keys, output names and bare columns
(one failing), LIMIT and OFFSET, empty ranges, conjuncts the index walk
leaves (one failing on some rows), a derived table the outer key is pushed
into, reads inside a write transaction and parameters of other kinds. The
transcript (rows in the order they come: the groups' order is the
engine's) must stay as recorded before aggregates were folded from the
entries; with the fold switched off the general pipeline tells the same
story; where the two engines define it alike, the rows are SQLite's. The
entries each fold reads are bounded in test_index_entry_reads.py."""
import hashlib
import os
import random
import sqlite3

import pytest

from sqlite_oracle import SqliteOracle

K = "correct horse"

# The transcript of `transcript()` as the executor answered it before
# aggregates were folded from index entries, but for HAVING deciding before
# the SELECT list is computed (a sum past 64 bits in a removed group no
# longer fails the statement).
GOLDEN = "17d9b70780451bc08bb34c44659a48ea590143e665629fe784ce8a42a4d1947e"

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER, s TEXT)",
    "CREATE INDEX w_gbs ON w (g, b, s)",
    "CREATE TABLE n (id INTEGER PRIMARY KEY, k INTEGER, s TEXT COLLATE NOCASE, v INTEGER)",
    "CREATE INDEX n_ks ON n (k, s COLLATE BINARY)",
    "CREATE INDEX n_v ON n (v)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
    "CREATE INDEX e_kind ON e (kind)",
]

BIG = 2**62

# (statement, parameter count, whether SQLite defines it alike for integer
# parameters).
READS = [
    ("SELECT a, count(*) FROM t WHERE a = $1", 1, True),
    ("SELECT a, count(*) FROM t WHERE a = $1 GROUP BY a", 1, True),
    ("SELECT count(*), a, id FROM t WHERE a = $1", 1, False),
    ("SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s WHERE s.a = $1", 1, True),
    ("SELECT * FROM (SELECT a, sum(id) AS total, max(id) AS top FROM t GROUP BY a) s WHERE s.a BETWEEN $1 AND $2",
     2, True),
    ("SELECT a, sum(id), max(id) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, True),
    ("SELECT a, min(id), avg(id), count(a) FROM t WHERE a >= $1 AND a < $2 GROUP BY 1", 2, True),
    ("SELECT a AS x, count(*) FROM t WHERE a > $1 AND a <= $2 GROUP BY x LIMIT 3 OFFSET 1", 2, True),
    ("SELECT count(*), min(a), max(a), sum(a) FROM t WHERE a BETWEEN $1 AND $2", 2, True),
    ("SELECT id % 3, count(*) FROM t WHERE a = $1 GROUP BY id % 3", 1, True),
    ("SELECT t.a, count(t.id) FROM t WHERE t.a = $1 GROUP BY t.a", 1, True),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING count(*) > 20", 2, True),
    ("SELECT a, count(*) AS n FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING n > 40", 2, True),
    # SQLite's sum fails past 64 bits in a group HAVING removes; here, as in
    # PostgreSQL, HAVING removes the group before its sum is computed.
    ("SELECT a, sum(b) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING max(b) < 40 AND min(id) % 2 = 0", 2, False),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING 10 / (a - 5) > 0", 2, False),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING b > 0", 2, False),
    ("SELECT a, sum(b) FROM t WHERE a = $1 GROUP BY a HAVING sum(b) > 0", 1, True),
    ("SELECT count(*), max(b) FROM t WHERE a = $1 HAVING count(*) > 60", 1, True),
    ("SELECT g, b, count(*) FROM w WHERE g = $1 GROUP BY g, b HAVING count(*) > 1 AND b IS NOT NULL LIMIT 2 OFFSET 1",
     1, False),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a HAVING count(DISTINCT b) > 3", 2, True),
    # Items that compute over aggregates and columns, one failing.
    ("SELECT a, count(*) * 2, sum(id) / count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, True),
    ("SELECT a + 1, coalesce(max(b), -1), sum(b) - min(b) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, True),
    ("SELECT a, 100 / (a - 5), count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, False),
    ("SELECT count(*) + 1, 'k', id FROM t WHERE a = $1", 1, False),
    ("SELECT g, count(*) - count(b), max(s) || '!' FROM w WHERE g = $1 GROUP BY g HAVING sum(b) > -3", 1, True),
    ("SELECT a, count(DISTINCT b) + 1 FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", 2, True),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a ORDER BY 2 DESC, 1", 2, True),
    ("SELECT a, sum(b) FROM t WHERE a = $1 GROUP BY a", 1, True),
    ("SELECT g, b, count(*), sum(b), avg(b), min(b), max(b), count(b) FROM w WHERE g = $1 GROUP BY g, b", 1, True),
    ("SELECT b, count(*), min(s), max(s) FROM w WHERE g = $1 GROUP BY b", 1, True),
    ("SELECT s, count(*), sum(id) FROM w WHERE g = $1 AND b > $2 GROUP BY s", 2, True),
    ("SELECT g, sum(b), count(s) FROM w WHERE g BETWEEN $1 AND $2 GROUP BY g", 2, False),
    ("SELECT g, sum(s) FROM w WHERE g = $1 GROUP BY g", 1, False),
    ("SELECT count(*), min(b), s FROM w WHERE g = $1 AND b < $2", 2, False),
    ("SELECT s, count(*), min(s), max(s) FROM n WHERE k = $1 GROUP BY s", 1, False),
    ("SELECT k, s, count(*) FROM n WHERE k BETWEEN $1 AND $2 GROUP BY k, s", 2, False),
    ("SELECT v, count(*) FROM n WHERE v > $1 GROUP BY v", 1, True),
    ("SELECT sum(v), count(v) FROM n WHERE v > $1", 1, False),
    ("SELECT kind, count(*), min(src), max(dst) FROM e WHERE kind = 'k1' AND src < $1 GROUP BY kind", 1, True),
    ("SELECT src, count(*) FROM e WHERE src = $1 GROUP BY src", 1, True),
    # Conjuncts the index walk leaves are tested on each entry's row, one
    # that fails on some of them included.
    ("SELECT a, count(*), sum(id) FROM t WHERE a = $1 AND id % 3 = 1 GROUP BY a", 1, True),
    ("SELECT count(*), max(id) FROM t WHERE a BETWEEN $1 AND $2 AND a IS NOT NULL", 2, True),
    ("SELECT a, count(*) FROM t WHERE a BETWEEN $1 AND $2 AND 100 / (id % 7) > 0 GROUP BY a", 2, False),
    ("SELECT a, sum(b) FROM t WHERE a = $1 AND (b > 0 OR b IS NULL) GROUP BY a", 1, True),
    ("SELECT g, count(*), max(s) FROM w WHERE g = $1 AND s <> 'x' GROUP BY g", 1, True),
    ("SELECT a, count(*) FROM t WHERE a = $1 AND c = 'c1' GROUP BY a", 1, True),
]

ROWS = 2500


def fill(conns, rng):
    def each(sql, params):
        for c in conns:
            c.execute(sql, params)

    for sql in SCHEMA:
        each(sql, [])
    for i in range(ROWS):
        each("INSERT INTO t VALUES ($1, $2, $3, $4)",
             [i, None if rng.random() < 0.1 else rng.randrange(40), rng.choice([None, rng.randrange(-50, 50), BIG]),
              f"c{rng.randrange(9)}"])
        if rng.random() < 0.6:
            each("INSERT INTO w VALUES ($1, $2, $3, $4)",
                 [i, rng.randrange(25), None if rng.random() < 0.2 else rng.randrange(-5, 5),
                  rng.choice([None, "x", "y", "Z", "10", "2.5"])])
        if rng.random() < 0.5:
            each("INSERT INTO n VALUES ($1, $2, $3, $4)",
                 [i, rng.randrange(20), rng.choice([None, "a", "A", "b", "B", "ab", "aB"]),
                  rng.choice([None, rng.randrange(30), BIG])])
        if rng.random() < 0.5:
            each("INSERT INTO e VALUES ($1, $2, $3)", [i % 300, i, f"k{rng.randrange(3)}"])


ODD = [None, 2.5, 3.0, "7", "x", True, 2**63 - 1, -(2**63)]


def params(rng, n, odd=False):
    """`n` integers, a low and a high for two; with `odd`, now and then a
    value of another kind or at the edge of INTEGER."""
    if odd and rng.random() < 0.15:
        return [rng.choice(ODD) for _ in range(n)]
    low = rng.randrange(-3, 43)
    if n == 1:
        return [low]
    return [low, low + rng.choice([-1, 0, 1, 3, 8, 60])]


def outcome(d, sql, ps):
    try:
        rows = d.query(sql, ps).rows
    except Exception as e:  # the class and text are part of the record
        return ("error", type(e).__name__, str(e))
    return ("rows", [tuple((type(v).__name__, repr(v)) for v in r) for r in rows])


def transcript(d):
    """Each statement with new parameters, twice (the second run may be
    answered by the compiled caches); every fourth step inside a write
    transaction that changed a row."""
    rng = random.Random(99)
    out = []
    for step in range(600):
        sql, n, _ = rng.choice(READS)
        ps = params(rng, n, True)
        writing = step % 4 == 3
        if writing:
            d.execute("BEGIN")
            d.execute("UPDATE t SET a = $1 WHERE id = $2", [rng.choice([None, rng.randrange(40)]), rng.randrange(ROWS)])
        for _ in range(2):
            out.append((sql, ps, writing, outcome(d, sql, ps)))
        if writing:
            d.execute("ROLLBACK")
    return out


def digest(lines):
    if os.environ.get("DADIDAZOD_GOLDEN_DUMP"):
        with open(os.environ["DADIDAZOD_GOLDEN_DUMP"], "w") as f:
            for line in lines:
                f.write(repr(line) + "\n")
    return hashlib.sha256(repr(lines).encode()).hexdigest()


def test_folded_aggregates_keep_their_recorded_answers(hooks):
    ours = hooks.connect(None, key=K)
    general = hooks.connect(None, key=K)
    fill([ours, general], random.Random(99))
    got = transcript(ours)
    assert digest(got) == GOLDEN
    hooks.fold_index_entries(False)
    try:
        assert transcript(general) == got
    finally:
        hooks.fold_index_entries(True)


def test_folded_aggregates_answer_as_sqlite_does(hooks):
    seed = int(os.environ.get("DZ_SEED", 99))
    ours = hooks.connect(None, key=K)
    lite = SqliteOracle()
    fill([ours, lite.conn], random.Random(seed))
    rng = random.Random(seed)
    compared = 0
    for step in range(400):
        sql, n, alike = rng.choice(READS)
        ps = params(rng, n)
        if not alike:
            continue
        try:
            want = lite.execute(sql, ps)
        except sqlite3.OperationalError as e:  # a sum past 64 bits: ours fails alike
            assert "integer overflow" in str(e)
            with pytest.raises(Exception, match="integer overflow"):
                ours.query(sql, ps)
            continue
        got = [tuple(r) for r in ours.query(sql, ps).rows]
        if "ORDER BY" not in sql:
            got, want = sorted(got, key=repr), sorted(want, key=repr)
        assert got == want, (seed, step, sql, ps)
        compared += 1
    assert compared > 200


BETWEEN_READS = [
    ("SELECT id FROM t WHERE a BETWEEN $1 AND $2", "a"),
    ("SELECT id, a FROM t WHERE a BETWEEN $1 AND $2 AND id < 300", "a"),
    ("SELECT count(*) FROM t WHERE a BETWEEN $1 AND $2", "a"),
    ("SELECT a, count(*), max(id) FROM t WHERE a BETWEEN $1 AND $2 GROUP BY a", "a"),
    ("SELECT id FROM t WHERE r BETWEEN $1 AND $2", "r"),
    ("SELECT count(*), min(r) FROM t WHERE r BETWEEN $1 AND $2", "r"),
    ("SELECT id, c FROM t WHERE c BETWEEN $1 AND $2", "c"),
    ("SELECT c, count(*) FROM t WHERE c BETWEEN $1 AND $2 GROUP BY c", "c"),
    # A BETWEEN the walk does not bound is tested on each row.
    ("SELECT count(*) FROM t WHERE a = 5 AND r BETWEEN $1 AND $2", "r"),
    ("SELECT count(*), max(id) FROM t WHERE c = 'a' AND a BETWEEN $1 AND $2", "a"),
    ("SELECT a, count(*) FROM t WHERE a NOT BETWEEN $1 AND $2 AND a < 20 GROUP BY a", "a"),
]


def test_a_between_walked_as_its_two_bounds_answers_as_sqlite_does(hooks):
    """A BETWEEN on an index's column is applied by the index walk, which
    no road then tests again: plain covering reads, counts and folds over
    INTEGER, REAL and TEXT columns with NULLs, bounds in either order."""
    schema = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, c TEXT)",
              "CREATE INDEX t_a ON t (a)", "CREATE INDEX t_r ON t (r)", "CREATE INDEX t_c ON t (c)"]
    ours = hooks.connect(None, key=K)
    lite = SqliteOracle()
    rng = random.Random(97)
    for sql in schema:
        ours.execute(sql)
        lite.execute(sql)
    for i in range(600):
        row = [i, None if i % 9 == 0 else rng.randrange(30), None if i % 5 == 0 else rng.random() * 10,
               rng.choice([None, "a", "b", "B", "10", "9"])]
        ours.execute("INSERT INTO t VALUES ($1, $2, $3, $4)", row)
        lite.execute("INSERT INTO t VALUES ($1, $2, $3, $4)", row)
    bounds = {"a": lambda: rng.randrange(-2, 32), "r": lambda: rng.choice([rng.random() * 10, rng.randrange(11)]),
              "c": lambda: rng.choice(["", "a", "b", "B", "10", "9", "zz"])}
    for step in range(400):
        sql, column = rng.choice(BETWEEN_READS)
        ps = [bounds[column](), bounds[column]()]
        want = sorted(lite.execute(sql, ps), key=repr)
        for _ in range(2):  # the second run may be answered by the compiled caches
            assert sorted(ours.query(sql, ps).rows, key=repr) == want, (step, sql, ps)

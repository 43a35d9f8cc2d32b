"""One-table reads of the general executor decode only the columns their
statement names. Seeded statements of every clause that can name a column
(WHERE, the SELECT list, GROUP BY and ordinals, HAVING, ORDER BY names and
aliases, FILTER, window PARTITION BY, subqueries that read an outer column
the outer statement does not) against sqlite3 over a table whose other
columns hold NULLs and text, on a snapshot and inside a write transaction;
and the key range still reads only its own entries."""
import random
import re

import pytest

import dadidazod as dz

from conftest import FAST, K
from sqlite_oracle import SqliteOracle, create_and_fill

ROWS = 600

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT, d TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER)"]

# (statement, whether its rows come in a fixed order)
READS = [
    ("SELECT count(DISTINCT a) FROM t WHERE id BETWEEN $1 AND $2", True),
    ("SELECT count(DISTINCT c), count(b) FROM t WHERE id BETWEEN $1 AND $2", True),
    ("SELECT a, count(*) FROM t WHERE id BETWEEN $1 AND $2 GROUP BY a", False),
    ("SELECT a, count(*) AS n FROM t WHERE id BETWEEN $1 AND $2 GROUP BY a HAVING max(b) > $3 ORDER BY n DESC, a",
     True),
    ("SELECT a % 5, count(*) FROM t WHERE id < $2 GROUP BY 1", False),
    ("SELECT count(*) FILTER (WHERE b > $3), count(*) FROM t WHERE id BETWEEN $1 AND $2", True),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND c LIKE 'x%'", False),
    ("SELECT id, a FROM t WHERE id BETWEEN $1 AND $2 ORDER BY b DESC, id LIMIT 5", True),
    ("SELECT id, a AS bb FROM t WHERE id BETWEEN $1 AND $2 ORDER BY bb, id", True),
    ("SELECT id, sum(b) OVER (PARTITION BY a ORDER BY id) FROM t WHERE id BETWEEN $1 AND $2 ORDER BY id", True),
    ("SELECT DISTINCT a FROM t WHERE id BETWEEN $1 AND $2", False),
    ("SELECT max(c), min(b) FROM t WHERE a = $3", True),
    ("SELECT a + b, upper(d) FROM t WHERE id > $1 AND id < $2 AND b IS NOT NULL", False),
    ("SELECT CASE WHEN b > $3 THEN c ELSE d END FROM t WHERE id BETWEEN $1 AND $2", False),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 3", False),
    ("SELECT id, (SELECT count(*) FROM u WHERE u.k = t.b) FROM t WHERE id BETWEEN $1 AND $2", False),
    ("SELECT a FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.k = t.b - 1)", False),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND b IN (SELECT k FROM u WHERE u.id < $3)", False),
]


def rows_of(rng):
    def maybe(v):
        return None if rng.random() < 0.2 else v
    t = [(i, maybe(rng.randrange(12)), maybe(rng.randrange(40)), maybe(rng.choice(["x", "y", "xz"]) + str(i % 7)),
          maybe(str(rng.randrange(30)))) for i in range(ROWS)]
    u = [(i, rng.randrange(40)) for i in range(50)]
    return {"t": t, "u": u}


@pytest.fixture
def pair(tmp_path):
    ours = dz.connect(str(tmp_path / "named.db"), key=K, options=FAST)
    oracle = SqliteOracle()
    create_and_fill([ours, oracle], SCHEMA, rows_of(random.Random(7)))
    yield ours, oracle
    ours.close()


def params_of(rng, sql):
    low = rng.randrange(-5, ROWS)
    used = max(int(n) for n in re.findall(r"\$(\d)", sql))
    return [low, low + rng.randrange(0, 200), rng.randrange(40)][:used]


def agree(got, want, ordered):
    got = [tuple(r) for r in got]
    if not ordered:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    return got == want


def test_rows_match_sqlite_on_snapshot_and_in_write(pair):
    ours, oracle = pair
    rng = random.Random(31)
    for step in range(3):
        in_write = step == 1
        if in_write:
            ours.execute("BEGIN")
        for sql, ordered in READS:
            for _ in range(6):
                params = params_of(rng, sql)
                want = oracle.execute(sql, params)
                got = ours.execute(sql, params).rows if in_write else ours.query(sql, params).rows
                assert agree(got, want, ordered), (sql, params, in_write)
        # A write between passes: the next pass reads rows the statement itself changed.
        change = ("UPDATE t SET c = NULL, b = b + 1 WHERE id % 3 = $1", [step])
        ours.execute(*change)
        oracle.execute(*change)
        if in_write:
            ours.execute("COMMIT")


def test_key_range_reads_only_its_entries(pair):
    ours, _ = pair
    rng = random.Random(5)
    for _ in range(10):
        low = rng.randrange(ROWS - 100)
        plan = ours.execute("EXPLAIN ANALYZE SELECT count(DISTINCT a) FROM t WHERE id BETWEEN $1 AND $2",
                            [low, low + 99]).rows
        scanned = int(re.search(r"scanned=(\d+)", plan[0][0]).group(1))
        assert scanned <= 101, plan

"""One statement, one outcome: statements whose conditions can fail on rows
a key bound, an item's own filter or HAVING removes give PostgreSQL's
answer (recorded beside each) on every road and in every transaction mode:
the compiled roads and the general executor, autocommit (twice, so that
the second call is answered by the cached statement), a read-write BEGIN
and BEGIN READ ONLY; EXPLAIN plans each without failing. Where SQLite
computes the same (it gives NULL for a division by zero and REAL past the
integer range, so a failing row answers nothing there) its rows must match
too.

The rule they pin: a condition is never evaluated on a row that a key
bound excludes; over a join each item's own conditions that cannot fail
come first, and a condition across items, or one that can fail, meets
only the rows that passed them; HAVING removes a group before its SELECT
list is computed."""
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

FAST = dz.DatabaseOptions(argon2_profile="iot")
BIG = 9223372036854775807

# Data sets: (schema, rows per table).
DATA = {
    "walk_probe": (["CREATE TABLE t (id INTEGER PRIMARY KEY, b INTEGER, c INTEGER)", "CREATE INDEX t_c ON t (c)",
                    "CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER)"],
                   {"t": [(100, -2, 7)], "e": [(1, 5)]}),
    "scalar_bound": (["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
                      "CREATE TABLE u (id INTEGER PRIMARY KEY, k1 INTEGER)",
                      "CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER)"],
                     {"t": [(5, 1), (382, 5)], "u": [(1, 7)], "e": [(1, 382), (2, 17)]}),
    "computed_key": (["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
                      "CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER)"],
                     {"t": [(1, 1), (5, 2)], "e": [(1, BIG), (2, 4)]}),
    "cross_sum": (["CREATE TABLE d (id INTEGER PRIMARY KEY, x INTEGER)",
                   "CREATE TABLE a (id INTEGER PRIMARY KEY, g INTEGER)"],
                  {"d": [(1, BIG)], "a": [(5, 1), (6, -1)]}),
    "matching": (["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)",
                  "CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER)"],
                 {"t": [(5, 1), (7, 2)], "e": [(1, 7), (2, 7)]}),
    "having": (["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)", "CREATE INDEX t_a ON t (a)"],
               {"t": [(1, 0), (2, 2), (3, 0), (4, 2)]}),
}

# (data set, statement, PostgreSQL's rows, whether SQLite computes them alike)
CASES = [
    # The walk-probe road under a key bound the failing condition's row misses.
    ("walk_probe", "SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM e) AND t.id = 5", [], True),
    ("walk_probe", "SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM e) AND t.c = 5", [], True),
    ("walk_probe", "SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM e) AND t.id IN (5, 6)", [], True),
    ("walk_probe", "SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) AS m FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM e) AND t.id = 5 ORDER BY t.id LIMIT 3",
     [], True),
    ("walk_probe", "SELECT DISTINCT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM e) AND t.id = 5", [], True),
    # SQLite's answer: PostgreSQL's here depends on its plan (a semi-join
    # that reads t whole fails).
    ("walk_probe", "SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND t.id IN (SELECT e.src FROM e)", [], True),
    ("walk_probe", "WITH w AS (SELECT 1 AS one) SELECT t.id, (SELECT max(e.id) FROM e WHERE e.src = t.id) FROM t "
                   "WHERE 100 / (t.b + 2) > 0 AND EXISTS (SELECT 1 FROM w) AND t.id = 5", [], True),
    ("walk_probe", "SELECT t.id FROM t WHERE 100 / (t.b + 2) > 0 "
                   "AND EXISTS (SELECT 1 FROM t x WHERE x.id = t.id) AND t.id = 5", [], True),
    # A scalar subquery's answer bounds the key.
    ("scalar_bound", "SELECT t.id, EXISTS (SELECT 1 FROM u WHERE u.k1 = t.id) FROM t "
                     "WHERE t.id = (SELECT max(e.src) FROM e) AND 100 / (t.a - 1) > 0", [(382, False)], True),
    ("scalar_bound", "SELECT t.id, (SELECT count(*) FROM u WHERE u.k1 = t.id) FROM t "
                     "WHERE 100 / (t.a - 1) > 0 AND t.id = (SELECT max(e.src) FROM e)", [(382, 0)], True),
    # Beside a subquery run once, the correlated one still reads each row.
    ("matching", "SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t "
                 "WHERE EXISTS (SELECT 1 FROM e) AND t.id >= 5", [(5, 0), (7, 2)], True),
    ("matching", "SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t "
                 "WHERE t.id = (SELECT max(e.src) FROM e)", [(7, 2)], True),
    # A computed join key on rows the other item's own bound leaves unpaired.
    ("computed_key", "SELECT e.id, t.id FROM t JOIN e ON t.id = e.src + 1 WHERE t.id > 100", [], True),
    ("computed_key", "SELECT e.id, t.id FROM e JOIN t ON t.id = e.src + 1 WHERE t.id > 100", [], True),
    ("computed_key", "SELECT e.id, t.id FROM e, t WHERE t.id = e.src + 1 AND t.id > 100", [], True),
    # A condition across items meets only the pairs each item's bound keeps.
    ("cross_sum", "SELECT d.id, a.id FROM d, a WHERE d.x + a.g > -2 AND a.id = 6", [(1, 6)], False),
    ("cross_sum", "SELECT d.id, a.id FROM a, d WHERE d.x + a.g > -2 AND a.id = 6", [(1, 6)], False),
    ("cross_sum", "SELECT d.id, a.id FROM d JOIN a ON d.x + a.g > -2 WHERE a.id = 6", [(1, 6)], False),
    ("cross_sum", "SELECT count(*) FROM d CROSS JOIN a WHERE d.x + a.g > -2 AND a.id = 6", [(1,)], False),
    # HAVING before the SELECT list.
    ("having", "SELECT a / a FROM t GROUP BY a HAVING a > 0", [(1,)], True),
    ("having", "SELECT a, a / a, count(*) FROM t GROUP BY a HAVING a > 0", [(2, 1, 2)], True),
    ("having", "SELECT a, 10 / a FROM t GROUP BY a HAVING count(*) > 1 AND a <> 0 ORDER BY a", [(2, 5)], True),
    ("having", "SELECT a, 10 / min(a) FROM t WHERE id > 0 GROUP BY a HAVING min(a) > 0", [(2, 5)], True),
]


def filled(d, name, mark=lambda i: f"${i + 1}"):
    schema, tables = DATA[name]
    for sql in schema:
        d.execute(sql)
    d.execute("BEGIN")
    for table, rows in tables.items():
        for row in rows:
            d.execute(f"INSERT INTO {table} VALUES ({', '.join(mark(i) for i in range(len(row)))})", list(row))
    d.execute("COMMIT")
    return d


@pytest.fixture(scope="module")
def databases():
    """Per data set: ours with the compiled roads on and with all off."""
    out = {}
    with pytest.MonkeyPatch.context() as monkeypatch:
        for name in DATA:
            out[name] = [filled(opened_with(monkeypatch, switches, lambda: dz.connect(None, key=K, options=FAST)), name)
                         for switches in ("", "all")]
    yield out
    for pair in out.values():
        for d in pair:
            d.close()


def outcome(run):
    try:
        return sorted(tuple(row) for row in run().rows)
    except Exception as e:  # the class and text are the outcome
        return (type(e).__name__, str(e))


def in_transaction(d, begin, sql):
    d.execute(begin)
    try:
        return outcome(lambda: d.query(sql))
    finally:
        d.execute("ROLLBACK")


@pytest.mark.parametrize("name, sql, want, alike", CASES, ids=[f"{c[0]}-{i}" for i, c in enumerate(CASES)])
def test_one_outcome_on_every_road_and_mode(databases, name, sql, want, alike):
    for d in databases[name]:
        for _ in range(2):
            assert outcome(lambda: d.query(sql)) == want, sql
        assert in_transaction(d, "BEGIN", sql) == want, sql
        assert in_transaction(d, "BEGIN READ ONLY", sql) == want, sql
        assert d.execute("EXPLAIN " + sql).rows, sql
    if alike:
        lite = filled(sqlite3.connect(":memory:", isolation_level=None), name, lambda i: "?")
        assert sorted(lite.execute(sql).fetchall()) == want, sql

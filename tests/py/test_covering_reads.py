"""Statements over one table whose index holds every column they name
(grouping, DISTINCT, ordering, aggregates, windows) read the index entries
alone: their rows are SQLite's on seeded statements over NULLs, duplicates
and REAL keys, inside and outside a write transaction that changed the
index, and the read touches only the entries inside the index bound."""
import random
import sqlite3

import pytest

import dadidazod as dz
from planned_tables import scanned

K = "correct horse"
ROWS = 3000
SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, r REAL, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE INDEX t_r ON t (r)"]

# Over `{col}` (a or r) and the primary key, bounded by `{bound}`.
SHAPES = [
    "SELECT {col}, count(*), min(id), max(id) FROM t WHERE {bound} GROUP BY {col}",
    "SELECT {col}, count(*) AS n FROM t WHERE {bound} GROUP BY {col} HAVING count(*) > 1 ORDER BY n, {col}",
    "SELECT DISTINCT {col} FROM t WHERE {bound}",
    "SELECT count(DISTINCT {col}), sum(id) FROM t WHERE {bound}",
    "SELECT id, {col} FROM t WHERE {bound} ORDER BY {col} DESC, id LIMIT 7",
    "SELECT id, row_number() OVER (PARTITION BY {col} ORDER BY id) FROM t WHERE {bound}",
]


def bound(rng, col):
    def v():
        return rng.randrange(-1, 14) if col == "a" else rng.choice([0.5, 1.0, 2.5, 3.0, 7.25])
    return rng.choice([f"{col} = {v()}", f"{col} > {v()}", f"{col} <= {v()}", f"{col} >= {v()} AND {col} < 10",
                       f"{col} IS NULL"])


def row(rng, i):
    return (i, None if rng.random() < 0.1 else rng.randrange(12),
            None if rng.random() < 0.1 else rng.choice([0.5, 1.0, 2.5, 3.0, 7.25, 1e300]), f"c{i % 5}")


def statements(rng, n):
    out = []
    for _ in range(n):
        col = rng.choice(["a", "r"])
        out.append(rng.choice(SHAPES).format(col=col, bound=bound(rng, col)))
    return out


def same_rows(d, lite, sql):
    got, want = d.query(sql).rows, lite.execute(sql).fetchall()
    if "LIMIT" not in sql:
        got, want = sorted(got, key=repr), sorted(want, key=repr)
    assert got == want, sql


@pytest.fixture()
def filled():
    rng = random.Random(97)
    d = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
    lite = sqlite3.connect(":memory:")
    for s in SCHEMA:
        d.execute(s)
        lite.execute(s)
    rows = [row(rng, i) for i in range(ROWS)]
    d.execute("BEGIN")
    for r in rows:
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4)", list(r))
    d.execute("COMMIT")
    lite.executemany("INSERT INTO t VALUES (?, ?, ?, ?)", rows)
    yield d, lite, rng
    d.close()


def test_covering_reads_answer_as_sqlite(filled):
    d, lite, rng = filled
    for sql in statements(rng, 150):
        same_rows(d, lite, sql)
    # A write transaction's own changes to the index are read the same way.
    changes = ["UPDATE t SET a = 3 WHERE id < 200", "DELETE FROM t WHERE id % 7 = 0",
               "INSERT INTO t VALUES (5000, 4, 2.5, 'n'), (5001, NULL, NULL, 'n')"]
    d.execute("BEGIN")
    try:
        for change in changes:
            d.execute(change)
            lite.execute(change)
        for sql in statements(rng, 60):
            same_rows(d, lite, sql)
    finally:
        d.execute("ROLLBACK")


@pytest.mark.parametrize("sql", [
    "SELECT a, count(*) FROM t WHERE a = 5 GROUP BY a",
    "SELECT DISTINCT r FROM t WHERE r > 2.6",
    "SELECT id, row_number() OVER (PARTITION BY a ORDER BY id) FROM t WHERE a = 5",
])
def test_covering_reads_touch_only_the_entries_in_their_bound(filled, sql):
    d, lite, _ = filled
    plan = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql).rows]
    assert "COVERING" in plan[0], plan
    where = sql.split(" WHERE ")[1].split(" GROUP BY")[0]
    inside = lite.execute(f"SELECT count(*) FROM t WHERE {where}").fetchone()[0]
    assert scanned(plan) <= inside + 1, plan


def key_list_statements(rng, n):
    """Lists of index values under a key bound, whose index entries hold
    every column named; and [NOT] EXISTS probing the index from `o`."""
    out = []
    for _ in range(n):
        x = rng.randrange(ROWS)
        items = ", ".join(str(rng.randrange(-1, 14)) for _ in range(rng.randrange(1, 9)))
        reals = ", ".join(str(rng.choice([0.5, 2.5, 7.25, 4.0])) for _ in range(rng.randrange(1, 4)))
        key = rng.choice([f"id <= {x}", f"id BETWEEN {x} AND {x + 400}", f"id > {x}", "id <> 7"])
        out.append(rng.choice([
            f"SELECT id, a FROM t WHERE a IN ({items}) AND {key}",
            f"SELECT a FROM t WHERE a IN ({items}) AND {key}",
            f"SELECT id FROM t WHERE a IN ({items})",
            f"SELECT id, r FROM t WHERE r IN ({reals}) AND {key}",
            f"SELECT count(*), sum(id) FROM t WHERE a IN ({items}) AND {key}",
            f"SELECT o.id FROM o WHERE o.id BETWEEN {x} AND {x + 60} AND "
            f"{rng.choice(['', 'NOT '])}EXISTS (SELECT 1 FROM t WHERE t.a = o.k AND t.{key})",
        ]))
    return out


def test_key_lists_read_from_index_entries_answer_as_sqlite_in_key_order(filled):
    d, lite, rng = filled
    o = [(i, None if i % 11 == 0 else (i * 7) % 15) for i in range(ROWS)]
    for db in (d, lite):
        db.execute("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER)")
    d.execute("BEGIN")
    for r in o:
        d.execute("INSERT INTO o VALUES ($1, $2)", list(r))
    d.execute("COMMIT")
    lite.executemany("INSERT INTO o VALUES (?, ?)", o)

    def check(sql):
        # Without ORDER BY the rows come in key order, as the table read gives them.
        ordered = sql if "count(*)" in sql else sql + (" ORDER BY o.id" if "FROM o" in sql else " ORDER BY id")
        assert d.query(sql).rows == lite.execute(ordered).fetchall(), sql

    for sql in key_list_statements(rng, 150):
        check(sql)
    d.execute("BEGIN")
    try:
        for change in ["UPDATE t SET a = 3 WHERE id < 300", "DELETE FROM t WHERE id % 5 = 0",
                       "INSERT INTO t VALUES (7000, 4, 2.5, 'n'), (7001, NULL, 0.5, 'n')"]:
            d.execute(change)
            lite.execute(change)
        for sql in key_list_statements(rng, 60):
            check(sql)
    finally:
        d.execute("ROLLBACK")


@pytest.mark.parametrize("where", ["a IN (2, 5, 9) AND id <= 1500", "a IN (1, 4) AND id BETWEEN 700 AND 900",
                                   "a IN (3, 11)"])
def test_key_lists_read_from_index_entries_touch_only_their_entries(filled, where):
    d, lite, _ = filled
    plan = [r[0] for r in d.execute(f"EXPLAIN ANALYZE SELECT id, a FROM t WHERE {where}").rows]
    assert "USING INDEX t_a LIST" in plan[0] and "COVERING" in plan[0], plan
    inside = lite.execute(f"SELECT count(*) FROM t WHERE {where}").fetchone()[0]
    probes = where.split(")")[0].count(",") + 1
    # Each probe's walk stops at the first entry past its list value.
    assert scanned(plan) <= inside + probes, plan

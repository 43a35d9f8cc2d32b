"""Queries inside a write transaction through the Database: SELECTs after
writes, subqueries of UPDATE and DELETE, INSERT ... SELECT and WITH around
writes see the transaction's own rows; and a seeded differential run of
correlated EXISTS, NOT EXISTS, IN, NOT IN and scalar subqueries in WHERE and
SET against PostgreSQL and SQLite, every statement inside one transaction."""

import random
import sqlite3

import pytest

import dadidazod as dz

from conftest import FAST, K


@pytest.fixture
def mem():
    d = dz.connect(None, key=K, options=FAST)
    yield d
    d.close()


def rows(d, sql):
    return [tuple(r) for r in d.query(sql).rows]


def test_reads_inside_a_transaction_see_its_writes(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    mem.execute("CREATE TABLE t2 (id INTEGER PRIMARY KEY)")
    mem.execute("CREATE TABLE u (k INTEGER PRIMARY KEY, c INTEGER)")
    mem.execute("INSERT INTO u VALUES (1, 0)")
    mem.execute("BEGIN")
    mem.execute("INSERT INTO t VALUES (1, 5), (2, 7), (3, 9)")
    mem.execute("INSERT INTO t2 VALUES (2)")
    assert rows(mem, "SELECT count(*), sum(x) FROM t") == [(3, 21)]
    assert rows(mem, "SELECT count(*) FROM t OFFSET 1") == []
    assert mem.execute("UPDATE u SET c = (SELECT COUNT(*) FROM t)") == 1
    assert rows(mem, "SELECT c FROM u") == [(3,)]
    assert mem.execute("DELETE FROM t WHERE id IN (SELECT id FROM t2)") == 1
    assert mem.execute("UPDATE t SET x = (SELECT max(x) FROM t) + id") == 2
    assert rows(mem, "SELECT id, x FROM t ORDER BY id") == [(1, 10), (3, 12)]
    assert mem.execute("INSERT INTO t2 SELECT id + 10 FROM t") == 2
    gone = mem.execute("WITH g AS (DELETE FROM t2 WHERE id > 10 RETURNING id) SELECT sum(id) FROM g")
    assert [tuple(r) for r in gone.rows] == [(24,)]
    mem.execute("COMMIT")
    assert rows(mem, "SELECT id FROM t2") == [(2,)]


def test_materialized_view_refreshes_from_the_transactions_rows(mem):
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)")
    mem.execute("CREATE MATERIALIZED VIEW mv AS SELECT count(*) AS n FROM t")
    mem.execute("BEGIN")
    mem.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
    mem.execute("REFRESH MATERIALIZED VIEW mv")
    assert rows(mem, "SELECT n FROM mv") == [(2,)]
    mem.execute("ROLLBACK")
    assert rows(mem, "SELECT n FROM mv") == [(0,)]


def test_limit_and_offset_subqueries_run_once_on_the_transactions_rows(mem):
    """A scalar subquery in LIMIT or OFFSET is evaluated once before the
    limit applies, in reads, INSERT ... SELECT, set operations, a trigger
    body and per outer row of a correlated subquery; one that reads the
    limited rows is refused by name, never as an internal error."""
    mem.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER)")
    mem.execute("CREATE TABLE n (k INTEGER PRIMARY KEY)")
    mem.execute("CREATE TABLE log (id INTEGER)")
    mem.execute("CREATE TRIGGER tr AFTER INSERT ON n FOR EACH ROW BEGIN "
                "INSERT INTO log SELECT id FROM t UNION SELECT 0 ORDER BY 1 LIMIT (SELECT NEW.k); END")
    mem.execute("BEGIN")
    mem.execute("INSERT INTO t VALUES (1, 5), (2, 7), (3, 9), (4, 11)")
    assert rows(mem, "SELECT id FROM t ORDER BY id LIMIT (SELECT 2) OFFSET (SELECT count(*) - 3 FROM t)") == [
        (2,), (3,)]
    assert rows(mem, "SELECT id FROM t UNION ALL SELECT 10 ORDER BY 1 DESC LIMIT (SELECT min(id) + 1 FROM t)") == [
        (10,), (4,)]
    assert rows(mem, "SELECT id, (SELECT x FROM t AS i ORDER BY x LIMIT 1 OFFSET (SELECT o.id)) "
                     "FROM t AS o WHERE id < 3 ORDER BY id") == [(1, 7), (2, 9)]
    assert mem.execute("INSERT INTO n VALUES (2)") == 1
    assert rows(mem, "SELECT id FROM log") == [(0,), (1,)]
    assert mem.execute("INSERT INTO log SELECT x FROM t ORDER BY x DESC LIMIT (SELECT count(*) - 3 FROM t)") == 1
    assert rows(mem, "SELECT max(id) FROM log") == [(11,)]
    with pytest.raises(dz.VantrelError, match=r"^column 'x' not found$"):
        mem.query("SELECT x FROM t LIMIT (SELECT x)")
    mem.execute("COMMIT")
    assert rows(mem, "SELECT id FROM t ORDER BY id LIMIT (SELECT count(*) FROM n) OFFSET (SELECT 3)") == [(4,)]


# ---- differential run ----

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, y INTEGER)",
          "CREATE TABLE u (k INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"]


def value(rng):
    return "NULL" if rng.random() < 0.15 else str(rng.randint(0, 8))


def fill(rng):
    out = [f"INSERT INTO t VALUES ({i}, {value(rng)}, {value(rng)})" for i in range(25)]
    out += [f"INSERT INTO u VALUES ({k}, {value(rng)}, {value(rng)})" for k in range(rng.randint(0, 12))]
    return out


# (statement template, whether SQLite agrees: its UPDATE lets later rows read
# earlier rows' new values, so statements whose SET reads t are PostgreSQL's)
TEMPLATES = [
    ("DELETE FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x)", True),
    ("DELETE FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.x) AND t.y > {c}", True),
    ("DELETE FROM t WHERE CASE WHEN t.y > {c} THEN EXISTS (SELECT 1 FROM u WHERE u.b = t.y) ELSE false END", True),
    ("DELETE FROM t WHERE x IN (SELECT a FROM u WHERE u.b = t.y)", True),
    ("DELETE FROM t WHERE y IN (SELECT b FROM u WHERE u.a = t.x)", True),
    ("DELETE FROM t WHERE x NOT IN (SELECT a FROM u WHERE u.b > t.y)", True),
    ("DELETE FROM t WHERE y > (SELECT count(*) FROM u WHERE u.a = t.x) + {c}", True),
    ("INSERT INTO u SELECT COALESCE(max(k), 0) + 1, {v}, {w} FROM u", True),
    ("INSERT INTO t SELECT k + 100, b, a FROM u WHERE a > {c} AND k + 100 NOT IN (SELECT id FROM t)", True),
    ("UPDATE t SET y = (SELECT max(b) FROM u WHERE u.a = t.x) WHERE t.id % 3 = {m}", True),
    ("UPDATE t SET x = (SELECT count(*) FROM u WHERE u.b = t.y) WHERE EXISTS (SELECT 1 FROM u WHERE u.a = t.x)", True),
    ("UPDATE t SET y = CASE WHEN x > {c} THEN (SELECT min(b) FROM u WHERE u.a = t.x) ELSE -1 END", True),
    ("UPDATE t SET y = COALESCE((SELECT max(b) FROM u WHERE u.a = t.x), (SELECT count(*) FROM u))", True),
    ("UPDATE u SET b = (SELECT count(*) FROM t WHERE t.x = u.a)", True),
    ("UPDATE t SET y = (SELECT max(y) FROM t AS t2 WHERE t2.x = t.x) + 1", False),
    ("UPDATE t SET x = (SELECT count(*) FROM t AS t2 WHERE t2.y = t.y) WHERE id < {k}", False),
]


def statement(rng):
    template, sqlite_agrees = rng.choice(TEMPLATES)
    sql = template.format(c=rng.randint(0, 8), k=rng.randint(20, 60), v=value(rng), w=value(rng),
                          m=rng.randint(0, 2))
    return sql, sqlite_agrees


def norm(rs):
    return sorted(tuple(r) for r in rs)


def run_ours(d, sql):
    try:
        return d.execute(sql)
    except dz.VantrelError as e:
        return f"error {e}"


@pytest.mark.parametrize("seed", [1, 2, 3])
def test_correlated_writes_against_sqlite(seed):
    rng = random.Random(seed)
    d = dz.connect(None, key=K, options=FAST)
    lite = sqlite3.connect(":memory:", isolation_level=None)
    for sql in SCHEMA:
        d.execute(sql)
        lite.execute(sql)
    d.execute("BEGIN")
    for sql in fill(rng):
        d.execute(sql)
        lite.execute(sql)
    for step in range(60):
        sql, sqlite_agrees = statement(rng)
        if not sqlite_agrees:
            continue
        ours = run_ours(d, sql)
        try:
            theirs = lite.execute(sql).rowcount
        except sqlite3.Error:
            theirs = "error"
        assert (ours == theirs) or (isinstance(ours, str) and theirs == "error"), (seed, step, sql, ours, theirs)
        for table in ("t", "u"):
            assert norm(d.query(f"SELECT * FROM {table}").rows) == norm(lite.execute(f"SELECT * FROM {table}")), \
                (seed, step, sql, table)
    d.execute("COMMIT")
    d.close()


@pytest.mark.parametrize("seed", [11, 12])
def test_correlated_writes_against_postgres(pg, seed):
    rng = random.Random(seed)
    d = dz.connect(None, key=K, options=FAST)
    for sql in SCHEMA:
        d.execute(sql)
        pg.execute(sql)
    d.execute("BEGIN")
    for sql in fill(rng):
        d.execute(sql)
        pg.execute(sql)
    import psycopg
    for step in range(60):
        sql, _ = statement(rng)
        ours = run_ours(d, sql)
        try:
            theirs = pg.execute(sql).rowcount
        except psycopg.Error:
            theirs = "error"
        if isinstance(ours, str) or theirs == "error":
            pytest.fail(f"seed {seed} step {step}: {sql}: ours {ours}, postgres {theirs}")
        assert ours == theirs, (seed, step, sql)
        for table in ("t", "u"):
            assert norm(d.query(f"SELECT * FROM {table}").rows) == norm(pg.execute(f"SELECT * FROM {table}").fetchall()), \
                (seed, step, sql, table)
    d.execute("COMMIT")
    d.close()

"""Aggregates over a join that read nothing of the joined table's rows but
how many pair with each left row are answered from the counts of the
probed tree's entries (the table's key, or an index), on the compiled road
and on the general executor alike: the same rows as SQLite and as each
other, in a snapshot and inside a write transaction that has deleted and
added inner rows; EXPLAIN names the counting where it runs, and only there;
and the entries counted stay within those the left keys reach."""
import random
import re

import pytest

import dadidazod as dz
from compile_switches import connect_with
from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

RANGE = "BETWEEN $1 AND $2"
# (statement, whether its join counts entries)
QUERIES = [
    (f"SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE}", True),
    (f"SELECT t.id, count(*) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE} GROUP BY t.id", True),
    (f"SELECT t.a, count(*), sum(t.id), min(t.c), max(t.a) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE} "
     "GROUP BY t.a", True),
    (f"SELECT count(*), sum(t.a), count(t.a) FROM t LEFT JOIN e ON e.src = t.id WHERE t.id {RANGE}", True),
    (f"SELECT t.id, count(*) FROM t LEFT JOIN e ON t.id = e.src WHERE t.id {RANGE} GROUP BY t.id", True),
    (f"SELECT count(*), sum(t.a) FROM t, e WHERE e.src = t.id AND t.id {RANGE}", True),
    # An index of the joined table; its INTEGER primary key; repeated and
    # NULL left keys.
    (f"SELECT t.id, count(*) FROM t JOIN u ON u.t_id = t.id WHERE t.id {RANGE} GROUP BY t.id", True),
    (f"SELECT u.t_id, count(*), sum(u.v) FROM u JOIN t ON t.id = u.t_id WHERE u.id {RANGE} GROUP BY u.t_id", True),
    (f"SELECT count(*), sum(u.v), max(u.t_id) FROM u LEFT JOIN e ON e.src = u.t_id WHERE u.id {RANGE}", True),
    # A self-join by key on a repeated, NULL-holding column; a join after
    # another.
    (f"SELECT a.a, count(*), min(a.id) FROM t a JOIN t b ON b.id = a.a WHERE a.id {RANGE} GROUP BY a.a", True),
    (f"SELECT count(*), sum(u.v) FROM t JOIN u ON u.t_id = t.id JOIN e ON e.src = t.id WHERE t.id {RANGE}", True),
    # Reading a joined column, or a condition on joined rows: rows are read.
    (f"SELECT count(*), sum(e.dst) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE}", False),
    (f"SELECT count(e.kind) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE}", False),
    (f"SELECT t.id, count(*) FROM t JOIN e ON e.src = t.id WHERE t.id {RANGE} AND e.kind = 'b' GROUP BY t.id",
     False),
    (f"SELECT count(*) FROM t JOIN e ON e.src = t.id AND e.dst > 5 WHERE t.id {RANGE}", False),
]


def fill(conns, rng):
    rows = {
        "t": [(i, rng.choice([None] + list(range(12))), f"c{rng.randrange(50)}") for i in range(600)],
        "e": sorted({(rng.choice([rng.randrange(650), rng.randrange(40)]), rng.randrange(600), rng.choice("abc"))
                     for _ in range(1500)}),
        "u": [(i, rng.choice([None, rng.randrange(650), rng.randrange(30)]), rng.randrange(-50, 50))
              for i in range(800)],
    }
    create_and_fill(conns, SCHEMA, rows)


def scanned(analyzed):
    found = re.search(r" scanned=(\d+) ", analyzed[0])
    return int(found.group(1)) if found else 0


def check(engines, lite, rng, calls):
    ours, general = engines
    for sql, counts in QUERIES:
        for _ in range(calls):
            low = rng.randrange(-5, 640)
            params = [low, low + rng.randrange(0, 40)]
            got = ours.execute(sql, params).rows
            assert got == general.execute(sql, params).rows, (sql, params)
            assert sorted(got, key=repr) == sorted(lite.execute(sql, params), key=repr), (sql, params)


def test_counted_joins_answer_as_sqlite_and_the_general_executor(hooks, monkeypatch):
    ours = hooks.connect(None, key=K)
    general = connect_with(hooks, monkeypatch, "all")
    lite = SqliteOracle()
    fill([ours, general, lite], random.Random(97))
    rng = random.Random(98)
    for sql, counts in QUERIES:
        before = hooks.compiled_counters()["join_entry_counts"]
        for _ in range(6):
            low = rng.randrange(-5, 640)
            params = [low, low + rng.randrange(0, 40)]
            got = ours.query(sql, params).rows
            assert got == general.query(sql, params).rows, (sql, params)
            assert sorted(got, key=repr) == sorted(lite.execute(sql, params), key=repr), (sql, params)
        assert (hooks.compiled_counters()["join_entry_counts"] > before) == counts, sql
        for d in (ours, general):
            plan = [r[0] for r in d.execute("EXPLAIN " + sql, [10, 20]).rows]
            assert any(line.endswith("COUNTING ENTRIES") or " COUNTING ENTRIES of " in line
                       for line in plan) == counts, (sql, plan)
    # Inside a write transaction the counts are those of its own rows:
    # deleted entries are not counted, added ones are.
    changes = ["DELETE FROM e WHERE src % 3 = 0 AND dst > 200",
               "INSERT INTO e SELECT src, dst + 1000, kind FROM e WHERE src % 4 = 1",
               "UPDATE u SET t_id = NULL WHERE id % 5 = 0",
               "INSERT INTO u SELECT id + 5000, t_id, v FROM u WHERE id % 7 = 2"]
    for d in (ours, general):
        d.execute("BEGIN")
        for change in changes:
            d.execute(change)
    lite.conn.commit()  # the changes below open its transaction
    for change in changes:
        lite.execute(change)
    check([ours, general], lite, rng, 3)
    for d in (ours, general):
        d.execute("ROLLBACK")
    lite.conn.rollback()
    check([ours, general], lite, rng, 2)
    ours.close()
    general.close()


def test_counted_join_reads_only_the_entries_its_keys_reach(hooks):
    """Ten driving keys with 0 to 30 entries each: the count reads the
    driving rows and the matching entries, a few more at each key's edge."""
    d = hooks.connect(None, key=K)
    for s in SCHEMA:
        d.execute(s)
    d.execute("BEGIN")
    for i in range(3000):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 7, f"c{i}"])
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [(i * 7919) % 1000, i, "k"])
    d.execute("COMMIT")
    sql = "SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2"
    for low in (0, 300, 995):
        analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, [low, low + 9]).rows]
        want = d.query("SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", [low, low + 9]).rows[0][0]
        assert d.query(sql, [low, low + 9]).rows == [(want,)]
        assert scanned(analyzed) <= 10 + want + 20, analyzed
    d.close()


# Conditions that fail, on the driving rows or in the SELECT list, are met
# as the rows are read: such a statement is not counted and fails alike on
# both roads; a LIMIT or a join without a WHERE still counts.
OUTCOMES = [
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 / $2", [1, 0], "division by zero"),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2 AND 10 / t.a > 0", [1, 3],
     "division by zero"),
    ("SELECT count(*), sum(10 / t.a) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", [1, 3],
     "division by zero"),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2 LIMIT 0", [1, 3], []),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2 OFFSET 1", [1, 3], []),
    ("SELECT t.a, count(*) FROM t LEFT JOIN e ON e.src = t.id GROUP BY t.a", [], [(None, 1), (0, 1), (1, 2)]),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id", [], [(3,)]),
]


def test_counted_joins_fail_and_answer_as_the_rows_do(hooks, monkeypatch):
    for switches in ("", "all"):
        d = connect_with(hooks, monkeypatch, switches)
        d.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER);"
                         "CREATE TABLE e (src INTEGER, dst INTEGER, PRIMARY KEY (src, dst));"
                         "INSERT INTO t VALUES (1, 1), (2, 0), (3, NULL);"
                         "INSERT INTO e VALUES (1, 1), (1, 2), (2, 5), (9, 9)")
        for sql, params, outcome in OUTCOMES:
            if isinstance(outcome, str):
                with pytest.raises(dz.DataError, match=outcome):
                    d.query(sql, params)
            else:
                assert d.query(sql, params).rows == outcome, (switches, sql)
        d.close()

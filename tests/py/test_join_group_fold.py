"""Grouped joins on one INTEGER key, which the engine folds into their
groups without building joined rows, answer as SQLite does and as the
general executor does (row for row, in the same order, REALs exactly), on
seeded random tables: INNER and LEFT joins on an INTEGER primary key and
on a non-key column with repeated values, NULL keys and values, filters,
COUNT/SUM/AVG/MIN/MAX over both sides; every statement here is folded, and
EXPLAIN says so."""
import random

from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, grp INTEGER, v INTEGER, r REAL)",
    "CREATE TABLE g (id INTEGER PRIMARY KEY, grp2 INTEGER, region INTEGER, w INTEGER)",
]

# (statement, whether SQLite's answer is compared: only INTEGER results,
# whose values do not depend on the order of summation)
QUERIES = [
    ("SELECT g.region, count(*), sum(t.v) FROM t JOIN g ON t.grp = g.id WHERE t.v > $1 GROUP BY g.region", True),
    ("SELECT g.region, count(t.v), min(t.v), max(t.v), sum(g.w) FROM t JOIN g ON g.id = t.grp GROUP BY g.region",
     True),
    ("SELECT g.grp2, count(*), sum(t.v), max(g.region) FROM t JOIN g ON t.grp = g.grp2 WHERE t.v <= $1 "
     "GROUP BY g.grp2", True),
    ("SELECT g.region, count(*), count(g.id), sum(t.v) FROM t LEFT JOIN g ON t.grp = g.id WHERE t.v > $1 "
     "GROUP BY g.region", True),
    ("SELECT count(*), sum(t.v), min(g.w) FROM t JOIN g ON t.grp = g.id WHERE t.v > $1", True),
    ("SELECT g.region, sum(t.r), avg(t.r), avg(t.v) FROM t JOIN g ON t.grp = g.id WHERE t.v > $1 "
     "GROUP BY g.region", False),
]


def fill(conns, rng):
    rows = {
        "t": [(i, rng.choice([None] + list(range(0, 45))), rng.choice([None] + list(range(-500, 500))),
               rng.choice([None, rng.random() * 100 - 30])) for i in range(2000)],
        "g": [(i, rng.choice([None, 1, 2, 3, 4, 5]), rng.choice([None, 0, 1, 2, 3]), rng.randrange(-9, 9))
              for i in rng.sample(range(0, 50), 40)],
    }
    create_and_fill(conns, SCHEMA, rows)


def test_folded_groups_answer_as_sqlite_and_the_general_executor(hooks, monkeypatch):
    ours = hooks.connect(None, key=K)
    monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", "join")
    general = hooks.connect(None, key=K)
    monkeypatch.delenv("DADIDAZOD_DEBUG_NO_COMPILE")
    lite = SqliteOracle()
    fill([ours, general, lite], random.Random(58))
    rng = random.Random(59)
    for sql, integers in QUERIES:
        before = hooks.compiled_counters()["join_group_walks"]
        for _ in range(4):
            params = [rng.randrange(-400, 400)] if "$1" in sql else []
            got = ours.query(sql, params).rows
            assert got == general.query(sql, params).rows, (sql, params)
            if integers:
                assert sorted(got, key=repr) == sorted(lite.execute(sql, params), key=repr), (sql, params)
        plan = [r[0] for r in ours.execute("EXPLAIN " + sql, params).rows]
        assert "STREAM GROUP BY (fused join+group)" in plan, (sql, plan)
        # Repeats without parameters come from the result cache.
        assert hooks.compiled_counters()["join_group_walks"] > before, sql
    # A filter on the joined table is tested on joined rows: not folded.
    plan = [r[0] for r in ours.execute(
        "EXPLAIN SELECT g.region, count(*) FROM t JOIN g ON t.grp = g.id WHERE g.w > 0 GROUP BY g.region").rows]
    assert "GROUP BY" in plan and "STREAM GROUP BY (fused join+group)" not in plan, plan
    ours.close()
    general.close()

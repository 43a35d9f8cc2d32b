"""Aggregates and window functions through the Python API: the function
table's values and messages, and a seeded differential test against
PostgreSQL over tables with partitions, tied keys and NULLs."""

import decimal
import math
import os
import random

import pytest

import dadidazod as dz

from conftest import FAST, K


@pytest.fixture
def mem():
    d = dz.connect(None, key=K, options=FAST)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, x INTEGER, k INTEGER, name TEXT COLLATE NOCASE)")
    for row in [(1, 9223372036854775807, 10, "Ann"), (2, 1, 10, "ann"), (3, None, 20, "ANN"), (4, 2, None, "Bob")]:
        d.execute("INSERT INTO t VALUES ($1, $2, $3, $4)", list(row))
    yield d
    d.close()


@pytest.mark.parametrize("sql, rows", [
    ("SELECT sum(x) FROM t WHERE id > 1", [(3,)]),
    ("SELECT avg(x) FROM t WHERE id IN (2, 4)", [(1.5,)]),
    ("SELECT count(DISTINCT x), json_agg(DISTINCT x) FROM t WHERE id > 1", [(2, [1, None, 2])]),
    ("SELECT json_object_agg(name, id) FROM t WHERE id = 4", [({"Bob": 4},)]),
    ("SELECT count(*), count(x), sum(x), avg(x), min(x), max(x) FROM t WHERE id > 9", [(0, 0, None, None, None, None)]),
    ("SELECT DISTINCT name FROM t", [("Ann",), ("Bob",)]),
    ("SELECT id, rank() OVER (ORDER BY k NULLS LAST), dense_rank() OVER (ORDER BY k NULLS LAST) FROM t ORDER BY id",
     [(1, 1, 1), (2, 1, 1), (3, 3, 2), (4, 4, 3)]),
    ("SELECT id, last_value(id) OVER (ORDER BY k NULLS FIRST) FROM t ORDER BY id", [(1, 2), (2, 2), (3, 3), (4, 4)]),
    ("SELECT ntile(3) OVER (ORDER BY id) FROM t", [(1,), (1,), (2,), (3,)]),
])
def test_values(mem, sql, rows):
    assert mem.query(sql).rows == rows


@pytest.mark.parametrize("sql, message", [
    ("SELECT sum(x) FROM t", "integer overflow"),
    ("SELECT sum(x, id) FROM t", "unsupported: SUM with 2 args"),
    ("SELECT json_object_agg(DISTINCT name, id) FROM t", "unsupported: DISTINCT not supported with JSON_OBJECT_AGG"),
    ("SELECT x, count(*) FROM t GROUP BY 0", "invalid value: GROUP BY position 0 out of range"),
    ("SELECT *, count(*) FROM t GROUP BY 1", "unsupported: GROUP BY position references SELECT *"),
    ("SELECT rank() OVER () FROM t", "window function 'RANK' requires ORDER BY"),
    ("SELECT ntile(0) OVER () FROM t", "invalid value: NTILE argument must be a positive integer"),
    ("SELECT lag(x, 'a') OVER () FROM t", "type mismatch: expected INTEGER, got TEXT"),
    ("SELECT sum(x) OVER (ROWS BETWEEN 1 FOLLOWING AND 1 PRECEDING) FROM t",
     "invalid value: invalid window frame bounds"),
    ("SELECT sum(x) OVER (ORDER BY k RANGE BETWEEN 1 PRECEDING AND CURRENT ROW) FROM t",
     "unsupported: RANGE with numeric offset"),
    ("SELECT sum(x) OVER (ROWS BETWEEN -1 PRECEDING AND CURRENT ROW) FROM t",
     "invalid value: ROWS frame offset must be a nonnegative integer"),
    ("SELECT foo() OVER () FROM t", "unsupported: window function: FOO"),
])
def test_messages(mem, sql, message):
    with pytest.raises(dz.VantrelError) as info:
        mem.query(sql)
    assert str(info.value) == message


def test_empty_table_window_keeps_its_column():
    d = dz.connect(None, key=K, options=FAST)
    try:
        d.execute("CREATE TABLE e (id INTEGER PRIMARY KEY)")
        r = d.query("SELECT row_number() OVER () FROM e")
        assert len(r.columns) == 1 and r.rows == []
        assert d.query("SELECT COUNT(*) FROM e").columns == ["COUNT(*)"]
        assert d.query("SELECT COUNT(*) FROM e LIMIT 0").rows == []
    finally:
        d.close()


# ---- differential test against PostgreSQL ----

class QueryGen:
    def __init__(self, rng):
        self.rng = rng

    def coin(self):
        return self.rng.random() < 0.5

    def order(self, unique):
        o = "ORDER BY k" + (" DESC" if self.coin() else "") + self.rng.choice([" NULLS FIRST", " NULLS LAST"])
        if unique:
            o += ", id" + (" DESC" if self.coin() else "")
        return o

    def partition(self):
        return "PARTITION BY g " if self.coin() else ""

    def offset(self):
        return str(self.rng.randrange(6))

    def rows_frame(self):
        kinds = ["UNBOUNDED PRECEDING", "PRECEDING", "CURRENT ROW", "FOLLOWING", "UNBOUNDED FOLLOWING"]
        a, b = self.rng.randrange(4), 1 + self.rng.randrange(4)
        a, b = min(a, b), max(a, b)

        def bound(i):
            return f"{self.offset()} {kinds[i]}" if i in (1, 3) else kinds[i]
        return f"ROWS BETWEEN {bound(a)} AND {bound(b)}"

    def aggregate(self):
        return self.rng.choice(["count(*)", "count(x)", "sum(x)", "sum(r)", "avg(x)", "avg(r)", "min(x)", "max(x)",
                                "min(r)", "max(r)", "sum(x + r)"])

    def window(self):
        p, c = self.partition(), self.rng.randrange(8)
        if c == 0:
            return f"{self.rng.choice(['rank()', 'dense_rank()'])} OVER ({p}{self.order(False)})"
        if c == 1:
            return f"row_number() OVER ({p}{self.order(True)})"
        if c == 2:
            return f"ntile({1 + self.rng.randrange(7)}) OVER ({p}{self.order(True)})"
        if c == 3:
            args = "x"
            if self.coin():
                args += ", " + self.offset()
                if self.coin():
                    args += ", -1"
            return f"{self.rng.choice(['lag', 'lead'])}({args}) OVER ({p}{self.order(True)})"
        if c == 4:
            return f"{self.rng.choice(['first_value(x)', 'last_value(x)'])} OVER ({p}{self.order(True)} " \
                   f"{self.rows_frame()})"
        if c == 5:
            return f"{self.aggregate()} OVER ({p}{self.order(True)} {self.rows_frame()})"
        if c == 6:
            frame = self.rng.choice(["", " RANGE BETWEEN UNBOUNDED PRECEDING AND UNBOUNDED FOLLOWING",
                                     " RANGE BETWEEN CURRENT ROW AND UNBOUNDED FOLLOWING",
                                     " RANGE BETWEEN CURRENT ROW AND CURRENT ROW"])
            return f"{self.aggregate()} OVER ({p}{self.order(False)}{frame})"
        return f"{self.aggregate()} OVER ({p.strip()})"

    def grouped(self):
        aggs = ["count(*)", "count(x)", "sum(x)", "avg(x)", "min(r)", "max(x)", "sum(r)", "count(DISTINCT k)",
                "sum(DISTINCT x)", "avg(DISTINCT r)", "count(*) FILTER (WHERE x > 0)",
                "sum(x) FILTER (WHERE k IS NULL)", "max(r) FILTER (WHERE r < 1)"]
        items = "".join(", " + self.rng.choice(aggs) for _ in range(1 + self.rng.randrange(3)))
        having = "" if self.coin() else f" HAVING count(*) > {self.rng.randrange(8)}"
        if self.coin():
            return f"SELECT g{items} FROM w GROUP BY g{having} ORDER BY g NULLS FIRST"
        return f"SELECT g, k{items} FROM w GROUP BY g, k{having} ORDER BY g NULLS FIRST, k NULLS FIRST"


def same(a, b):
    if isinstance(a, decimal.Decimal):
        a = float(a)
    if isinstance(b, decimal.Decimal):
        b = float(b)
    if isinstance(a, float) or isinstance(b, float):
        if a is None or b is None:
            return a is b
        return a == b or math.isclose(a, b, rel_tol=1e-12)
    return a == b


def test_differential_against_postgres(pg):
    seed = int(os.environ.get("DZ_SEED", random.randrange(2 ** 32)))
    rng = random.Random(seed)
    queries = 0
    for _ in range(10):
        ours = dz.connect(None, key=K, options=FAST)
        try:
            pg.execute("DROP TABLE IF EXISTS w")
            pg.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, r DOUBLE PRECISION)")
            ours.execute("CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, k INTEGER, x INTEGER, r REAL)")
            for i in range(rng.randrange(60)):
                row = [i + 1,
                       None if rng.random() < 0.2 else rng.randrange(4),
                       None if rng.random() < 0.17 else rng.randrange(6),
                       None if rng.random() < 0.17 else rng.randrange(101) - 50,
                       None if rng.random() < 0.17 else (rng.randrange(41) - 20) / 4]
                pg.execute("INSERT INTO w VALUES (%s, %s, %s, %s, %s)", row)
                ours.execute("INSERT INTO w VALUES ($1, $2, $3, $4, $5)", row)
            gen = QueryGen(rng)
            for q in range(110):
                if q % 5 == 4:
                    sql = gen.grouped()
                else:
                    sql = "SELECT id, " + gen.window() + (", " + gen.window() if gen.coin() else "") + \
                          " FROM w ORDER BY id"
                mine = ours.query(sql).rows
                theirs = pg.execute(sql).fetchall()
                ok = len(mine) == len(theirs) and all(
                    len(m) == len(t) and all(same(a, b) for a, b in zip(m, t)) for m, t in zip(mine, theirs))
                assert ok, f"seed {seed}: {sql}\nours:     {mine}\npostgres: {theirs}"
                queries += 1
        finally:
            ours.close()
    assert queries >= 1000


def test_fused_roads_read_defaults_of_added_columns():
    d = dz.connect(None, key=K, options=FAST)
    try:
        d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)")
        d.execute("INSERT INTO t VALUES (1, 1), (2, 2)")
        d.execute("ALTER TABLE t ADD COLUMN c INTEGER DEFAULT 7")
        for i, c in zip(range(3, 8), [10, 5, 8, 1, 9]):
            d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i, c])
        assert d.query("SELECT id FROM t ORDER BY c LIMIT 3").rows == [(6,), (4,), (1,)]
        assert d.query("SELECT c, count(*) FROM t GROUP BY c").rows == [
            (1, 1), (5, 1), (7, 2), (8, 1), (9, 1), (10, 1)]
        assert d.query("SELECT sum(c), min(c), max(c) FROM t").rows == [(47, 1, 10)]
        d.execute("INSERT INTO t VALUES (8, 8, NULL)")
        assert d.query("SELECT c, count(*) FROM t GROUP BY c").rows[0] == (None, 1)
    finally:
        d.close()


def test_index_count_equals_an_index_free_copy():
    rng = random.Random(5)
    d = dz.connect(None, key=K, options=FAST)
    try:
        d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)")
        d.execute("CREATE TABLE plain (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)")
        d.execute("CREATE INDEX t_ab ON t (a, b)")
        for i in range(1, 400):
            row = [i, rng.randrange(8), None if rng.random() < 0.15 else rng.randrange(7)]
            d.execute("INSERT INTO t VALUES ($1, $2, $3)", row)
            d.execute("INSERT INTO plain VALUES ($1, $2, $3)", row)
        for where in ["a = 5", "a = 5 AND b <= 3", "a = 5 AND b < 3", "a = 5 AND b >= 3", "a = 5 AND b > 3",
                      "a = 5 AND b > 1 AND b <= 4", "a = 5 AND b >= 2 AND b < 2", "a = 9 AND b < 3"]:
            counted = d.query(f"SELECT COUNT(*) FROM t WHERE {where}").rows
            assert counted == d.query(f"SELECT COUNT(*) FROM plain WHERE {where}").rows, where
    finally:
        d.close()


def test_full_text_keys_from_postings_equal_an_index_free_copy():
    rng = random.Random(11)
    words = ["apple", "pear", "plum", "fig", "kiwi", "lime"]
    d = dz.connect(None, key=K, options=FAST)
    try:
        for name in ("t", "plain"):
            d.execute(f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, doc TSVECTOR)")
        d.execute("CREATE INDEX t_doc ON t USING fts (doc)")
        for i in range(1, 300):
            text = " ".join(rng.choice(words) for _ in range(rng.randrange(1, 6)))
            for name in ("t", "plain"):
                d.execute(f"INSERT INTO {name} VALUES ($1, to_tsvector($2))", [i, text])
        for q in ["apple", "apple & pear", "fig & kiwi & lime", "pear <-> plum", "apple | fig", "nothing & apple"]:
            for tail in ["", " ORDER BY id DESC", " ORDER BY id LIMIT 5 OFFSET 3", " ORDER BY id DESC LIMIT 4"]:
                where = f"WHERE doc @@ to_tsquery('{q}'){tail}"
                fast = d.query(f"SELECT id FROM t {where}")
                general = d.query(f"SELECT id FROM plain {where}")
                assert fast.columns == general.columns
                assert fast.rows == general.rows, (q, tail)
    finally:
        d.close()


def test_groups_of_rows_in_runs_and_interleaved_answer_as_sqlite(mem):
    """GROUP BY over rows that come in runs of one key (an index read in key
    order) and over rows whose keys interleave (the table's order): a run's
    row joins its group whatever group came before, NOCASE keys that differ
    in case form one group, NULL keys one more."""
    import sqlite3

    rng = random.Random(31)
    lite = sqlite3.connect(":memory:")
    schema = ["CREATE TABLE g (id INTEGER PRIMARY KEY, k TEXT COLLATE NOCASE, n INTEGER)",
              "CREATE INDEX g_k ON g (k)", "CREATE INDEX g_n ON g (n)"]
    rows = [(i, rng.choice([None, "a", "A", "b", "B", "c"]), rng.choice([None, 1, 2, 2, 3]))
            for i in range(400)]
    for d in (mem, lite):
        for sql in schema:
            d.execute(sql)
    lite.executemany("INSERT INTO g VALUES (?, ?, ?)", rows)
    mem.execute("BEGIN")
    for row in rows:
        mem.execute("INSERT INTO g VALUES ($1, $2, $3)", list(row))
    mem.execute("COMMIT")
    for where in ("", "WHERE n = 2", "WHERE n >= 2", "WHERE k = 'a'", "WHERE k >= 'B'", "WHERE id < 150"):
        # A NOCASE key's group shows no key: which spelling stands for it is
        # the engine's choice.
        for shown, keys in (("lower(k), ", "lower(k)"), ("n, ", "n"), ("lower(k), n, ", "lower(k), n"),
                            ("n, lower(k), ", "n, lower(k)"), ("", "k"), ("n, ", "k, n")):
            sql = f"SELECT {shown}count(*), min(id), sum(id) FROM g {where} GROUP BY {keys}"
            got = sorted(mem.query(sql).rows, key=repr)
            assert got == sorted(lite.execute(sql).fetchall(), key=repr), sql

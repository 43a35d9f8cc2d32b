"""Access paths through SQL: the EXPLAIN lines of each planned path and
fused form, the errors a read reports before or instead of reading, and a
seeded differential run of single-table reads against SQLite STRICT tables
(keys, composite and NOCASE keys, secondary, unique, partial and expression
indexes, parameters, keys at 2^53, zeros of both signs, rows older than an
added column, key orders read forward and backward under a LIMIT, and the
fused COUNT/aggregate/GROUP BY/top-k/DISTINCT forms). The same queries also
run on an index-free copy of each table."""
import os
import random
import sqlite3

import pytest

import dadidazod as dz

K = "correct horse"


@pytest.fixture
def d():
    db = dz.connect(None, key=K)
    db.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, g INTEGER);"
        "CREATE INDEX ab ON t (a, b);"
        "CREATE TABLE p (x INTEGER, y INTEGER, z INTEGER, PRIMARY KEY (x, y));"
        "CREATE VIEW v AS SELECT * FROM t WHERE c > 1")
    for i in range(1, 11):
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4, $5)", [i, i % 3, chr(ord("a") + i), i / 2, i % 4])
    yield db
    db.close()


def plan(db, sql):
    r = db.execute("EXPLAIN " + sql)
    assert r.columns == ["plan"]
    return [row[0] for row in r.rows]


@pytest.mark.parametrize("sql, lines", [
    ("SELECT * FROM t WHERE id = 7", ["SEARCH TABLE t USING PRIMARY KEY (id = 7) of 10 rows"]),
    ("SELECT * FROM t WHERE id = 5.0", ["SEARCH TABLE t USING PRIMARY KEY (id = 5) of 10 rows"]),
    ("SELECT * FROM t WHERE id > 2.5", ["SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 3) of 10 rows"]),
    ("SELECT * FROM t WHERE id BETWEEN 3 AND 7",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 3, id <= 7) of 10 rows"]),
    ("SELECT * FROM t WHERE a = 1 AND b > 'x' AND b < 'z'",
     ["SEARCH TABLE t USING INDEX ab (a = ?, b > ?, b < ?) of 10 rows"]),
    ("SELECT * FROM t WHERE c = 1", ["SCAN TABLE t rows=10", "FILTER"]),
    ("SELECT * FROM t WHERE a <> 1", ["SCAN TABLE t rows=10", "FILTER"]),
    ("SELECT * FROM t WHERE id = 9007199254740992.0", ["SCAN TABLE t rows=10", "FILTER"]),
    ("SELECT * FROM p WHERE x = 1", ["SEARCH TABLE p USING PRIMARY KEY PREFIX (x = 1) of 0 rows"]),
    ("SELECT COUNT(*) FROM t", ["COUNT(*) FROM CATALOG over SCAN TABLE t rows=10"]),
    ("SELECT g, COUNT(*) FROM t GROUP BY g", ["STREAM GROUP BY (fused scan+group) over SCAN TABLE t rows=10"]),
    ("SELECT * FROM t ORDER BY c DESC LIMIT 3",
     ["TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE t rows=10", "LIMIT"]),
    # An index in the ORDER BY's order is walked up to the LIMIT.
    ("SELECT * FROM t ORDER BY a, b LIMIT 10 OFFSET 5",
     ["SEARCH TABLE t USING INDEX ab of 10 rows", "KEY ORDER", "OFFSET 5", "LIMIT 10"]),
    ("SELECT * FROM t ORDER BY a + 1, b LIMIT 10 OFFSET 5", ["SCAN TABLE t rows=10", "SORT", "OFFSET 5", "LIMIT 10"]),
    ("SELECT * FROM t ORDER BY id DESC LIMIT 3",
     ["TOPK SCAN (fused reverse key-order scan+filter+limit) over SCAN TABLE t rows=10", "LIMIT"]),
    ("SELECT id FROM t WHERE id > 2 ORDER BY id DESC LIMIT 2",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id > 2) of 10 rows", "REVERSE KEY ORDER", "LIMIT 2"]),
    ("SELECT * FROM p WHERE x = 1 ORDER BY y DESC LIMIT 1",
     ["SEARCH TABLE p USING PRIMARY KEY PREFIX (x = 1) of 0 rows", "REVERSE KEY ORDER", "LIMIT 1"]),
    ("SELECT * FROM t WHERE a = 1 ORDER BY b DESC LIMIT 2",
     ["SEARCH TABLE t USING INDEX ab (a = ?) of 10 rows", "REVERSE KEY ORDER", "LIMIT 2"]),
    ("SELECT * FROM t WHERE a = 1 ORDER BY a, b", ["SEARCH TABLE t USING INDEX ab (a = ?) of 10 rows", "KEY ORDER"]),
    ("SELECT COUNT(*) FROM t WHERE id > 8",
     ["STREAM AGGREGATE (fused scan+aggregate) over SEARCH TABLE t USING PRIMARY KEY RANGE (id > 8) of 10 rows"]),
    ("WITH c AS (SELECT 1) SELECT * FROM c", ["WITH c AS", "  CONSTANT ROW", "SCAN CTE c"]),
    ("INSERT INTO T VALUES (1)", ["INSERT INTO t (1 rows)"]),
    ("UPDATE t SET a = 1 WHERE id = 7", ["UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 7) of 10 rows"]),
    ("SELECT * FROM v", ["SCAN TABLE t AS v rows=10", "FILTER"]),
])
def test_explain_prints_the_plan_that_runs(d, sql, lines):
    assert plan(d, sql) == lines
    # EXPLAIN runs nothing.
    assert d.query("SELECT count(*) FROM t").rows == [(10,)]


@pytest.mark.parametrize("sql, error", [
    ("EXPLAIN DELETE FROM missing", "table 'missing' not found"),
    ("EXPLAIN CREATE TABLE q (x INTEGER PRIMARY KEY)", "unsupported: EXPLAIN for this statement type"),
    ("EXPLAIN EXPLAIN SELECT 1", "unsupported: EXPLAIN EXPLAIN"),
])
def test_explain_refusals(d, sql, error):
    with pytest.raises(dz.VantrelError) as e:
        d.execute(sql)
    assert str(e.value) == error
    assert "q" not in d.tables()


@pytest.mark.parametrize("empty", [False, True])
@pytest.mark.parametrize("sql, params, error", [
    ("SELECT * FROM t WHERE a = $3", [1, 2], "parameter count mismatch: expected 3, got 2"),
    ("SELECT a FROM t ORDER BY 9", [], "invalid value: ORDER BY position 9 out of range"),
    ("SELECT * FROM t WHERE c > 1 ORDER BY c LIMIT 'x'", [], "type mismatch: expected INTEGER, got TEXT"),
    ("SELECT * FROM t WHERE nme = 1", [], "column 'nme' not found"),
    ("SELECT * FROM t WHERE id = 3 AND nme = 1", [], "column 'nme' not found"),
    ("SELECT COUNT(*) FROM t WHERE nme = 1", [], "column 'nme' not found"),
])
def test_read_errors_with_and_without_rows(d, empty, sql, params, error):
    if empty:
        d.execute("DELETE FROM t")
    with pytest.raises(dz.VantrelError) as e:
        d.query(sql, params)
    assert str(e.value) == error


@pytest.mark.parametrize("sql, rows", [
    ("SELECT * FROM t WHERE 0 AND 1/0 = 1", []),
    ("SELECT id FROM t WHERE id = 2 AND (0 AND 1/0 = 1)", []),
    ("SELECT COUNT(*) FROM t LIMIT 0", []),
    ("SELECT COUNT(*) FROM t OFFSET 1", []),
    ("SELECT COUNT(*) FROM t LIMIT 1 OFFSET 0", [(10,)]),
    ("SELECT SUM(a) FROM t OFFSET 1", []),
    ("SELECT g, COUNT(*) FROM t GROUP BY g LIMIT 2 OFFSET 1", [(1, 3), (2, 3)]),
    ("SELECT id FROM t LIMIT 0", []),
])
def test_short_circuits_and_cuts_of_fused_rows(d, sql, rows):
    assert d.query(sql).rows == rows


# ---- differential run against SQLite STRICT tables ----

BIG = 2 ** 53
INTS = [-3, 0, 1, 2, 3, 5, BIG - 1, BIG, BIG + 1]
TEXTS = ["a", "A", "b", "B", "ab", "aB", "x", "y", "z", ""]
REALS = [0.0, -0.0, 0.5, 1.5, 2.5, -2.5, 1e300]

SCHEMAS = {
    "t": ("id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c REAL, g INTEGER, u INTEGER",
          ["CREATE INDEX {t}_ab ON {t} (a, b)", "CREATE UNIQUE INDEX {t}_u ON {t} (u)",
           "CREATE INDEX {t}_part ON {t} (g) WHERE a > 1", "CREATE INDEX {t}_low ON {t} (lower(b))",
           "CREATE INDEX {t}_c ON {t} (c)"]),
    "k": ("x INTEGER, y TEXT COLLATE NOCASE, z INTEGER, PRIMARY KEY (x, y)", ["CREATE INDEX {t}_z ON {t} (z, y)"]),
    "n": ("s TEXT COLLATE NOCASE PRIMARY KEY, v INTEGER", ["CREATE INDEX {t}_v ON {t} (v)"]),
}


def maybe(rng, v, p=0.15):
    return None if rng.random() < p else v


def rows_of(rng, table, n, first_u=0):
    if table == "t":
        ids = rng.sample(list(range(1, 40)) + [BIG - 1, BIG, BIG + 1, -5], n)
        us = rng.sample(range(first_u, first_u + 1000), n)
        return [(i, maybe(rng, rng.choice(INTS)), maybe(rng, rng.choice(TEXTS)), maybe(rng, rng.choice(REALS)),
                 maybe(rng, rng.randint(0, 3)), maybe(rng, u)) for i, u in zip(ids, us)]
    if table == "k":
        keys = {}
        while len(keys) < n:
            x, y = rng.choice(INTS[:6]), rng.choice(TEXTS)
            keys.setdefault((x, y.lower()), (x, y))
        return [(x, y, maybe(rng, rng.randint(0, 4))) for x, y in keys.values()]
    keys = {}
    while len(keys) < min(n, 9):
        s = rng.choice(TEXTS[:-1]) + rng.choice(["", "c", "C"])
        keys.setdefault(s.lower(), s)
    return [(s, maybe(rng, rng.randint(0, 4))) for s in keys.values()]


def sql_literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return "'" + v.replace("'", "''") + "'"
    if isinstance(v, float) and v == 0.0 and str(v).startswith("-"):
        return "-0.0"
    return repr(v)


class Engines:
    """Ours (each table also as an index-free copy `<t>_plain`) and SQLite."""

    def __init__(self, rng):
        self.ours = dz.connect(None, key=K)
        self.lite = sqlite3.connect(":memory:")
        self.rng = rng

    def both(self, sql):
        self.ours.execute(sql)
        self.lite.execute(sql)

    def create(self, table, n):
        columns, indexes = SCHEMAS[table]
        for name in (table, table + "_plain"):
            self.ours.execute(f"CREATE TABLE {name} ({columns})")
        self.lite.execute(f"CREATE TABLE {table} ({columns}) STRICT")
        for index in indexes:
            self.both(index.format(t=table))
        self.insert(table, rows_of(self.rng, table, n))

    def insert(self, table, rows):
        for row in rows:
            values = ", ".join(sql_literal(v) for v in row)
            for name in (table, table + "_plain"):
                self.ours.execute(f"INSERT INTO {name} VALUES ({values})")
            self.lite.execute(f"INSERT INTO {table} VALUES ({values})")

    def close(self):
        self.ours.close()
        self.lite.close()


def where_for_t(rng, params):
    def ival():
        return sql_literal(rng.choice(INTS))

    def param(v):
        params.append(v)
        return f"${len(params)}"

    forms = [
        lambda: f"id = {ival()}", lambda: f"id < {ival()}", lambda: f"id >= {ival()}",
        lambda: f"id > {ival()} AND id <= {ival()}",
        lambda: f"id BETWEEN {ival()} AND {ival()}", lambda: f"id NOT BETWEEN {ival()} AND {ival()}",
        lambda: f"id IN ({ival()}, {ival()}, {ival()})", lambda: f"{ival()} < id",
        lambda: f"id = {param(rng.choice(INTS))}", lambda: f"a = {param(rng.choice(INTS))} AND b IS NOT NULL",
        lambda: f"a = {ival()}", lambda: f"a = {ival()} AND b > {sql_literal(rng.choice(TEXTS))}",
        lambda: f"a = {ival()} AND b < {sql_literal(rng.choice(TEXTS))} AND b >= {sql_literal(rng.choice(TEXTS))}",
        lambda: f"a >= {ival()}", lambda: f"{ival()} >= a", lambda: f"a IS NULL", lambda: "a IS NOT NULL",
        lambda: f"a IN ({ival()}, NULL, {ival()})", lambda: f"a NOT IN ({ival()}, {ival()})",
        lambda: f"a BETWEEN {ival()} AND {ival()}",
        lambda: f"u = {rng.randrange(1000)}", lambda: f"u < {rng.randrange(1000)}", lambda: "u IS NULL",
        lambda: f"g = {rng.randint(0, 3)} AND a > 1", lambda: f"a > 1 AND g >= {rng.randint(0, 3)}",
        lambda: f"lower(b) = {sql_literal(rng.choice(TEXTS).lower())}", lambda: f"lower(b) > 'a'",
        lambda: f"b = {sql_literal(rng.choice(TEXTS))}", lambda: f"b IN ('a', 'B', 'x')",
        lambda: f"c = {sql_literal(rng.choice(REALS))}", lambda: f"c > {sql_literal(rng.choice(REALS))}",
        lambda: f"c <= {param(rng.choice(REALS))}", lambda: "c IS NULL",
        lambda: f"c BETWEEN {sql_literal(rng.choice(REALS))} AND {sql_literal(rng.choice(REALS))}",
        lambda: f"g2 = {rng.choice([7, 1, 2])}", lambda: "g2 IS NULL", lambda: f"g2 > {rng.randint(0, 8)}",
    ]
    w = rng.choice(forms)()
    for _ in range(rng.choice([0, 0, 1, 2])):
        w = f"({w}) {rng.choice(['AND', 'OR'])} {'NOT ' if rng.random() < 0.2 else ''}({rng.choice(forms)()})"
    return w


def where_for_k(rng, params):
    def x():
        return rng.choice(INTS[:6])

    def y():
        return sql_literal(rng.choice(TEXTS))
    forms = [f"x = {x()}", f"x = {x()} AND y = {y()}", f"y = {y()}", f"x > {x()} AND y < {y()}",
             f"x = {x()} AND y >= {y()}", f"y IN ({y()}, {y()})", f"y BETWEEN {y()} AND {y()}",
             f"z = {rng.randint(0, 4)}", f"z = {rng.randint(0, 4)} AND y > {y()}", "z IS NULL",
             f"x IN ({x()}, {x()}) AND y <> {y()}"]
    params.append(x())
    forms.append(f"x = $1 AND y = {y()}")
    w = rng.choice(forms)
    if not w.startswith("x = $1"):
        params.clear()
    return w


def where_for_n(rng, params):
    s = sql_literal(rng.choice(TEXTS) + rng.choice(["", "c", "C"]))
    return rng.choice([f"s = {s}", f"s > {s}", f"s <= {s}", f"s IN ({s}, 'A', 'bc')", f"v = {rng.randint(0, 4)}",
                       f"s BETWEEN 'a' AND {s}", "v IS NULL", f"s <> {s} AND v > 1"])


def fused_query(rng):
    """Aggregates, groups, top-k and DISTINCT over t, each as a fused form would take it."""
    lim, off = rng.randint(0, 6), rng.randint(0, 4)
    direction = rng.choice(["", " DESC"])
    where = rng.choice(["", f" WHERE c > {sql_literal(rng.choice(REALS))}", " WHERE a IS NOT NULL",
                        f" WHERE g = {rng.randint(0, 3)}"])
    return rng.choice([
        ("SELECT COUNT(*) FROM {t}" + where, False),
        ("SELECT COUNT(*) FROM {t}" + rng.choice([" LIMIT 0", " LIMIT 1 OFFSET 1", " LIMIT 1"]), False),
        ("SELECT COUNT(g2), SUM(g2), MIN(g2), MAX(g2) FROM {t}", False),
        ("SELECT COUNT(a), SUM(a), MIN(a), MAX(a), MIN(c), MAX(c), MIN(b), MAX(b) FROM {t}" + where, False),
        ("SELECT g, COUNT(*), SUM(a), MIN(c), MAX(g2) FROM {t}" + where + " GROUP BY g", False),
        (f"SELECT g, COUNT(*) FROM {{t}} GROUP BY g ORDER BY g{direction} LIMIT {lim} OFFSET {off}", True),
        (f"SELECT c FROM {{t}}{where} ORDER BY c{direction} LIMIT {lim} OFFSET {off}", True),
        (f"SELECT a FROM {{t}}{where} ORDER BY a{direction} LIMIT {lim}", True),
        (f"SELECT id, c FROM {{t}} ORDER BY c{direction}, id LIMIT {lim} OFFSET {off}", True),
        ("SELECT DISTINCT g FROM {t}" + where, False),
        ("SELECT DISTINCT b FROM {t}", False),
    ])


def multiset(rows):
    return sorted((tuple((v is None, type(v).__name__ if isinstance(v, str) else "n", v if v is not None else 0)
                         for v in row) for row in rows))


def test_random_reads_agree_with_sqlite_strict():
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    compared = 0
    for _ in range(6):
        e = Engines(rng)
        try:
            e.create("t", rng.randint(0, 30))
            # Rows written before the column was added read its DEFAULT.
            e.both("ALTER TABLE t ADD COLUMN g2 INTEGER DEFAULT 7")
            e.ours.execute("ALTER TABLE t_plain ADD COLUMN g2 INTEGER DEFAULT 7")
            e.insert("t", [row + (maybe(rng, rng.randint(0, 9)),) for row in rows_of(rng, "t", 8, first_u=1000)
                           if row[0] not in {r[0] for r in e.ours.query("SELECT id FROM t").rows}])
            e.create("k", rng.randint(0, 25))
            e.create("n", rng.randint(0, 9))
            for _ in range(150):
                table = rng.choice("ttttkn")
                params = []
                if table == "t" and rng.random() < 0.3:
                    text, ordered = fused_query(rng)
                else:
                    where = {"t": where_for_t, "k": where_for_k, "n": where_for_n}[table](rng, params)
                    ordered = rng.random() < 0.5
                    key = {"t": "id", "k": "x, y", "n": "s"}[table]
                    text = "SELECT * FROM {t} WHERE " + where
                    if ordered:
                        # The key order read forward or backward, stopped by a LIMIT.
                        desc = " DESC" if rng.random() < 0.5 else ""
                        limit = f" LIMIT {rng.randint(0, 5)}" if rng.random() < 0.5 else ""
                        text += " ORDER BY " + ", ".join(c + desc for c in key.split(", ")) + limit
                lite = text.format(t=table).replace("$", "?")
                expected = e.lite.execute(lite, params).fetchall()
                for name in (table, table + "_plain"):
                    got = e.ours.query(text.format(t=name), params).rows
                    if ordered:
                        assert got == expected, (seed, text, name, params)
                    else:
                        assert multiset(got) == multiset(expected), (seed, text, name, params)
                compared += 1
        finally:
            e.close()
    assert compared == 900


def test_multi_key_top_k_and_min_max_from_key_ends_agree_with_sqlite():
    """ORDER BY several columns with a LIMIT and a parameter filter (the top-k
    scan), and MIN/MAX of a key or index-leading column (one read from the
    tree's end), against SQLite with every tie broken by the key."""
    rng = random.Random(58)
    ours = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    try:
        for sql in ("CREATE TABLE m (id INTEGER PRIMARY KEY, k INTEGER, v REAL, s TEXT)", "CREATE INDEX m_k ON m (k)"):
            ours.execute(sql)
            lite.execute(sql)

        def maybe(v):
            return None if rng.random() < 0.15 else v

        rows = [(i, maybe(rng.randint(-20, 20)), maybe(rng.randint(0, 40) / 4), maybe(f"s{rng.randint(0, 30)}"))
                for i in range(1, 401)]
        for row in rows:
            ours.execute("INSERT INTO m VALUES ($1, $2, $3, $4)", list(row))
            lite.execute("INSERT INTO m VALUES (?, ?, ?, ?)", row)
        assert plan(ours, "SELECT * FROM m WHERE v > 2.5 ORDER BY s, id LIMIT 10") == [
            "TOPK SCAN (fused scan+filter+sort+limit) over SCAN TABLE m rows=400", "LIMIT"]
        assert plan(ours, "SELECT MAX(id) FROM m") == [
            "MIN/MAX FROM KEY END (fused end-of-tree read) over SCAN TABLE m rows=400"]
        assert plan(ours, "SELECT MIN(k), MAX(k) FROM m") == [
            "MIN/MAX FROM INDEX END (fused end-of-index read) over SCAN TABLE m rows=400"]
        for _ in range(80):
            keys = ", ".join(rng.choice(["s", "v", "k"]) + rng.choice(["", " DESC"]) +
                             rng.choice(["", " NULLS FIRST", " NULLS LAST"]) for _ in range(rng.randint(1, 3)))
            tail = f" LIMIT {rng.randint(0, 15)}" + rng.choice(["", f" OFFSET {rng.randint(0, 5)}"])
            bound = rng.randint(0, 10)
            text = f"SELECT id, k, v, s FROM m WHERE v > $1 ORDER BY {keys}"
            got = ours.query(text + tail, [bound]).rows
            assert got == lite.execute(text.replace("$1", "?") + ", id" + tail, [bound]).fetchall(), (text, tail)
        for text in ("SELECT MAX(id) FROM m WHERE id < $1", "SELECT MIN(id), MAX(id) FROM m WHERE id >= $1",
                     "SELECT MIN(k), MAX(k) FROM m", "SELECT MAX(id) FROM m WHERE id BETWEEN $1 AND $1 + 3"):
            bound = rng.randint(-5, 410)
            args = [bound] if "$1" in text else []
            assert ours.query(text, args).rows == lite.execute(text.replace("$1", "?1"), args).fetchall(), text
    finally:
        ours.close()
        lite.close()


def test_key_range_beside_a_whole_index_equality_agrees_with_sqlite():
    """`r = ? AND k = ? AND id > ?` over an index on (r, k): the index is read
    from the range's start (EXPLAIN says so), and through the connection's
    every road (compiled and covering reads, ordered reads, counts, UPDATE
    and DELETE targets) rows and counts equal SQLite's."""
    rng = random.Random(20261216)
    db = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    try:
        for sql in ("CREATE TABLE a (id INTEGER PRIMARY KEY, r INTEGER NOT NULL, k TEXT NOT NULL, v INTEGER)",
                    "CREATE INDEX a_rk ON a (r, k)"):
            db.execute(sql)
            lite.execute(sql)
        rows = [(i, i % 3, rng.choice(["audit", "note", "task"]), rng.choice([None, rng.randrange(100)]))
                for i in range(1, 1201)]
        for row in rows:
            db.execute("INSERT INTO a VALUES ($1, $2, $3, $4)", list(row))
        lite.executemany("INSERT INTO a VALUES (?, ?, ?, ?)", rows)
        assert plan(db, "SELECT * FROM a WHERE r = 1 AND k = 'audit' AND id > 5 ORDER BY id DESC LIMIT 3") == [
            "SEARCH TABLE a USING INDEX a_rk (r = ?, k = ?, id > ?) of 1200 rows", "REVERSE KEY ORDER", "LIMIT 3"]
        reads = [
            "SELECT id, v FROM a WHERE r = $1 AND k = $2 AND id > $3 ORDER BY id LIMIT {n}",
            "SELECT id, v FROM a WHERE r = $1 AND k = $2 AND id < $3 ORDER BY id DESC LIMIT {n}",
            "SELECT id, r, k FROM a WHERE r = $1 AND k = $2 AND id >= $3",
            "SELECT id FROM a WHERE k = $2 AND r = $1 AND id <= $3 AND (v IS NULL OR v > {n})",
            "SELECT count(*) FROM a WHERE r = $1 AND k = $2 AND id > $3",
            "SELECT max(v), count(v) FROM a WHERE r = $1 AND k = $2 AND id BETWEEN $3 AND $3 + 300",
        ]
        changes = [
            "UPDATE a SET v = coalesce(v, 0) + 1 WHERE r = $1 AND k = $2 AND id > $3",
            "DELETE FROM a WHERE r = $1 AND k = $2 AND id < $3 AND v < {n}",
        ]
        for i in range(160):
            params = [rng.randrange(4), rng.choice(["audit", "note", "task", "x"]), rng.randrange(-5, 1300)]
            n = rng.randrange(40)
            if i % 20 == 19:
                sql = rng.choice(changes).format(n=n)
                got = db.execute(sql, params)
                assert got == lite.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3"),
                                           params).rowcount, sql
                continue
            sql = rng.choice(reads).format(n=n)
            want = lite.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3"), params).fetchall()
            got = db.execute(sql, params).rows
            if "ORDER BY" in sql:
                assert [tuple(r) for r in got] == want, (sql, params)
            else:
                assert multiset(got) == multiset(want), (sql, params)
    finally:
        db.close()
        lite.close()

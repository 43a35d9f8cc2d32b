"""Joins, subqueries and LATERAL items through the Python API, keyed EXISTS
(rows read, EXPLAIN, and a seeded run against SQLite), and a seeded
differential run against PostgreSQL over random tables with NULLs,
duplicates and empty tables."""
import datetime
import os
import random
import sqlite3

import pytest

import dadidazod as dz

K = "correct horse"
FAST = dz.DatabaseOptions(argon2_profile="iot")


@pytest.fixture
def d():
    db = dz.connect(None, key=K)
    db.execute_script(
        "CREATE TABLE a (id INTEGER PRIMARY KEY, x INTEGER);"
        "INSERT INTO a VALUES (1, 10), (2, NULL), (3, 20);"
        "CREATE TABLE b (id INTEGER PRIMARY KEY, y INTEGER);"
        "INSERT INTO b VALUES (1, 10), (2, 10), (3, NULL), (4, 30)")
    yield db
    db.close()


@pytest.mark.parametrize("kind, rows", [
    ("INNER", [(1, 1), (1, 2)]),
    ("LEFT", [(1, 1), (1, 2), (2, None), (3, None)]),
    ("RIGHT", [(1, 1), (1, 2), (None, 3), (None, 4)]),
    ("FULL", [(1, 1), (1, 2), (2, None), (3, None), (None, 3), (None, 4)]),
])
def test_join_kinds_in_order(d, kind, rows):
    r = d.query(f"SELECT a.id, b.id FROM a {kind} JOIN b ON a.x = b.y")
    assert r.columns == ["a.id", "b.id"]
    assert r.rows == rows


@pytest.mark.parametrize("on, count", [("'no'", 12), ("0", 0), ("a.x = b.y OR a.id = b.id", 4)])
def test_on_truth(d, on, count):
    assert d.query(f"SELECT count(*) FROM a JOIN b ON {on}").rows == [(count,)]


def test_keys_match_across_kinds(d):
    one = [(1,)]
    assert d.query("SELECT count(*) FROM (SELECT DATE '2024-01-31' AS v) AS p "
                   "JOIN (SELECT '2024-01-31' AS w) AS q ON p.v = q.w").rows == one
    assert d.query("SELECT count(*) FROM (SELECT 5 AS v) AS p JOIN (SELECT 5.0 AS w) AS q ON p.v = q.w").rows == one
    assert d.query("SELECT count(*) FROM (SELECT INTERVAL '1 month' AS v) AS p "
                   "JOIN (SELECT INTERVAL '30 days' AS w) AS q ON p.v = q.w").rows == one
    d.execute_script("CREATE TABLE n (id INTEGER PRIMARY KEY, s TEXT COLLATE NOCASE);"
                     "INSERT INTO n VALUES (1, 'Ann');"
                     "CREATE TABLE m (id INTEGER PRIMARY KEY, s TEXT);"
                     "INSERT INTO m VALUES (1, 'ANN')")
    assert d.query("SELECT count(*) FROM n JOIN m ON n.s = m.s").rows == one
    assert d.query("SELECT count(*) FROM m JOIN n ON m.s = n.s").rows == [(0,)]


def test_subquery_values_and_errors(d):
    d.execute_script("CREATE TABLE u (id INTEGER PRIMARY KEY, c INTEGER);"
                     "INSERT INTO u VALUES (1, 1), (2, NULL), (3, 1);"
                     "CREATE TABLE e (id INTEGER PRIMARY KEY, c INTEGER)")
    assert d.query("SELECT 1 IN (SELECT c FROM u), 2 IN (SELECT c FROM u), 2 NOT IN (SELECT c FROM u)").rows == [
        (True, None, None)]
    assert d.query("SELECT NULL IN (SELECT c FROM e), NULL NOT IN (SELECT c FROM e)").rows == [(False, True)]
    assert d.query("SELECT EXISTS (SELECT c, c FROM u)").rows == [(True,)]
    with pytest.raises(dz.VantrelError, match=r"^scalar subquery returned more than one row$"):
        d.query("SELECT (SELECT c FROM u) FROM e")
    with pytest.raises(dz.VantrelError, match=r"^subquery must return exactly one column$"):
        d.query("SELECT (SELECT c, c FROM u WHERE FALSE)")
    assert d.query("SELECT (SELECT v / 2) FROM (SELECT 1 AS v UNION ALL SELECT 1.0) AS q").rows == [(0,), (0.5,)]
    assert d.query("SELECT CAST((SELECT v) AS TEXT) FROM (SELECT INTERVAL '1 month' AS v "
                   "UNION ALL SELECT INTERVAL '30 days') AS q").rows == [("1 mon",), ("30 days",)]
    with pytest.raises(dz.VantrelError, match=r"^column 'id' is ambiguous$"):
        d.query("SELECT 1 FROM a JOIN b ON a.id = b.id WHERE EXISTS (SELECT 1 FROM (SELECT 1 AS c) AS w "
                "WHERE w.c = id)")
    with pytest.raises(dz.VantrelError,
                       match=r"^unsupported: a subquery in a JOIN condition that reads a joined row$"):
        d.query("SELECT 1 FROM a JOIN b ON EXISTS (SELECT 1 FROM u WHERE u.c = a.x)")


def test_lateral(d):
    d.execute_script("CREATE TABLE o (id INTEGER PRIMARY KEY, k INTEGER);"
                     "INSERT INTO o VALUES (1, 1), (2, 2), (3, NULL);"
                     "CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);"
                     "INSERT INTO t VALUES (1, 1, 5), (2, 1, 7), (3, 1, 6), (4, 2, 1);"
                     "CREATE TABLE none (id INTEGER PRIMARY KEY, k INTEGER)")
    top2 = "SELECT t.id FROM t WHERE t.k = o.k ORDER BY t.v DESC LIMIT 2"
    assert d.query(f"SELECT o.id, x.id FROM o, LATERAL ({top2}) AS x").rows == [(1, 2), (1, 3), (2, 4)]
    assert d.query(f"SELECT o.id, x.id FROM o, LATERAL ({top2} OFFSET 1) AS x").rows == [(1, 3), (1, 1)]
    assert d.query("SELECT o.id, x.id FROM o LEFT JOIN LATERAL (SELECT t.id FROM t WHERE t.k = o.k LIMIT 0) AS x "
                   "ON TRUE").rows == [(1, None), (2, None), (3, None)]
    r = d.query("SELECT x.v FROM none AS o, LATERAL (SELECT t.v FROM t WHERE t.k > o.k) AS x")
    assert (r.columns, r.rows) == (["x.v"], [])
    for sql in ("SELECT * FROM LATERAL (SELECT 1 AS c) AS x",
                "SELECT * FROM LATERAL (SELECT 1 AS c) AS x, LATERAL (SELECT 2 AS e) AS y"):
        with pytest.raises(dz.VantrelError, match=r"^unsupported: LATERAL is not allowed as the first FROM item$"):
            d.query(sql)


def test_a_view_named_twice_in_one_from_list_runs_once(d):
    """Every reference to a view in one FROM list reads one run of it, in a
    read and inside a write transaction: a view over random() joined with
    itself pairs each row with its own value."""
    d.execute("CREATE VIEW rv AS SELECT id, random() AS r FROM a")
    d.execute("CREATE TABLE got (n INTEGER)")
    same = [
        "SELECT count(*) FROM rv p JOIN rv q ON p.id = q.id AND p.r = q.r",
        "SELECT count(*) FROM rv p, RV q WHERE p.id = q.id AND p.r = q.r",
        "SELECT count(*) FROM rv p JOIN rv q ON p.id = q.id LEFT JOIN rv w ON w.id = p.id AND w.r = q.r "
        "WHERE w.id IS NOT NULL",
    ]
    for sql in same:
        assert d.query(sql).rows == [(3,)], sql
    d.execute("BEGIN")
    for sql in same:
        assert d.query(sql).rows == [(3,)], sql
        d.execute("INSERT INTO got " + sql)
    d.execute("COMMIT")
    assert d.query("SELECT n FROM got").rows == [(3,)] * len(same)
    # The pairing is the single run's doing: two runs of random() differ.
    assert d.query("SELECT count(*) FROM rv p JOIN (SELECT id, random() AS r FROM a) q "
                   "ON p.id = q.id AND p.r = q.r").rows == [(0,)]


# ---- keyed EXISTS and IN: one read of the inner source, whatever else the subquery tests ----

KEYED_EXISTS = [
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v > t.v)", "u.k = t.id"),
    ("SELECT id FROM t WHERE NOT EXISTS (SELECT * FROM u WHERE u.k = t.id AND (u.v < t.v OR t.v IS NULL))",
     "u.k = t.id"),
    ("SELECT id, EXISTS (SELECT 1 FROM u WHERE t.id = u.k AND u.v <> t.v) FROM t", "u.k = t.id"),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.k = t.id)", "uv.k = t.id"),
    ("DELETE FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.k = t.id AND uv.v > t.v)", None),
    # Conditions that could raise an error (arithmetic, calls) on the key's rows.
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v + 1 > t.v)", "u.k = t.id"),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND lower(u.s) = t.w)", "u.k = t.id"),
    ("SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / 2 > t.v)", "u.k = t.id"),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND 12 / u.v > 2)", "u.k = t.id"),
    ("SELECT id FROM t WHERE v IN (SELECT u.v - 1 FROM u WHERE u.k = t.id AND u.v % 3 <> t.v)", "u.k = t.id"),
    ("SELECT id FROM t WHERE v NOT IN (SELECT u.v FROM u WHERE u.k = t.id AND abs(u.v - t.v) < 4)", "u.k = t.id"),
]


@pytest.mark.parametrize("sql, keys", KEYED_EXISTS)
def test_keyed_exists_reads_each_source_once(sql, keys):
    n = 300
    db = dz.connect(None, key=K, options=FAST)
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER, w TEXT);"
                      "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER, s TEXT);"
                      "CREATE VIEW uv AS SELECT k, v FROM u WHERE v > 2")
    db.execute("BEGIN")
    for i in range(1, n + 1):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 10, "ab"[i % 2]])
        db.execute("INSERT INTO u VALUES ($1, $2, $3, $4)", [i, (i * 7) % n + 1, i % 13 + 1, "aB"[i % 3 % 2]])
    db.execute("COMMIT")
    plan = [r[0] for r in db.execute("EXPLAIN ANALYZE " + sql).rows]
    # Each table's entries once: the subquery is not run per row of t.
    assert f" scanned={2 * n} " in plan[0], plan
    if keys is not None:
        assert plan[-1] == f"SUBQUERY KEYED ({keys})", plan
    db.close()


@pytest.mark.parametrize("sql, lines", [
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id)", ["SUBQUERY KEYED (u.k = t.id)"]),
    ("SELECT id FROM t AS o WHERE NOT EXISTS (SELECT 1 FROM uv AS w WHERE o.v = w.v AND w.k = o.id)",
     ["SUBQUERY KEYED (w.v = o.v, w.k = o.id)"]),
    ("SELECT id, (SELECT max(v) FROM u WHERE u.k = t.id AND u.v < t.v) FROM t WHERE v IN (SELECT v FROM u)",
     ["SUBQUERY", "SUBQUERY KEYED (u.k = t.id)"]),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k > t.id)", ["SUBQUERY"]),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND random() > 0.5)", ["SUBQUERY"]),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v / 2 > t.v)",
     ["SUBQUERY KEYED (u.k = t.id)"]),
    # A condition that can fail before the key: the per-row query tests it on every row.
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.v / 2 > t.v AND u.k = t.id)", ["SUBQUERY"]),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM uv WHERE uv.k = t.id AND uv.v / 2 > t.v)", ["SUBQUERY"]),
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.k = t.id AND u.v IN (SELECT v FROM t))", ["SUBQUERY"]),
])
def test_explain_names_keyed_subqueries(sql, lines):
    db = dz.connect(None, key=K, options=FAST)
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, v INTEGER);"
                      "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER);"
                      "CREATE VIEW uv AS SELECT k, v FROM u WHERE v > 2")
    plan = [r[0] for r in db.execute("EXPLAIN " + sql).rows]
    assert plan[-len(lines):] == lines, plan
    assert not any(line.startswith("SUBQUERY") for line in plan[:-len(lines)]), plan
    db.close()


def test_keyed_exists_agrees_with_sqlite():
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    keys = {"u": ["u.k = t.id", "t.k = u.k", "u.k = t.k AND u.j = t.j", "u.s = t.s", "t.s = u.s", "u.k = t.v",
                  "u.k = t.k AND u.k = t.j"],
            "uv": ["uv.k = t.id", "t.k = uv.k", "uv.k = t.k AND uv.j = t.j", "uv.s = t.s"],
            "us": ["us.k = t.k", "us.s = t.s"], "ua": ["ua.kk = t.k", "t.v = ua.vv"],
            "x": ["x.k = t.id", "x.id = t.k", "x.k = t.k AND x.id <> t.id"]}
    others = {"u": ["u.v > t.v", "u.v = t.v + 1", "u.v <> t.v", "(t.v IS NULL OR u.v < t.v)", "u.s < t.s",
                    "u.j BETWEEN t.j AND t.v", "COALESCE(u.v, 0) >= t.j", "u.v > 2", "u.s IS NOT NULL",
                    "u.v + 1 > t.v", "u.v * t.j < 6", "abs(u.j - t.j) = 1", "u.v % 4 = t.j", "upper(u.s) <> 'A'"],
              "uv": ["uv.v > t.v", "uv.s <> t.s", "uv.v < 7", "uv.v - 1 > t.j"], "us": ["us.v >= t.v", "us.v IS NULL"],
              "ua": ["ua.vv > t.j", "ua.vv > 1"], "x": ["x.v > t.v", "x.s = t.s", "x.v + x.j < t.v", "x.v < 5"]}

    def exists():
        source = rng.choice(list(keys))
        conditions = [rng.choice(keys[source])] + rng.sample(others[source], rng.randint(0, 2))
        rng.shuffle(conditions)
        item = rng.choice(["1", "*", f"{source}.{'kk' if source == 'ua' else 'k'}"])
        from_item = "t AS x" if source == "x" else source
        negated = "NOT " if rng.random() < 0.4 else ""
        return f"{negated}EXISTS (SELECT {item} FROM {from_item} WHERE {' AND '.join(conditions)})"

    shapes = [lambda: f"SELECT id FROM t WHERE {exists()}",
              lambda: f"SELECT id FROM t WHERE t.v > 2 AND {exists()} AND {exists()}",
              lambda: f"SELECT id FROM t WHERE {exists()} OR t.v IS NULL",
              lambda: f"SELECT id, {exists()} FROM t",
              lambda: f"SELECT t.id, w.id FROM t JOIN u AS w ON w.k = t.k WHERE {exists()}"]

    def normal(rows):
        return sorted(tuple(int(v) if isinstance(v, bool) else v for v in r) for r in rows)

    compared = 0
    for _ in range(8):
        ours = dz.connect(None, key=K, options=FAST)
        lite = sqlite3.connect(":memory:")
        for ddl in ("CREATE TABLE t (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER, v INTEGER, s TEXT COLLATE NOCASE)",
                    "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, j INTEGER, v INTEGER, s TEXT)",
                    "CREATE VIEW uv AS SELECT k, j, v, s FROM u WHERE v IS NOT NULL",
                    "CREATE VIEW us AS SELECT * FROM u WHERE j <> 1",
                    "CREATE VIEW ua (kk, vv) AS SELECT k, v FROM u"):
            ours.execute(ddl)
            lite.execute(ddl)
        for table in ("t", "u"):
            for i in range(1, rng.randint(0, 30) + 1):
                row = [i] + [None if rng.random() < 0.2 else v for v in
                             (rng.randint(0, 6), rng.randint(0, 2), rng.randint(0, 9), rng.choice("aAbBc"))]
                ours.execute(f"INSERT INTO {table} VALUES ($1, $2, $3, $4, $5)", row)
                lite.execute(f"INSERT INTO {table} VALUES (?, ?, ?, ?, ?)", row)
        for _ in range(40):
            sql = rng.choice(shapes)()
            expected = normal(lite.execute(sql).fetchall())
            assert normal(ours.query(sql).rows) == expected, (seed, sql)
            compared += len(expected)
        ours.close()
        lite.close()
    assert compared > 500, seed


# ---- differential run against PostgreSQL ----

DATES = ["2024-01-31", "2024-02-29", "2023-12-01"]
COLUMNS = ["id", "a", "b", "r", "s", "d", "ds"]


def random_rows(rng):
    n = 0 if rng.random() < 0.15 else rng.randint(1, 7)
    rows = []
    for i in range(1, n + 1):
        def maybe(v):
            return None if rng.random() < 0.2 else v
        rows.append((i, maybe(rng.randint(0, 4)), maybe(rng.randint(0, 4)), maybe(rng.randint(0, 9) / 2),
                     maybe(rng.choice("abA")), maybe(rng.choice(DATES)), maybe(rng.choice(DATES))))
    return rows


def literal(col, v):
    if v is None:
        return "NULL"
    if col == "d":
        return f"DATE '{v}'"
    if col in ("s", "ds"):
        return f"'{v}'"
    return repr(v)


def fill(ours, pg, rng):
    for t in ("t1", "t2", "t3"):
        ours.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r REAL, s TEXT, d DATE, "
                     "ds TEXT)")
        pg.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, r DOUBLE PRECISION, s TEXT, "
                   "d DATE, ds TEXT)")
        for row in random_rows(rng):
            values = ", ".join(literal(c, v) for c, v in zip(COLUMNS, row))
            ours.execute(f"INSERT INTO {t} VALUES ({values})")
            pg.execute(f"INSERT INTO {t} VALUES ({values})")


class Q:
    """One query in both spellings: ours, and PostgreSQL's (TEXT = DATE keys cast there)."""

    def __init__(self, ours, pg=None):
        self.ours, self.pg = ours, pg if pg is not None else ours

    def __add__(self, other):
        other = other if isinstance(other, Q) else Q(other)
        return Q(self.ours + other.ours, self.pg + other.pg)

    def __radd__(self, other):
        return Q(other) + self


def on_condition(rng, l, r, full):
    forms = [Q(f"{l}.a = {r}.a"), Q(f"{l}.a = {r}.b AND {l}.b = {r}.a"), Q(f"{r}.a = {l}.r"),
             Q(f"{l}.d = {r}.ds", f"{l}.d = {r}.ds::date"), Q(f"{l}.s = {r}.s")]
    if not full:
        forms += [Q(f"{l}.a = {r}.a AND {l}.id < {r}.id"), Q(f"{l}.b < {r}.a"), Q(f"{l}.a = {r}.b OR {r}.b IS NULL"),
                  Q(f"{l}.a = {r}.a AND {r}.b IN (SELECT b FROM t3 WHERE t3.a > 1)")]
    return rng.choice(forms)


def subquery_predicate(rng, o, every_row=True):
    """`every_row`: the predicate is evaluated for every row of its source in both engines, so a scalar
    subquery's surplus row fails in both (PostgreSQL may evaluate a join's WHERE before the join)."""
    inner = rng.choice(["t3", "t1"])
    forms = [
        f"{o}.a IN (SELECT b FROM {inner} AS i WHERE i.a = {o}.b)",
        f"{o}.a NOT IN (SELECT b FROM {inner} AS i WHERE i.a = {o}.b)",
        f"{o}.b NOT IN (SELECT b FROM {inner})",
        f"EXISTS (SELECT 1 FROM {inner} AS i WHERE i.b = {o}.a)",
        f"NOT EXISTS (SELECT 1 FROM {inner} AS i WHERE i.b = {o}.a AND i.id <> {o}.id)",
        f"{o}.a = (SELECT max(b) FROM {inner} AS i WHERE i.a = {o}.a)",
        f"(SELECT count(*) FROM {inner} AS i WHERE i.b = {o}.b) > 1",
        f"{o}.b > (SELECT a FROM {inner} AS i WHERE i.id = {o}.a)",
        f"{o}.a > ANY (SELECT b FROM {inner} AS i WHERE i.a = {o}.b)",
        f"{o}.a <= ALL (SELECT b FROM {inner} AS i WHERE i.id > {o}.id)",
        f"{o}.a IN (SELECT a FROM t2 WHERE b IS NOT NULL)",
        f"{o}.r = (SELECT min(r) FROM {inner})",
    ]
    if every_row:
        forms.append(f"{o}.a = (SELECT b FROM {inner} AS i WHERE i.a = {o}.a)")
    return rng.choice(forms)


def random_query(rng):
    shape = rng.randrange(6)
    if shape in (0, 1):
        kind = rng.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN", "CROSS JOIN"])
        full = kind == "FULL JOIN"
        q = Q("SELECT t1.id, t2.id, t2.a FROM t1 " + kind + " t2")
        if kind != "CROSS JOIN":
            q = q + " ON " + on_condition(rng, "t1", "t2", full)
        if rng.random() < 0.35:
            kind3 = rng.choice(["JOIN", "LEFT JOIN", "RIGHT JOIN", "FULL JOIN"])
            q = Q("SELECT t1.id, t2.id, t3.id" + q.ours[len("SELECT t1.id, t2.id, t2.a"):],
                  "SELECT t1.id, t2.id, t3.id" + q.pg[len("SELECT t1.id, t2.id, t2.a"):])
            q = q + f" {kind3} t3 ON " + on_condition(rng, "t2", "t3", kind3 == "FULL JOIN")
        if rng.random() < 0.4:
            q = q + " WHERE " + subquery_predicate(rng, rng.choice(["t1", "t2"]), every_row=False)
        return q
    if shape == 2:
        return Q("SELECT id, a FROM t1 WHERE " + subquery_predicate(rng, "t1"))
    if shape == 3:
        return Q(f"SELECT t1.id, (SELECT count(*) FROM t3 WHERE t3.a = t1.a), ({subquery_predicate(rng, 't1')}) "
                 "FROM t1")
    if shape == 4:
        n, off = rng.randint(0, 3), rng.randint(0, 2)
        cond = rng.choice(["t2.a = t1.a", "t2.b = t1.a AND t2.a IS NOT NULL", "t2.a > t1.b", "t2.r = t1.a"])
        inner = (f"SELECT t2.id, t2.b FROM t2 WHERE {cond} ORDER BY t2.b DESC NULLS LAST, t2.id "
                 f"LIMIT {n} OFFSET {off}")
        if rng.random() < 0.5:
            return Q(f"SELECT t1.id, x.id, x.b FROM t1, LATERAL ({inner}) AS x")
        return Q(f"SELECT t1.id, x.id, x.b FROM t1 LEFT JOIN LATERAL ({inner}) AS x ON TRUE")
    return Q("SELECT t1.id, t2.id FROM t1 JOIN t2 ON t1.a = t2.a WHERE t2.b IN (SELECT a FROM t3 WHERE t3.b = t1.b) "
             "OR NOT EXISTS (SELECT 1 FROM t3 WHERE t3.id = t2.id)")


def normal(rows):
    def cell(v):
        if isinstance(v, bool) or v is None:
            return (0, str(v))
        if isinstance(v, (int, float)):
            return (1, float(v))
        if isinstance(v, datetime.date):
            return (2, v.isoformat())
        return (3, str(v))
    return sorted(tuple(cell(v) for v in row) for row in rows)


def test_random_queries_agree_with_postgres(pg):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    queries = compared = 0
    ours = dz.connect(None, key=K)
    while queries < 2000:
        with pg.cursor() as cur:
            cur.execute("DROP TABLE IF EXISTS t1, t2, t3")
            for t in ("t1", "t2", "t3"):
                if t in ours.tables():
                    ours.execute(f"DROP TABLE {t}")
            fill(ours, cur, rng)
            for _ in range(100):
                q = random_query(rng)
                queries += 1
                try:
                    cur.execute(q.pg)
                    expected = cur.fetchall()
                except Exception as e:  # noqa: BLE001 - PostgreSQL's own refusal (a scalar subquery's extra row)
                    assert "more than one row" in str(e), (seed, q.pg, e)
                    with pytest.raises(dz.VantrelError, match="^scalar subquery returned more than one row$"):
                        ours.query(q.ours)
                        pytest.fail(f"seed {seed}: no error from {q.ours}")
                    continue
                got = ours.query(q.ours).rows
                assert normal(got) == normal(expected), (seed, q.ours)
                compared += len(expected)
    ours.close()
    assert compared > 2000

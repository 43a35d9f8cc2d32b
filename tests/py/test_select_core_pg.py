"""The SELECT core against PostgreSQL 15, seeded: projections, WHERE,
ORDER BY with explicit NULLS, LIMIT/OFFSET (constants and scalar
subqueries), GROUP BY with HAVING, DISTINCT,
UNION/INTERSECT/EXCEPT with and without ALL, WITH items (recursive ones
too), views and derived tables over random tables with NULLs, duplicates
and empty tables. PostgreSQL's text columns use the "C" collation, which
orders as our BINARY does. Left out: LIKE (ours folds case), division,
truth values of non-booleans, AVG and numbers beyond 2^53."""
import decimal
import os
import random

import pytest

import dadidazod as dz

K = "correct horse"

WORDS = ["a", "b", "B", "ab", "ba", "", "zz"]


def random_rows(rng, n):
    def maybe(v):
        return None if rng.random() < 0.15 else v
    ids = rng.sample(range(1, 3 * n + 2), n)
    return [(i, maybe(rng.randint(-2, 6)), maybe(rng.randint(0, 8) / 2), maybe(rng.choice(WORDS)),
             maybe(rng.randint(0, 3))) for i in ids]


def literal(v):
    if v is None:
        return "NULL"
    if isinstance(v, str):
        return f"'{v}'"
    return repr(v)


def fill(ours, pg, rng):
    for t in ("t", "u"):
        ours.execute(f"CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, r REAL, s TEXT, g INTEGER)")
        pg.execute(f'CREATE TABLE {t} (id INTEGER PRIMARY KEY, a INTEGER, r DOUBLE PRECISION, s TEXT COLLATE "C", '
                   "g INTEGER)")
        n = 0 if rng.random() < 0.1 else rng.choice([rng.randint(1, 12), rng.randint(1, 300)])
        rows = random_rows(rng, n)
        for at in range(0, len(rows), 100):
            values = ", ".join("(" + ", ".join(literal(v) for v in row) + ")" for row in rows[at:at + 100])
            ours.execute(f"INSERT INTO {t} VALUES {values}")
            pg.execute(f"INSERT INTO {t} VALUES {values}")
    views = ["CREATE VIEW v AS SELECT id, a, r, s, g FROM t WHERE a IS NOT NULL",
             "CREATE VIEW w AS SELECT t.g, count(*) AS n, max(v.a) AS top FROM v JOIN t ON v.id = t.id GROUP BY t.g"]
    for view in views:
        ours.execute(view)
        pg.execute(view)


# Expressions by result type, over a source with the columns id, a, r, s, g.
INT_EXPRS = ["id", "a", "g", "a + 1", "COALESCE(a, -1)", "a * 2 - id", "length(s)", "CASE WHEN r > 1 THEN a END",
             "abs(a - 3)"]
REAL_EXPRS = ["r", "r * 2", "r + a", "COALESCE(r, 0.5)"]
TEXT_EXPRS = ["s", "s || 'x'", "CASE WHEN a > 2 THEN s ELSE 'z' END", "upper(s)", "COALESCE(s, 'n')"]
BY_TYPE = {"i": INT_EXPRS, "r": REAL_EXPRS, "t": TEXT_EXPRS}


def predicate(rng):
    forms = [lambda: f"a > {rng.randint(-2, 6)}", lambda: "a IS NULL", lambda: "s IS NOT NULL",
             lambda: f"s = {literal(rng.choice(WORDS))}", lambda: f"s < {literal(rng.choice(WORDS))}",
             lambda: f"r <= {rng.randint(0, 8) / 2}", lambda: f"a BETWEEN {rng.randint(-2, 2)} AND {rng.randint(2, 6)}",
             lambda: f"g IN ({rng.randint(0, 3)}, {rng.randint(0, 3)})", lambda: "a NOT IN (1, 2)",
             lambda: f"id % {rng.randint(2, 4)} = 0", lambda: "a = g", lambda: "COALESCE(a, g) > 1"]
    p = rng.choice(forms)()
    if rng.random() < 0.35:
        p = f"({p}) {rng.choice(['AND', 'OR'])} {'NOT ' if rng.random() < 0.3 else ''}({rng.choice(forms)()})"
    return p


def where(rng):
    return f" WHERE {predicate(rng)}" if rng.random() < 0.6 else ""


def projection(rng, types):
    return ", ".join(rng.choice(BY_TYPE[k]) for k in types)


def order_all(rng, width):
    """An ORDER BY over every output column fixes the order of the whole result."""
    keys = []
    for i in range(1, width + 1):
        keys.append(f"{i}{rng.choice(['', ' DESC'])} NULLS {rng.choice(['FIRST', 'LAST'])}")
    rng.shuffle(keys)
    return " ORDER BY " + ", ".join(keys)


def count(rng):
    """A LIMIT or OFFSET count: a constant, or a scalar subquery (never NULL)."""
    if rng.random() < 0.7:
        return str(rng.randint(0, 10))
    return rng.choice([f"(SELECT {rng.randint(0, 10)})", "(SELECT count(*) FROM u)",
                       f"(SELECT count(*) FROM t WHERE a > {rng.randint(-2, 6)})",
                       "(SELECT count(*) % 7 FROM v)"])


def limit(rng):
    r = rng.random()
    if r < 0.5:
        return ""
    if r < 0.8:
        return f" LIMIT {count(rng)}"
    return f" LIMIT {count(rng)} OFFSET {count(rng)}"


def source(rng):
    return rng.choice(["t", "u", "t", "v", "(SELECT * FROM u WHERE id > 3) AS q",
                       "(SELECT id, a, r, s, g FROM t UNION ALL SELECT id, a, r, s, g FROM u) AS q"])


def simple(rng, types):
    distinct = "DISTINCT " if rng.random() < 0.2 else ""
    return f"SELECT {distinct}{projection(rng, types)} FROM {source(rng)}{where(rng)}"


def random_query(rng):
    """One query and whether its row order is fixed."""
    shape = rng.randrange(9)
    types = [rng.choice("iirt") for _ in range(rng.randint(1, 3))]
    if shape == 0:
        q = simple(rng, types)
        if rng.random() < 0.6:
            return q + order_all(rng, len(types)) + limit(rng), True
        return q, False
    if shape == 1:
        key = rng.choice(["g", "a", "s", "a % 3", "COALESCE(s, 'n')"])
        aggs = ", ".join(rng.sample(["count(*)", "count(a)", "sum(a)", "min(s)", "max(r)", "sum(r)",
                                     "count(DISTINCT g)", "min(a) + max(a)"], rng.randint(1, 3)))
        having = rng.choice(["", f" HAVING count(*) > {rng.randint(0, 3)}", " HAVING sum(a) IS NOT NULL",
                             f" HAVING min(id) < {rng.randint(1, 100)}"])
        q = f"SELECT {key}, {aggs} FROM {source(rng)}{where(rng)} GROUP BY {key}{having}"
        if rng.random() < 0.5:
            return q + f" ORDER BY 1 NULLS {rng.choice(['FIRST', 'LAST'])}" + limit(rng), True
        return q, False
    if shape == 2:
        aggs = ", ".join(rng.sample(["count(*)", "sum(a)", "min(s)", "max(s)", "max(r)", "min(a)"], 2))
        return f"SELECT {aggs} FROM {source(rng)}{where(rng)}", True
    if shape in (3, 4):
        op = rng.choice(["UNION", "UNION ALL", "INTERSECT", "INTERSECT ALL", "EXCEPT", "EXCEPT ALL"])
        q = f"{simple(rng, types)} {op} {simple(rng, types)}"
        if rng.random() < 0.3:
            op2 = rng.choice(["UNION", "UNION ALL", "INTERSECT ALL", "EXCEPT ALL"])
            q = f"{q} {op2} {simple(rng, types)}"
        if rng.random() < 0.5:
            return q + order_all(rng, len(types)) + limit(rng), True
        return q, False
    if shape == 5:
        cols = ", ".join(f"c{i}" for i in range(len(types)))
        inner = simple(rng, types)
        outer = rng.choice([f"SELECT * FROM x", f"SELECT * FROM x WHERE c0 IS NOT NULL",
                            f"SELECT {cols} FROM x UNION ALL SELECT {cols} FROM x",
                            f"SELECT count(*), count(c0) FROM x", f"SELECT DISTINCT * FROM x"])
        second = ""
        if rng.random() < 0.4:
            second = f", y AS (SELECT * FROM x WHERE c0 IS NULL OR c0 IS NOT NULL)"
            outer = outer.replace("FROM x", "FROM y", 1)
        return f"WITH x({cols}) AS ({inner}){second} {outer}", outer.startswith("SELECT count")
    if shape == 6:
        step = rng.choice(["UNION ALL", "UNION"])
        stop = rng.randint(0, 40)
        start = rng.choice(["SELECT 1, 0", f"SELECT a, 0 FROM t WHERE a IS NOT NULL",
                            f"SELECT g, id FROM u WHERE g IS NOT NULL"])
        body = f"WITH RECURSIVE r(n, k) AS ({start} {step} SELECT n + 1, k FROM r WHERE n < {stop}) "
        tail = rng.choice(["SELECT n, k FROM r", "SELECT count(*), sum(n), max(k) FROM r",
                           "SELECT n, count(*) FROM r GROUP BY n"])
        return body + tail, tail.startswith("SELECT count")
    if shape == 7:
        # A walk over the table's own links: a row leads to the rows whose a is its id.
        step = rng.choice(["UNION ALL", "UNION"])
        depth = rng.randint(0, 6)
        return (f"WITH RECURSIVE walk(id, d) AS (SELECT id, 0 FROM t WHERE a = {rng.randint(-2, 6)} {step} "
                f"SELECT t.id, walk.d + 1 FROM t JOIN walk ON t.a = walk.id WHERE walk.d < {depth}) "
                "SELECT id, d FROM walk"), False
    return rng.choice([f"SELECT * FROM v{where(rng)}",
                       "SELECT g, n, top FROM w", "SELECT * FROM w WHERE n > 1",
                       "SELECT s, count(*) FROM v GROUP BY s"]), False


def normal(rows):
    def cell(v):
        if v is None:
            return (0, 0)
        if isinstance(v, bool):
            return (1, int(v))
        if isinstance(v, (int, float, decimal.Decimal)):
            return (2, float(v))
        return (3, v)
    return [tuple(cell(v) for v in row) for row in rows]


def test_random_selects_agree_with_postgres(pg):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    queries = 0
    ours = dz.connect(None, key=K)
    try:
        while queries < 1200:
            with pg.cursor() as cur:
                cur.execute("DROP VIEW IF EXISTS w, v; DROP TABLE IF EXISTS t, u")
                for name in ("VIEW IF EXISTS w", "VIEW IF EXISTS v", "TABLE IF EXISTS t", "TABLE IF EXISTS u"):
                    ours.execute(f"DROP {name}")
                fill(ours, cur, rng)
                for _ in range(200):
                    q, ordered = random_query(rng)
                    queries += 1
                    cur.execute(q)
                    expected = normal(cur.fetchall())
                    got = normal(ours.query(q).rows)
                    if ordered:
                        assert got == expected, (seed, q)
                    else:
                        assert sorted(got) == sorted(expected), (seed, q)
    finally:
        ours.close()

"""A cached SELECT over one table whose subqueries read its row and that the
walk-probe road answers (keyed aggregate items of its SELECT list, [NOT]
EXISTS and [NOT] IN conjuncts over the table itself), or the keyed filter
road (keyed [NOT] EXISTS conjuncts over another table), keeps that road's
decisions for its schema generation and answers each call from them: the
rows of the general road and of SQLite, call after call with new
parameters, and after each schema change between calls (an index made or
dropped under a lookup's key, a column added to the outer table, which
moves the columns the looked-up values are appended as, a table
recreated), when the statement compiles afresh."""
import random
import sqlite3

from compile_switches import K, both_roads_and_sqlite

N = 400

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

# The walk-probe road's shapes: lookups alone (counted from a tree's
# entries, or folded from the inner rows), lookups after a walk of
# probes, probes with conjuncts left over, and probes under a statement
# whose other subqueries go row by row.
SHAPES = [
    "SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT t.id, (SELECT count(*) FROM u WHERE u.t_id = t.a) AS n, c FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT id, (SELECT sum(v) FROM u WHERE u.t_id = t.id AND u.v > 3), "
    "(SELECT max(dst) FROM e WHERE e.src = t.a) FROM t WHERE id BETWEEN $1 AND $2 AND a IS NOT NULL",
    "SELECT id, (SELECT count(*) FROM u WHERE u.v = t.a) FROM t WHERE id < $2 AND id >= $1 ORDER BY c, id",
    "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS s WHERE s.id = t.a) AND id BETWEEN $1 AND $2",
    "SELECT id, c FROM t WHERE id NOT IN (SELECT a FROM t AS s WHERE s.c = t.c) AND id BETWEEN $1 AND $2",
    "SELECT id FROM t WHERE a IN (SELECT id FROM t AS s WHERE s.c = t.c) AND id BETWEEN $1 AND $2",
    "SELECT id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t "
    "WHERE NOT EXISTS (SELECT 1 FROM t AS s WHERE s.a = t.id) AND id > $1 AND id <= $2",
    "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM t AS s WHERE s.id = t.a) AND id BETWEEN $1 AND $2 "
    "AND (SELECT count(*) FROM e WHERE e.src = t.id LIMIT 1) > 0",
    # The keyed filter road: counted from a tree's entries or read at the
    # keys, under the read's bounds, after the other conjuncts, or alone.
    "SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
    "SELECT s.id, s.c FROM t AS s WHERE s.a > $1 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = s.id) "
    "AND s.id < $2 AND s.c <> 'n3' ORDER BY s.c DESC, s.id",
    "SELECT id FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.a AND u.v > 4) AND id >= $1 AND id < $2 "
    "AND EXISTS (SELECT * FROM e WHERE t.id = e.src)",
    "SELECT count(*), max(c) FROM t WHERE NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id AND e.dst >= $1 "
    "AND e.dst <= $2)",
]

# Statements that may fail on the rows they read: the compiled database
# gives the general one's rows or its error.
FALLIBLE = [
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND 100 / (a % 23) > 1 "
    "AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
    "SELECT id, CAST(c AS INTEGER) FROM t WHERE NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id) "
    "AND id BETWEEN $1 AND $2",
    "SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v / (u.v - 3) > 0) "
    "AND id BETWEEN $1 AND $2",
]


def tables(rng):
    t = [(i, None if i % 13 == 0 else rng.randrange(N), f"n{rng.randrange(N // 8)}") for i in range(N)]
    e = set()
    while len(e) < N:
        e.add((rng.randrange(N // 2), rng.randrange(N), rng.choice(["x", "y"])))
    u = [(i, None if i % 7 == 0 else rng.randrange(N), rng.randrange(9)) for i in range(N)]
    return {"t": t, "e": sorted(e), "u": u}


def lite_sql(sql):
    return sql.replace("$1", "?1").replace("$2", "?2")


def rows_of(result, sql):
    rows = [tuple(r) for r in result]
    return rows if "ORDER BY" in sql else sorted(rows, key=repr)


def outcome(d, sql, params):
    try:
        return rows_of(d.query(sql, params).rows, sql)
    except Exception as e:  # the error's text is the outcome
        return str(e)


def test_kept_plans_give_the_general_roads_rows(hooks):
    (compiled, general), lite = both_roads_and_sqlite(hooks, SCHEMA, tables(random.Random(99)))
    rng = random.Random(991)
    for sql in SHAPES:
        before = hooks.compiled_counters()["correlated_runs"]
        for _ in range(10):
            lo = rng.randrange(-5, N)
            params = [lo, lo + rng.choice([0, 1, 9, 60, 300])]
            want = rows_of(lite.execute(lite_sql(sql), params).fetchall(), sql)
            assert rows_of(general.query(sql, params).rows, sql) == want, (sql, params)
            assert rows_of(compiled.query(sql, params).rows, sql) == want, (sql, params)
        # Every call but the first (which compiles) of the compiled database
        # ran from the kept plan; the general database keeps none.
        assert hooks.compiled_counters()["correlated_runs"] - before >= 9, sql
    for sql in FALLIBLE:
        for _ in range(10):
            lo = rng.randrange(-5, N)
            params = [lo, lo + rng.choice([0, 9, 60, 300])]
            assert outcome(compiled, sql, params) == outcome(general, sql, params), (sql, params)
    compiled.close()
    general.close()


# A statement of each kept road.
QUERIES = [
    "SELECT t.id, (SELECT count(*) FROM u WHERE u.v = t.a) AS n, "
    "(SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM u WHERE u.v = t.a) "
    "AND EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
]

# (step, statements run on both engines before the queries run again, an
# EXPLAIN line each query's plan then holds)
STEPS = [
    ("first run", [], "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"),
    ("index under a key", ["CREATE INDEX u_v ON u (v)"], "SUBQUERY KEYED (u.v = t.a) COUNTING INDEX u_v ENTRIES"),
    ("column added to the outer table", ["ALTER TABLE t ADD COLUMN extra INTEGER DEFAULT 5"], None),
    ("index dropped", ["DROP INDEX u_v"], None),
    ("inner table recreated with its columns moved",
     ["DROP TABLE u", "CREATE TABLE u (v INTEGER, id INTEGER PRIMARY KEY, t_id INTEGER)",
      "INSERT INTO u VALUES (1, 1, 2), (1, 2, 3), (7, 3, 3), (NULL, 4, 1)"], None),
    ("outer rows changed", ["DELETE FROM t WHERE id % 3 = 0", "UPDATE t SET a = 1 WHERE id % 5 = 0"], None),
]


def test_kept_plans_follow_each_schema_change(hooks):
    ours = hooks.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    for sql in SCHEMA:
        ours.execute(sql)
        lite.execute(sql)
    for name, rows in tables(random.Random(98)).items():
        marks = ", ".join(f"${i + 1}" for i in range(len(rows[0])))
        ours.execute("BEGIN")
        for r in rows:
            ours.execute(f"INSERT INTO {name} VALUES ({marks})", list(r))
        ours.execute("COMMIT")
        lite.executemany(f"INSERT INTO {name} VALUES ({marks.replace('$', '?')})", rows)
    rng = random.Random(981)
    for step, statements, line in STEPS:
        for sql in statements:
            ours.execute(sql)
            lite.execute(sql)
        for query in QUERIES:
            before = hooks.compiled_counters()
            for _ in range(6):
                lo = rng.randrange(N)
                params = [lo, lo + rng.choice([0, 9, 40])]
                want = sorted(lite.execute(lite_sql(query), params).fetchall(), key=repr)
                assert sorted(ours.query(query, params).rows, key=repr) == want, (step, query, params)
            after = hooks.compiled_counters()
            assert after["correlated_runs"] - before["correlated_runs"] == 6, (step, query)
            if line is not None:
                plan = [r[0] for r in ours.execute("EXPLAIN " + query.replace("$1", "5").replace("$2", "14")).rows]
                assert any(p.strip().endswith(line) for p in plan), (step, query, plan)
    ours.close()

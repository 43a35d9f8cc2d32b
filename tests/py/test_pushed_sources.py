"""Views, derived tables and WITH items that cannot merge take the outer
conditions on their grouping, DISTINCT, window partition and set-operation
columns, read alone or joined where their rows are never NULL-extended:
the bound reaches the stored table (EXPLAIN prints the source's
plan under it and the read stays within the bound's entries), while
conditions that could change the source's rows stay outside it and the
source is read whole."""

import pytest

import dadidazod as dz
from planned_tables import fill_planned_tables, scanned, without_timing

K = "correct horse"
N = 6000
PER_A = N // 97 + 1  # the entries of t_a under one value of a

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE VIEW vagg AS SELECT a, count(*) AS n FROM t GROUP BY a",
          "CREATE VIEW vnamed (k, n) AS SELECT a, count(*) FROM t GROUP BY a"]


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
    fill_planned_tables(db, SCHEMA, N)
    yield db
    db.close()


def plan_of(d, sql, params):
    explained = [r[0] for r in d.execute("EXPLAIN " + sql, params).rows]
    analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    assert without_timing(analyzed) == explained
    return explained, scanned(analyzed)


INDEX_A = f"SEARCH TABLE t USING INDEX t_a (a = ?) of {N} rows"
# The index holds every column the source names: its entries alone are read.
COVERED = INDEX_A + " COVERING"

# (statement, parameters, EXPLAIN's lines, most entries read)
PUSHED = [
    ("SELECT * FROM vagg WHERE a = $1", [5], ["SCAN VIEW vagg", "  " + COVERED, "  GROUP BY"], PER_A + 1),
    ("SELECT n FROM vnamed v WHERE v.k = $1 AND n > 0", [5], ["SCAN VIEW vnamed", "  " + COVERED, "  GROUP BY"],
     PER_A + 1),
    ("SELECT * FROM (SELECT DISTINCT a, c FROM t) s WHERE s.a = $1", [5],
     ["SCAN SUBQUERY s", "  " + INDEX_A, "  DISTINCT"], PER_A + 1),
    ("WITH x AS (SELECT id, a, row_number() OVER (PARTITION BY a ORDER BY id) AS rn FROM t) "
     "SELECT id FROM x WHERE a = $1 AND rn <= 3", [5], ["WITH x AS", "  " + COVERED, "  WINDOW", "SCAN CTE x"],
     PER_A + 1),
    ("SELECT * FROM (SELECT id, a FROM t UNION ALL SELECT id, a FROM t) s WHERE s.a = $1", [5],
     ["SCAN SUBQUERY s", "  UNION ALL", "    " + COVERED, "    " + COVERED], 2 * PER_A + 2),
    ("SELECT * FROM (SELECT a FROM t UNION SELECT id FROM t) s WHERE a = $1", [5],
     ["SCAN SUBQUERY s", "  UNION", "    " + COVERED,
      f"    SEARCH TABLE t USING PRIMARY KEY (id = 5) of {N} rows"], PER_A + 2),
    ("SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a HAVING count(*) > 1) s WHERE a IN ($1, $2)", [5, 6],
     ["SCAN SUBQUERY s", f"  SEARCH TABLE t USING INDEX t_a LIST (a IN 2 keys) of {N} rows COVERING", "  GROUP BY"],
     2 * PER_A + 2),
    ("SELECT a, n FROM vagg WHERE a = $1 AND 100 / (a - 7) < 0", [5], ["SCAN VIEW vagg", "  " + COVERED, "  GROUP BY"],
     PER_A + 1),
    # Joined, where the source's rows are never NULL-extended: u is read
    # whole, the source under its bound.
    ("SELECT u.id, s.n FROM u JOIN (SELECT a, count(*) AS n FROM t GROUP BY a) s ON s.a = u.v WHERE s.a = $1", [5],
     [f"SCAN TABLE u rows={N}", "SCAN SUBQUERY s", "  " + COVERED, "  GROUP BY", "NESTED LOOP"], N + PER_A + 1),
    ("SELECT u.id, x.n FROM vagg x LEFT JOIN u ON x.a = u.v WHERE x.a = $1", [5],
     ["SCAN VIEW vagg", "  " + COVERED, "  GROUP BY", f"SCAN TABLE u rows={N}", "LEFT JOIN"], N + PER_A + 1),
    ("WITH x AS (SELECT a, count(*) AS n FROM t GROUP BY a) SELECT u.id FROM u, x WHERE x.a = u.v AND x.a = $1", [5],
     ["WITH x AS", "  " + COVERED, "  GROUP BY", f"SCAN TABLE u rows={N}", "SCAN CTE x", "CROSS JOIN"],
     N + PER_A + 1),
]


@pytest.mark.parametrize("sql, params, lines, most", PUSHED)
def test_outer_conditions_reach_the_stored_table(d, sql, params, lines, most):
    explained, read = plan_of(d, sql, params)
    assert explained == lines
    assert read <= most, explained
    assert d.query(sql, params).rows


# Conditions the source's rows could depend on stay outside it: the source
# is read whole (t holds N entries) and EXPLAIN names no inner plan.
WHOLE = [
    ("SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a ORDER BY a LIMIT 50) s WHERE a = $1", [5], N),
    ("SELECT * FROM vagg WHERE n = $1", [62], N),
    ("SELECT * FROM (SELECT id, a, count(*) OVER (ORDER BY id) AS k FROM t) s WHERE a = $1", [5], N),
    ("SELECT * FROM (SELECT a FROM t UNION SELECT c FROM t) s WHERE a = $1", [5], 2 * N),
    ("SELECT * FROM vagg WHERE 100 / (a + 1) > 1", [], N),
    ("WITH x AS (SELECT a, count(*) AS n FROM t GROUP BY a) "
     "SELECT * FROM x WHERE a = $1 UNION ALL SELECT * FROM x WHERE a = $1", [5], N),
    # The nullable side of a LEFT join: the WHERE keeps rows it extends (u
    # itself is read under its own bound).
    ("SELECT u.id, s.n FROM u LEFT JOIN (SELECT a, count(*) AS n FROM t GROUP BY a) s ON s.a = u.v "
     "WHERE s.a IS NULL AND u.id < 0", [], N),
    # A view named twice runs once for both.
    ("SELECT u.id, x.n FROM u JOIN vagg x ON x.a = u.v JOIN vagg y ON y.a = u.v WHERE x.a = $1", [5], 2 * N),
]


@pytest.mark.parametrize("sql, params, least", WHOLE)
def test_conditions_that_could_change_the_source_stay_outside_it(d, sql, params, least):
    explained, read = plan_of(d, sql, params)
    assert read >= least, explained
    assert not any("USING INDEX" in line for line in explained), explained


def test_a_pushed_condition_gives_the_rows_of_the_source_read_whole(d):
    # The same source read whole and filtered after: the rows of each
    # pushed statement, for keys that hit, miss and are NULL.
    pairs = [
        ("SELECT * FROM vagg WHERE a = $1", "SELECT a, count(*) FROM t GROUP BY a HAVING a = $1"),
        ("SELECT * FROM (SELECT DISTINCT a, c FROM t) s WHERE s.a = $1",
         "SELECT DISTINCT a, c FROM t WHERE a = $1"),
        ("WITH x AS (SELECT id, a, row_number() OVER (PARTITION BY a ORDER BY id) AS rn FROM t) "
         "SELECT id, rn FROM x WHERE a = $1",
         "SELECT id, rn FROM (SELECT id, a, row_number() OVER (PARTITION BY a ORDER BY id) AS rn FROM t "
         "ORDER BY id LIMIT 1000000) s WHERE a = $1"),
    ]
    for pushed, whole in pairs:
        for key in (5, 96, 97, None):
            assert sorted(d.query(pushed, [key]).rows) == sorted(d.query(whole, [key]).rows), (pushed, key)

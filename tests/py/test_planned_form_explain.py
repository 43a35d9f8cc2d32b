"""The planned form of the statements one step beyond the key reads (a
correlated and an uncorrelated subquery, a view, a derived table, a WITH
item, an aggregate over a join, a LEFT JOIN with an expression bound,
MIN/MAX, an index-only read, an IN list under a key bound, a comma join
through an index) and of the reads of UPDATE, DELETE and INSERT ... SELECT:
EXPLAIN answers, names the access path, and prints what EXPLAIN ANALYZE
ran, outside and inside a write transaction; the entries each reads stay
within what its keys reach."""

import pytest

import dadidazod as dz
from planned_tables import fill_planned_tables, scanned, without_timing

K = "correct horse"
N = 6000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE w (id INTEGER, c TEXT, dst INTEGER)",
          "CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id"]


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=dz.DatabaseOptions(argon2_profile="iot"))
    fill_planned_tables(db, SCHEMA, N)
    yield db
    db.close()



# (statement, parameters, a phrase of EXPLAIN's first line, most entries read);
# a whole read of t, e or u is 6000 entries.
READS = [
    ("SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2", [100, 109],
     "PRIMARY KEY RANGE", 40),
    ("SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", [100, 199],
     "PRIMARY KEY RANGE", 300),
    ("SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
     [100, 199], "PRIMARY KEY RANGE", 400),
    ("SELECT c FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1)", [50], "PRIMARY KEY LIST (id IN SUBQUERY)", 4),
    ("SELECT id FROM t WHERE a IN (SELECT dst % 97 FROM e WHERE src = $1) AND id < 300", [50],
     "INDEX t_a LIST (a IN SUBQUERY, id < 300)", 12),
    ("SELECT * FROM v WHERE id = $1", [50], "PRIMARY KEY (id = 50)", 4),
    ("SELECT * FROM v WHERE id BETWEEN $1 AND $2", [50, 59], "PRIMARY KEY RANGE", 40),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = $1", [50], "SEARCH TABLE t AS s USING PRIMARY KEY", 2),
    ("WITH x AS (SELECT dst FROM e WHERE src = $1) SELECT t.c FROM t JOIN x ON t.id = x.dst", [50],
     "SEARCH TABLE e AS x USING PRIMARY KEY PREFIX", 4),
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", [100, 109],
     "PRIMARY KEY RANGE", 40),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", [100],
     "PRIMARY KEY RANGE (id >= 100, id <= 109)", 40),
    ("SELECT t.id, t.c, 1 FROM t JOIN e x ON t.id = x.dst WHERE x.src = $1", [50],
     "SEARCH TABLE e AS x USING PRIMARY KEY PREFIX", 4),
    ("SELECT max(id) FROM t WHERE a = $1", [5], "MIN/MAX FROM INDEX END", 1),
    ("SELECT id FROM t WHERE a = $1 AND id < 2000", [5], "COVERING", 25),
    ("SELECT id, c FROM t WHERE a IN ($1, $1 + 1, $1 + 2) AND id < 2000", [5], "INDEX t_a LIST", 70),
    ("SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 AND t.id < $2", [5, 3000],
     "INDEX t_a (a = ?, id < ?)", 120),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $2", [100, 199], "PRIMARY KEY RANGE", 101),
    # Rows made by a table function or JSON_TABLE, read whole.
    ("SELECT j.key FROM json_each(CAST($1 AS JSON)) AS j WHERE j.key = 'a'", ['{"a": 1, "b": 2}'],
     "SCAN TABLE FUNCTION json_each AS j", 0),
    ("SELECT jt.v, t.c FROM json_table(CAST($1 AS JSON), '$[*]' COLUMNS (v INTEGER PATH '$')) AS jt "
     "JOIN t ON t.id = jt.v", ["[1, 2]"], "SCAN JSON_TABLE jt", 0),
    # A join beside a LATERAL item, and with an IN subquery, bounded by key.
    ("SELECT t.id, x.dst FROM t, LATERAL (SELECT dst FROM e WHERE e.src = t.id LIMIT 2) x "
     "WHERE t.id BETWEEN $1 AND $2", [100, 109], "PRIMARY KEY RANGE", 60),
    ("SELECT t.id, u.v FROM u JOIN t ON u.t_id = t.id WHERE t.id IN (SELECT dst FROM e WHERE src = $1)", [7],
     "PRIMARY KEY LIST (id IN SUBQUERY)", 20),
]


@pytest.mark.parametrize("sql, params, phrase, most", READS)
def test_explain_prints_the_read_that_runs(d, sql, params, phrase, most):
    explained = [r[0] for r in d.execute("EXPLAIN " + sql, params).rows]
    analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    assert phrase in explained[0], explained
    assert without_timing(analyzed) == explained
    assert scanned(analyzed) <= most, analyzed
    d.execute("BEGIN")
    try:
        assert [r[0] for r in d.execute("EXPLAIN " + sql, params).rows] == explained
        assert without_timing([r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]) == explained
    finally:
        d.execute("ROLLBACK")


# The reads of writes: (statement, parameters, a phrase of EXPLAIN's lines,
# most entries read). EXPLAIN ANALYZE runs the write; it is rolled back.
WRITES = [
    ("UPDATE t SET c = 'x' WHERE id = $1 + 1", [700], "UPDATE SEARCH TABLE t USING PRIMARY KEY (id = 701)", 2),
    ("UPDATE t SET c = 'x' WHERE id BETWEEN $1 AND $1 + 9", [700], "PRIMARY KEY RANGE (id >= 700, id <= 709)", 12),
    ("DELETE FROM t WHERE id = CAST($1 AS INTEGER)", ["700"], "DELETE FROM SEARCH TABLE t USING PRIMARY KEY", 2),
    ("UPDATE t SET c = 'z' WHERE a = $1 AND id < 300", [5], "USING INDEX t_a (a = ?, id < ?)", 6),
    ("DELETE FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1)", [50],
     "DELETE FROM SEARCH TABLE t USING PRIMARY KEY LIST (id IN SUBQUERY)", 4),
    ("UPDATE t SET c = 'y' WHERE a IN (SELECT dst % 97 FROM e WHERE src = $1) AND id < 300", [50],
     "UPDATE SEARCH TABLE t USING INDEX t_a LIST (a IN SUBQUERY, id < 300)", 12),
    ("INSERT INTO w WITH x AS (SELECT dst FROM e WHERE src = $1) SELECT t.id, t.c, 1 FROM t JOIN x ON t.id = x.dst",
     [50], "SEARCH TABLE e AS x USING PRIMARY KEY PREFIX (src = 50)", 4),
    # A subquery that reads the target row: every row is read.
    ("DELETE FROM t WHERE id IN (SELECT dst FROM e WHERE src = t.a)", [], "DELETE FROM SCAN TABLE t", 2 * N + 10),
    ("INSERT INTO w SELECT * FROM v WHERE id = $1", [50], "SEARCH TABLE t USING PRIMARY KEY (id = 50)", 4),
    ("INSERT INTO w SELECT id, c, 0 FROM (SELECT id, c FROM t) s WHERE s.id = $1", [50],
     "SEARCH TABLE t AS s USING PRIMARY KEY (id = 50)", 2),
]


@pytest.mark.parametrize("sql, params, phrase, most", WRITES)
def test_the_reads_of_writes_take_their_keys(d, sql, params, phrase, most):
    explained = [r[0] for r in d.execute("EXPLAIN " + sql, params).rows]
    assert any(phrase in line for line in explained), explained
    d.execute("BEGIN")
    try:
        analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    finally:
        d.execute("ROLLBACK")
    assert without_timing(analyzed) == explained
    assert scanned(analyzed) <= most, analyzed

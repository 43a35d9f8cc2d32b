"""Views, derived tables and WITH items merged into the statement that
reads them: the statement's key bounds reach the stored tables (bounded
reads, and EXPLAIN naming the search that ran), a source that cannot merge
still answers and is explained, and every spelling of one statement has one
outcome."""
import re

import pytest

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
N = 3000


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=FAST)
    db.execute_script(
        "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT);"
        "CREATE INDEX t_a ON t (a);"
        "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind));"
        "CREATE VIEW v AS SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id;"
        "CREATE VIEW vf AS SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0;"
        "CREATE VIEW vagg AS SELECT a, count(*) AS n FROM t GROUP BY a")
    db.execute("BEGIN")
    for i in range(N):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 97, f"c{i}"])
        db.execute("INSERT INTO e VALUES ($1, $2, 'k')", [i, (i * 7) % N])
    db.execute("COMMIT")
    yield db
    db.close()


def analyzed(d, sql):
    plan = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql).rows]
    found = re.search(r" scanned=(\d+) ", plan[0])
    return plan, int(found.group(1)) if found else 0


# (statement, the plan's lines without the timing, most entries it may read)
BOUNDED = [
    ("SELECT * FROM v WHERE id = 5",
     ["SEARCH TABLE t USING PRIMARY KEY (id = 5) of 3000 rows",
      "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id) of 3000 rows", "NESTED LOOP"], 4),
    ("SELECT * FROM v WHERE id BETWEEN 5 AND 14",
     ["SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 5, id <= 14) of 3000 rows",
      "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id) of 3000 rows", "NESTED LOOP"], 30),
    ("SELECT count(*) FROM v WHERE id BETWEEN 5 AND 14", None, 30),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = 5",
     ["SEARCH TABLE t AS s USING PRIMARY KEY (id = 5) of 3000 rows"], 2),
    ("SELECT s.c FROM (SELECT id, a, c FROM t WHERE a IS NOT NULL) AS s WHERE s.id IN (5, 9)",
     ["SEARCH TABLE t AS s USING PRIMARY KEY LIST (id IN 2 keys) of 3000 rows"], 4),
    ("WITH x AS (SELECT dst FROM e WHERE src = 5) SELECT t.c FROM t JOIN x ON t.id = x.dst",
     ["SEARCH TABLE e AS x USING PRIMARY KEY PREFIX (src = 5) of 3000 rows",
      "SEARCH TABLE t USING PRIMARY KEY (id = x.dst) of 3000 rows", "NESTED LOOP"], 4),
    ("WITH x AS (SELECT id, c FROM t) SELECT * FROM x WHERE id = 5",
     ["SEARCH TABLE t AS x USING PRIMARY KEY (id = 5) of 3000 rows"], 2),
    ("SELECT x.dst, t.c FROM (SELECT dst FROM e WHERE src = 5) x JOIN t ON t.id = x.dst",
     ["SEARCH TABLE e AS x USING PRIMARY KEY PREFIX (src = 5) of 3000 rows",
      "SEARCH TABLE t USING PRIMARY KEY (id = x.dst) of 3000 rows", "NESTED LOOP"], 4),
    ("SELECT * FROM vf WHERE id = 8", ["SEARCH TABLE t AS vf USING PRIMARY KEY (id = 8) of 3000 rows"], 2),
    # A source that reads another one whole: `SELECT *` gives the columns
    # behind it.
    ("SELECT * FROM (SELECT * FROM v) q WHERE q.id = 5",
     ["SEARCH TABLE t USING PRIMARY KEY (id = 5) of 3000 rows",
      "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id) of 3000 rows", "NESTED LOOP"], 4),
    ("WITH x AS (SELECT * FROM vf) SELECT * FROM x WHERE id = 8",
     ["SEARCH TABLE t AS vf USING PRIMARY KEY (id = 8) of 3000 rows"], 2),
    # Beside a subquery, a source that shows its table as is.
    ("SELECT c FROM vf WHERE id IN (SELECT dst FROM e WHERE src = 5)",
     ["SEARCH TABLE t AS vf USING PRIMARY KEY LIST (id IN SUBQUERY) of 3000 rows", "SUBQUERY"], 4),
    ("SELECT s.id, (SELECT count(*) FROM e WHERE e.src = s.id) FROM (SELECT id, a, c FROM t) s "
     "WHERE s.id BETWEEN 5 AND 14",
     ["SEARCH TABLE t AS s USING PRIMARY KEY RANGE (id >= 5, id <= 14) of 3000 rows",
      "SUBQUERY KEYED (e.src = s.id) COUNTING PRIMARY KEY ENTRIES"], 40),
    ("SELECT id FROM vf WHERE id BETWEEN 8 AND 17 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = vf.id)", None, 40),
]


@pytest.mark.parametrize("sql, lines, most", BOUNDED)
def test_merged_sources_read_their_tables_by_key(d, sql, lines, most):
    plan, scanned = analyzed(d, sql)
    assert scanned <= most, plan
    if lines is not None:
        assert [re.sub(r" \(actual time=.*\)$", "", line) for line in plan] == lines
    # In a write transaction the same statement takes the same road.
    d.execute("BEGIN")
    try:
        assert d.query(sql).rows == d.query(sql).rows
        assert [r[0] for r in d.execute("EXPLAIN " + sql).rows][0] == plan[0].split(" (actual")[0]
    finally:
        d.execute("ROLLBACK")


def test_merged_sources_answer_as_the_sources_read_whole(d):
    cases = [
        ("SELECT * FROM v WHERE id BETWEEN $1 AND $2",
         "SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2"),
        ("SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = $1", "SELECT id, c FROM t WHERE id = $1"),
        ("WITH x AS (SELECT dst FROM e WHERE src = $1) SELECT t.c FROM t JOIN x ON t.id = x.dst",
         "SELECT t.c FROM t, e WHERE e.src = $1 AND t.id = e.dst"),
    ]
    for merged, written in cases:
        for p in ([5, 9], [0, 0], [N - 1, N + 5], [-3, 2]):
            params = p[:merged.count("$2") + 1]
            got = d.query(merged, params)
            assert sorted(got.rows) == sorted(d.query(written, params).rows), (merged, params)
    assert d.query("SELECT * FROM v WHERE id = 5").columns == ["t.id", "t.c", "e.dst"]
    assert d.query("SELECT id, c FROM (SELECT id, c FROM t) s WHERE s.id = 5").columns == ["id", "c"]
    assert d.query("SELECT s.id FROM (SELECT id, c FROM t) s WHERE s.id = 5").columns == ["s.id"]


# Sources that cannot merge (an aggregate; the nullable side of a LEFT
# JOIN) still answer, and EXPLAIN answers for them.
@pytest.mark.parametrize("sql, first", [
    ("SELECT * FROM vagg WHERE a = 3", "SCAN VIEW vagg"),
    ("SELECT * FROM (SELECT a, count(*) AS n FROM t GROUP BY a) s WHERE s.a = 3", "SCAN SUBQUERY s"),
    ("SELECT t.id, s.n FROM t LEFT JOIN (SELECT a, count(*) AS n FROM t GROUP BY a) s ON s.a = t.id "
     "WHERE t.id < 3", "SEARCH TABLE t USING PRIMARY KEY RANGE (id < 3) of 3000 rows"),
])
def test_sources_that_do_not_merge_answer_and_are_explained(d, sql, first):
    assert d.query(sql).rows
    assert [r[0] for r in d.execute("EXPLAIN " + sql).rows][0] == first


# One statement, spelled through a view, a derived table, a WITH item or
# written out: the same rows where the key bound leaves out the rows the
# condition fails on (a = 7), the same error where it keeps one.
SPELLINGS = [
    "SELECT id, c FROM vf WHERE id = $1",
    "SELECT id, c FROM (SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0) s WHERE s.id = $1",
    "WITH x AS (SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0) SELECT id, c FROM x WHERE id = $1",
    "SELECT id, c FROM t WHERE 100 / (a - 7) > 0 AND id = $1",
    "SELECT id, c FROM vf WHERE id = CAST($1 AS INTEGER)",
    "SELECT id, c FROM (SELECT * FROM vf) s WHERE s.id = $1",
    "SELECT id, c FROM vf WHERE id = $1 AND EXISTS (SELECT 1 FROM e WHERE e.src = vf.id)",
]


@pytest.mark.parametrize("key, want", [(8, [(8, "c8")]), (7, "division by zero"), (104, "division by zero"),
                                       (N + 1, [])])
def test_every_spelling_has_one_outcome(d, key, want):
    for sql in SPELLINGS:
        if isinstance(want, str):
            with pytest.raises(dz.DataError, match=want):
                d.query(sql, [key])
        else:
            assert d.query(sql, [key]).rows == want, sql

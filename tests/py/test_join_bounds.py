"""Every join road reads its driving table under all of its bounds, those
written as expressions computed once (`$1 + 9`, CAST($1 AS INTEGER))
included, beside conditions that can fail, and reaches the joined table by
key: the entries read stay within a few per row found, whatever the
tables' size; EXPLAIN names the path that ran; and the compiled road reads
no joined table whole."""
import re

import pytest

import dadidazod as dz

K = "correct horse"
N = 4000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

KEY_RANGE = "SEARCH TABLE t USING PRIMARY KEY RANGE (id >= 100, id <= 109)"
KEY = "SEARCH TABLE t USING PRIMARY KEY (id = 101)"
E_BY_KEY = "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)"
E_COUNTED = E_BY_KEY + " COUNTING ENTRIES"

# (statement, parameters, EXPLAIN's lines, at most this many entries read)
CASES = [
    ("SELECT count(*) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $2", [100, 109],
     [KEY_RANGE, E_COUNTED, "NESTED LOOP", "STREAM GROUP BY (fused join+group)"], 60),
    ("SELECT count(*), sum(e.dst) FROM t JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", [100],
     [KEY_RANGE, E_BY_KEY, "NESTED LOOP", "STREAM GROUP BY (fused join+group)"], 60),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id BETWEEN $1 AND $1 + 9", [100],
     [KEY_RANGE, E_BY_KEY, "LEFT JOIN"], 60),
    ("SELECT t.id, e.dst FROM t LEFT JOIN e ON e.src = t.id AND 100 / e.dst > 0 WHERE t.id BETWEEN $1 AND $1 + 9",
     [100], [KEY_RANGE, E_BY_KEY, "LEFT JOIN"], 60),
    ("SELECT t.id, e.dst FROM t, e WHERE e.src = t.id AND t.id = $1 + 1", [100], [KEY, E_BY_KEY, "NESTED LOOP"], 10),
    ("SELECT t.id, e.dst FROM t, e WHERE e.src = t.id AND t.id = CAST($1 AS INTEGER)", [101],
     [KEY, E_BY_KEY, "NESTED LOOP"], 10),
    ("SELECT t.id, e.dst FROM t, e WHERE 10 / t.a > 0 AND e.src = t.id AND t.id BETWEEN $1 AND $1 + 9", [100],
     [KEY_RANGE, E_BY_KEY, "NESTED LOOP"], 60),
    ("SELECT t.id, e.dst FROM t, e WHERE e.src = t.id AND t.id = 100 + 1 AND coalesce(e.kind, 'x') > 'a' "
     "AND lower('x') = 'x'", [], [KEY, E_BY_KEY, "NESTED LOOP"], 10),
    # Bounded on the table written second, a count drives from it.
    ("SELECT count(*) FROM u JOIN t ON u.t_id = t.id WHERE t.id BETWEEN $1 AND $2", [100, 109],
     [KEY_RANGE, "SEARCH TABLE u USING INDEX u_t (t_id = t.id) COUNTING ENTRIES", "NESTED LOOP",
      "STREAM GROUP BY (fused join+group)"], 60),
    ("SELECT count(*), count(DISTINCT e.kind) FROM e, t WHERE e.src = t.id AND t.id BETWEEN $1 AND $1 + 9", [100],
     [KEY_RANGE, E_BY_KEY, "NESTED LOOP"], 60),
    # A `*` shows its columns in the written FROM order whichever table drives.
    ("SELECT * FROM t JOIN u ON u.t_id = t.id WHERE u.id = $1", [101],
     ["SEARCH TABLE u USING PRIMARY KEY (id = 101)", "SEARCH TABLE t USING PRIMARY KEY (id = u.t_id)",
      "NESTED LOOP"], 4),
    ("SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 AND t.id < $2", [5, 1000],
     ["SEARCH TABLE t USING INDEX t_a (a = ?, id < ?)", "SEARCH TABLE u USING INDEX u_t (t_id = t.id)",
      "NESTED LOOP"], 60),
    ("SELECT t.id, u.v FROM t, u WHERE u.t_id = t.id AND t.a = $1 + 1 AND t.id < $2 + 0 AND u.v IS DISTINCT FROM t.a",
     [4, 1000], ["SEARCH TABLE t USING INDEX t_a (a = ?, id < ?)", "SEARCH TABLE u USING INDEX u_t (t_id = t.id)",
                 "NESTED LOOP"], 60),
]


def scanned(analyzed):
    """The entries EXPLAIN ANALYZE counts; a run of point reads names none."""
    found = re.search(r" scanned=(\d+) ", analyzed[0])
    return int(found.group(1)) if found else 0


@pytest.fixture(scope="module")
def dbs(hooks):
    """The same rows on the compiled roads and on the general executor."""
    out = []
    for switches in ("", "all"):
        with pytest.MonkeyPatch.context() as monkeypatch:
            monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", switches)
            d = hooks.connect(None, key=K)
        for s in SCHEMA:
            d.execute(s)
        d.execute("BEGIN")
        for i in range(N):
            d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 97, f"c{i}"])
            d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i % 1000, i, "knows"])
            d.execute("INSERT INTO u VALUES ($1, $2, $3)", [i, (i * 7) % N, i % 1000])
        d.execute("COMMIT")
        out.append(d)
    yield out
    for d in out:
        d.close()


@pytest.mark.parametrize("sql, params, lines, most", CASES)
def test_join_reads_only_what_its_bounds_reach(hooks, dbs, sql, params, lines, most):
    compiled, general = dbs
    analyzed = [r[0] for r in general.execute("EXPLAIN ANALYZE " + sql, params).rows]
    assert scanned(analyzed) <= most, analyzed
    # EXPLAIN names the path that ran, and the statement alone says the same.
    assert [line.split(" of ")[0] for line in analyzed] == lines, analyzed
    explained = [r[0] for r in general.execute("EXPLAIN " + sql, params).rows]
    assert [line.split(" of ")[0] for line in explained] == lines, explained
    # The compiled road reads no joined table whole, and tells the general
    # executor's rows (a second call may come from the result cache).
    want = sorted(general.query(sql, params).rows, key=repr)
    before = hooks.compiled_counters()
    for _ in range(2):
        assert sorted(compiled.query(sql, params).rows, key=repr) == want
    after = hooks.compiled_counters()
    assert after["join_runs"] > before["join_runs"], sql
    assert after["join_cache_builds"] == before["join_cache_builds"], sql
    assert after["join_group_walks"] == before["join_group_walks"], sql


def test_comma_join_with_a_failing_term_answers_by_key(hooks, dbs):
    """`t1.id = $1 + 1` once turned the comma join into the product of the
    two tables, held whole until the memory budget failed it."""
    compiled, general = dbs
    sql = "SELECT a.id, b.id FROM t a, t b WHERE b.id = a.a AND a.id = $1 + 1"
    for d in (compiled, general):
        assert d.query(sql, [500]).rows == [(501, 501 % 97)]
    analyzed = [r[0] for r in general.execute("EXPLAIN ANALYZE " + sql, [500]).rows]
    assert scanned(analyzed) <= 4, analyzed


# The reproducer written out and wrapped: in a derived table, a view, a
# WITH item, a derived table over the view, the view over the view, and with
# d read through a derived table.
ONE_OUTCOME = [
    "SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0 WHERE d.id = {}",
    "SELECT * FROM (SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0) s WHERE s.id = {}",
    "SELECT * FROM dc WHERE id = {}",
    "WITH s AS (SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0) SELECT * FROM s WHERE s.id = {}",
    "SELECT * FROM (SELECT * FROM dc) q WHERE q.id = {}",
    "SELECT * FROM dcc WHERE id = {}",
    "SELECT s.id, c.k1 FROM (SELECT * FROM d) s LEFT JOIN c ON s.x = c.v AND s.x % c.k2 = 0 WHERE s.id = {}",
]


@pytest.mark.parametrize("bound", ["7", "CAST(7 AS INTEGER)", "$1", "$1 + 0"])
def test_a_failing_on_condition_has_one_outcome_whatever_the_bound_spelling(hooks, bound):
    """The ON condition fails on rows of d that the WHERE's key bound
    excludes (d.id = 1 meets c.k2 = 0); those rows are never joined,
    however the bound and the statement are written and whichever road
    runs it, while a bound that keeps such a row fails alike."""
    for switches in ("", "all"):
        with pytest.MonkeyPatch.context() as monkeypatch:
            monkeypatch.setenv("DADIDAZOD_DEBUG_NO_COMPILE", switches)
            d = hooks.connect(None, key=K)
        d.execute_script("CREATE TABLE d (id INTEGER PRIMARY KEY, x INTEGER);"
                         "CREATE TABLE c (k1 INTEGER PRIMARY KEY, v INTEGER, k2 INTEGER);"
                         "INSERT INTO d VALUES (1, 4), (7, 5);"
                         "INSERT INTO c VALUES (1, 4, 0), (2, 6, 1);"
                         "CREATE VIEW dc AS SELECT d.id, c.k1 FROM d LEFT JOIN c ON d.x = c.v AND d.x % c.k2 = 0;"
                         "CREATE VIEW dcc AS SELECT * FROM dc")
        for written in ONE_OUTCOME:
            sql = written.format(bound)
            params = [7] if "$1" in bound else []
            for _ in range(2):
                assert d.query(sql, params).rows == [(7, None)], (switches, sql)
            failing = written.format(bound.replace("7", "1"))
            with pytest.raises(dz.DataError, match="division by zero"):
                d.query(failing, [1] if params else [])
        d.close()


def test_a_reordered_wildcard_shows_the_written_columns(dbs):
    _, general = dbs
    for sql in ("SELECT * FROM t JOIN u ON u.t_id = t.id WHERE u.id = {k}",
                "SELECT u.v, *, t.c FROM t AS x1 JOIN u ON u.t_id = x1.id JOIN e ON e.src = x1.id WHERE u.id = {k}"):
        sql = sql.replace("t.c", "x1.c") if "x1" in sql else sql
        for k in (101, 7, N + 3):
            bounded = general.query(sql.format(k=k))
            unbounded = general.query(sql.format(k=k).replace("u.id =", "u.id + 0 ="))
            assert bounded.columns == unbounded.columns
            assert sorted(bounded.rows, key=repr) == sorted(unbounded.rows, key=repr)

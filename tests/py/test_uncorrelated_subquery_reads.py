"""What uncorrelated subqueries read: each runs once, before the statement
that holds it. A scalar subquery's answer bounds the primary key or an
index as a constant would, over one table, a join, a derived table or a
view, and EXPLAIN names that bound; an EXISTS or NOT EXISTS stops at the
first row of its query. Entries read are counted by EXPLAIN ANALYZE, pages
by the test hooks; the rows are SQLite's."""
import random
import sqlite3

import pytest

from compile_switches import K, opened_with

N = 5000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE TABLE z (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE VIEW tv AS SELECT id, c FROM t"]


def rows_of(rng):
    return {"t": [(i, i % 100, f"c{rng.randrange(10**6):06d}") for i in range(N)],
            "u": [(i, None if i % 10 == 9 else i % 1000, i % 7) for i in range(N)]}


def fill(d, lite, rows):
    for s in SCHEMA:
        d.execute(s)
        if lite is not None:
            lite.execute(s)
    d.execute("BEGIN")
    for name, table_rows in rows.items():
        for r in table_rows:
            d.execute(f"INSERT INTO {name} VALUES ($1, $2, $3)", list(r))
        if lite is not None:
            lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", table_rows)
    d.execute("COMMIT")


@pytest.fixture(scope="module")
def dbs():
    import dadidazod as dz
    d = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    fill(d, lite, rows_of(random.Random(100)))
    yield d, lite
    d.close()


def analyzed(d, sql):
    """The plan's lines and the entries the run read."""
    lines = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql).rows]
    top = lines[0]
    return lines, int(top.split(" scanned=")[1].split(" ")[0]) if " scanned=" in top else 0


def same_rows(d, lite, sql, params=()):
    got = sorted(d.query(sql, list(params)).rows, key=repr)
    want = sorted(lite.execute(sql.replace("$", "?"), list(params)).fetchall(), key=repr)
    assert got == want, (sql, params)


# (statement, what the first plan line names, most entries read by the
# statement and its subqueries together); a scan of t or u reads 5000. An
# answer of no row is NULL, which no key equals: nothing is read.
BOUNDED = [
    ("SELECT c FROM t WHERE id = (SELECT max(id) FROM u)", "USING PRIMARY KEY (id = (subquery))", 3),
    ("SELECT c FROM t WHERE (SELECT max(id) FROM u) = id", "USING PRIMARY KEY (id = (subquery))", 3),
    ("SELECT c FROM t WHERE id > (SELECT max(id) FROM u WHERE id < 4990)",
     "USING PRIMARY KEY RANGE (id > (subquery))", 14),
    ("SELECT c FROM t WHERE id BETWEEN (SELECT min(id) FROM u WHERE id > 100) AND (SELECT min(id) FROM u WHERE id > 110)",
     "USING PRIMARY KEY RANGE (id >= (subquery), id <= (subquery))", 16),
    ("SELECT id FROM t WHERE a = (SELECT v FROM u WHERE id = 12)", "USING INDEX t_a (a = ?)", 60),
    ("SELECT id FROM t WHERE id = (SELECT id FROM u WHERE id = -1)", "USING PRIMARY KEY (id = (subquery))", 1),
    ("SELECT id FROM t WHERE a >= (SELECT max(v) FROM z) AND c > 'c'", "SEARCH TABLE t", 0),
    ("SELECT t.c, u.v FROM t JOIN u ON u.t_id = t.id WHERE t.id = (SELECT max(t_id) FROM u)",
     "SEARCH TABLE t USING PRIMARY KEY (id = (subquery))", 12),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE id = (SELECT max(id) FROM u)",
     "USING PRIMARY KEY (id = (subquery))", 3),
    ("SELECT c FROM tv WHERE id = (SELECT max(id) FROM u)", "USING PRIMARY KEY (id = (subquery))", 3),
    ("SELECT 1 WHERE EXISTS (SELECT 1 FROM u)", "CONSTANT ROW", 1),
    ("SELECT 1 WHERE NOT EXISTS (SELECT id FROM u WHERE v = 6)", "CONSTANT ROW", 7),
    ("SELECT * FROM t WHERE EXISTS (SELECT 1 FROM u WHERE v = 3) AND id < 5",
     "USING PRIMARY KEY RANGE (id < 5)", 12),
    ("SELECT * FROM t WHERE NOT EXISTS (SELECT 1 FROM u WHERE v = 3) AND id < 5",
     "USING PRIMARY KEY RANGE (id < 5)", 12),
    ("SELECT id FROM t WHERE id = (SELECT max(id) FROM u) AND EXISTS (SELECT * FROM u WHERE t_id > 990)",
     "USING PRIMARY KEY (id = (subquery))", 4),
    # An expression over answers bounds as the answer itself would.
    ("SELECT c FROM t WHERE id = (SELECT max(id) FROM u) - 10", "USING PRIMARY KEY (id = (subquery))", 3),
    ("SELECT c FROM t WHERE id > (SELECT max(id) FROM u) - 12", "USING PRIMARY KEY RANGE (id > (subquery))", 14),
    ("SELECT c FROM t WHERE id BETWEEN (SELECT min(id) FROM u WHERE id > 100) + 1 AND "
     "abs((SELECT min(id) FROM u WHERE id > 110) * -1)",
     "USING PRIMARY KEY RANGE (id >= (subquery), id <= (subquery))", 16),
    ("SELECT id FROM t WHERE a = (SELECT v FROM u WHERE id = 12) + 1", "USING INDEX t_a (a = ?)", 60),
    ("SELECT t.c, u.v FROM t JOIN u ON u.t_id = t.id WHERE t.id = (SELECT max(t_id) FROM u) - 1",
     "SEARCH TABLE t USING PRIMARY KEY (id = (subquery))", 12),
]


@pytest.mark.parametrize("sql, path, most", BOUNDED)
def test_an_uncorrelated_subquery_bounds_the_read_and_explain_names_it(dbs, sql, path, most):
    d, lite = dbs
    lines, read = analyzed(d, sql)
    assert path in lines[0], (sql, lines)
    assert "SUBQUERY" in lines[1:] or "CONSTANT ROW" in lines[0], (sql, lines)
    assert read <= most, (sql, lines)
    assert [r[0] for r in d.execute("EXPLAIN " + sql).rows][0] in lines[0], sql
    same_rows(d, lite, sql)


def test_an_expression_over_an_answer_that_changes_per_row_bounds_nothing(dbs):
    d, _ = dbs
    sql = "SELECT c FROM t WHERE id = (SELECT max(id) FROM u) - random() % 2"
    lines, read = analyzed(d, sql)
    assert lines[0].startswith("SCAN TABLE t") and read >= 5000, lines
    assert [r[0] for r in d.execute("EXPLAIN " + sql).rows][0] in lines[0], sql


def test_a_scalar_answer_of_no_row_is_null_and_one_of_many_rows_fails(dbs):
    d, lite = dbs
    same_rows(d, lite, "SELECT c FROM t WHERE id = (SELECT id FROM u WHERE v = 99)")
    same_rows(d, lite, "SELECT c FROM t WHERE id = (SELECT t_id FROM u WHERE id = 9)")
    same_rows(d, lite, "SELECT c FROM t WHERE id >= (SELECT min(id) FROM z)")
    for sql in ["SELECT c FROM t WHERE id = (SELECT id FROM u WHERE v = 3)",
                # The subquery runs first, so an empty outer table fails too.
                "SELECT * FROM z WHERE id = (SELECT id FROM u)",
                "SELECT * FROM z WHERE id < (SELECT t_id FROM u WHERE v = 3) AND EXISTS (SELECT 1 FROM u)"]:
        with pytest.raises(Exception, match="more than one row"):
            d.query(sql)


def test_exists_stops_at_its_first_row_unless_grouping_reads_every_row(dbs):
    d, _ = dbs
    # The first row of u qualifies (10 / -3 < 0): the row v = 3, whose
    # division fails, is never read.
    assert d.query("SELECT 1 WHERE EXISTS (SELECT 1 FROM u WHERE 10 / (v - 3) < 0)").rows == [(1,)]
    _, read = analyzed(d, "SELECT 1 WHERE EXISTS (SELECT 1 FROM u WHERE 10 / (v - 3) < 0)")
    assert read == 1
    # An aggregate reads every row before its first row is made: it meets
    # the failing row, though its one row makes EXISTS true.
    for sql in ["SELECT 1 WHERE EXISTS (SELECT count(*) FROM u WHERE 10 / (v - 3) < 0)",
                "SELECT 1 WHERE EXISTS (SELECT v FROM u WHERE 10 / (v - 3) < 0 GROUP BY v)",
                "SELECT 1 WHERE EXISTS (SELECT v FROM u WHERE 10 / (v - 3) < 0 ORDER BY v)"]:
        with pytest.raises(Exception, match="division by zero"):
            d.query(sql)
    assert d.query("SELECT 1 WHERE EXISTS (SELECT count(*) FROM z)").rows == [(1,)]
    assert d.query("SELECT 1 WHERE EXISTS (SELECT 1 FROM u LIMIT 0)").rows == []


@pytest.mark.parametrize("switches", ["", "all"])
def test_cached_statements_read_few_pages(hooks, monkeypatch, tmp_path, switches):
    path = str(tmp_path / "reads.db")
    d = hooks.connect(path, key=K, create=True)
    fill(d, None, rows_of(random.Random(7)) | {"u": [(i, i % 1000, i % 7) for i in range(4 * N)]})
    d.close()
    d = opened_with(monkeypatch, switches,
                    lambda: hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=16)))
    d.query("SELECT * FROM t WHERE id = 1")  # the catalog and the upper levels
    reads = [("SELECT id FROM t WHERE id < 5 AND EXISTS (SELECT 1 FROM u WHERE v = $1)", [5]),
             ("SELECT id FROM t WHERE id < 5 AND NOT EXISTS (SELECT 1 FROM u WHERE v = $1)", [2]),
             ("SELECT c FROM t WHERE id = (SELECT max(id) FROM u WHERE t_id = $1)", [4]),
             ("SELECT id FROM t WHERE id > (SELECT max(id) FROM u WHERE id < $1)", [N - 3]),
             # No u row has that t_id: the answer is NULL, which no key is
             # compared true with, and t is not read.
             ("SELECT id FROM t WHERE id > (SELECT max(id) FROM u WHERE t_id = $1)", [5000]),
             ("SELECT c FROM t WHERE id = (SELECT max(id) FROM u WHERE t_id = $1) AND a < 50", [5000]),
             ("SELECT c FROM t WHERE id = (SELECT max(id) FROM u WHERE t_id = $1) - 10", [4])]
    for sql, params in reads:
        for _ in range(3):
            before = hooks.page_reads()["frames_read"]
            d.query(sql, params)
            # A few leaves and branches; a scan of u reads well over a hundred.
            assert hooks.page_reads()["frames_read"] - before <= 12, (sql, switches)
    d.close()


def scalar_subqueries(rng):
    """(text, whether it can give more than one row)"""
    k = rng.randrange(-5, N + 5)
    return rng.choice([
        (f"(SELECT max(id) FROM u WHERE v = {rng.randrange(9)})", False),
        (f"(SELECT id FROM u WHERE id = {k})", False),
        (f"(SELECT t_id FROM u WHERE id = {k})", False),
        (f"(SELECT min(id) FROM z WHERE v = {k})", False),
        (f"(SELECT id FROM z WHERE id = {k})", False),
        (f"(SELECT id FROM u WHERE t_id = {rng.randrange(1000)} AND v = {rng.randrange(7)})", True),
        (f"(SELECT v FROM u WHERE id BETWEEN {k} AND {k + rng.randrange(3)})", True),
    ])


def exists_subqueries(rng):
    where = rng.choice(["", f" WHERE v = {rng.randrange(9)}", f" WHERE t_id > {rng.randrange(1100)}",
                        f" WHERE id = {rng.randrange(-5, N + 5)}", " WHERE t_id IS NULL"])
    body = rng.choice([f"SELECT 1 FROM u{where}", f"SELECT * FROM z{where}", f"SELECT t_id FROM u{where}"])
    return rng.choice(["", "NOT "]) + f"EXISTS ({body})"


def statement(rng):
    """(text, whether a scalar subquery in it can give more than one row)"""
    if rng.random() < 0.1:
        return f"SELECT 1 WHERE {exists_subqueries(rng)}", False
    joined = rng.random() < 0.25
    q = "t." if joined else ""
    lo = rng.randrange(-5, N + 5)
    bound = rng.choice([f" AND {q}id < {lo}", f" AND {q}id BETWEEN {lo} AND {lo + 30}", ""])
    (one, many_a), (two, many_b) = scalar_subqueries(rng), scalar_subqueries(rng)
    op = rng.choice(["=", "<", ">", "<=", ">="])
    where, many = rng.choice([(exists_subqueries(rng), False), (f"{q}id {op} {one}", many_a),
                              (f"{one} {op} {q}id", many_a), (f"{q}id BETWEEN {one} AND {two}", many_a or many_b),
                              (f"{q}a = {one}", many_a), (f"{q}id {op} {one} AND {exists_subqueries(rng)}", many_a)])
    if joined:
        return f"SELECT t.id, u.v FROM t JOIN u ON u.t_id = t.id WHERE {where}{bound}", many
    source = rng.choice(["t", "(SELECT id, a, c FROM t) s"])
    return f"SELECT id, c FROM {source} WHERE {where}{bound}", many


@pytest.mark.parametrize("switches", ["", "all"])
def test_uncorrelated_subqueries_answer_as_sqlite(hooks, monkeypatch, switches):
    d = opened_with(monkeypatch, switches, lambda: hooks.connect(None, key=K))
    lite = sqlite3.connect(":memory:")
    rng = random.Random(1000)
    rows = rows_of(rng)
    rows["z"] = [(i * 7, i, i % 3) for i in range(40)]
    fill(d, lite, rows)
    for _ in range(400):
        sql, may_fail = statement(rng)
        try:
            got = sorted(d.query(sql).rows, key=repr)
        except Exception as e:  # SQLite answers with the first row instead
            assert may_fail and "more than one row" in str(e), (sql, e)
            continue
        want = sorted(lite.execute(sql).fetchall(), key=repr)
        assert got == want, sql
    d.close()

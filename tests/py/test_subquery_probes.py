"""What subqueries read: a correlated scalar, EXISTS or NOT EXISTS
subquery whose outer side a key range bounds to a few rows reads the
inner table only at those rows' keys (through its primary key or an
index), while one over every outer row reads the inner table once, whole;
an uncorrelated IN drives the outer table through its key or an index.
Entries read are counted by EXPLAIN ANALYZE; the rows are SQLite's."""
import random
import sqlite3

import pytest

from compile_switches import K

N = 20000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]


@pytest.fixture(scope="module")
def dbs(request):
    import dadidazod as dz
    d = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    rng = random.Random(95)
    for s in SCHEMA:
        d.execute(s)
        lite.execute(s)
    rows = {"t": [], "e": [], "u": []}
    for i in range(N):
        rows["t"].append((i, i % 97, f"c{i}"))
        rows["e"].append((i // 2, rng.randrange(N), f"k{i % 2}"))
        rows["u"].append((i, None if i % 10 == 0 else rng.randrange(2 * N), i % 7))
    d.execute("BEGIN")
    for name, table_rows in rows.items():
        for r in table_rows:
            d.execute(f"INSERT INTO {name} VALUES ($1, $2, $3)", list(r))
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", table_rows)
    d.execute("COMMIT")
    yield d, lite
    d.close()


def scanned(d, sql, params):
    top = d.execute("EXPLAIN ANALYZE " + sql, params).rows[0][0]
    return int(top.split(" scanned=")[1].split(" ")[0]) if " scanned=" in top else 0


def same_rows(d, lite, sql, params):
    got = sorted(d.query(sql, params).rows, key=repr)
    want = sorted(lite.execute(sql.replace("$1", "?1").replace("$2", "?2"), params).fetchall(), key=repr)
    assert got == want, (sql, params)


# (statement, parameters for a key, most entries read of both tables)
BOUNDED = [
    ("SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
     lambda k: [k, k + 9], 60),
    ("SELECT t.id, (SELECT max(dst) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
     lambda k: [k, k + 99], 500),
    ("SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
     lambda k: [k, k + 99], 500),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
     lambda k: [k, k + 99], 500),
    ("SELECT t.id, (SELECT v FROM u WHERE u.id = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
     lambda k: [k, k + 9], 60),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v > t.a)",
     lambda k: [k, k + 99], 500),
    ("SELECT id, c FROM t WHERE id BETWEEN $1 AND $1 + 99 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
     lambda k: [k], 500),
    ("SELECT c FROM t WHERE id IN (SELECT dst FROM e WHERE src = $1)", lambda k: [k // 2], 20),
    ("SELECT id FROM t WHERE a IN (SELECT dst % 97 FROM e WHERE src = $1)", lambda k: [k // 2], 1000),
    ("SELECT id FROM t WHERE id IN (SELECT t_id FROM u WHERE id BETWEEN $1 AND $2) AND a > 50",
     lambda k: [k, k + 30], 100),
]


@pytest.mark.parametrize("sql, params, most", BOUNDED)
def test_a_few_outer_rows_read_the_inner_table_at_their_keys(dbs, sql, params, most):
    d, lite = dbs
    for k in (7, N // 2, N - 50):
        same_rows(d, lite, sql, params(k))
        # A whole read of either table is 20000 entries.
        assert scanned(d, sql, params(k)) <= most, (sql, k)


@pytest.mark.parametrize("sql", [
    "SELECT count(*) FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
    "SELECT count(*) FROM t WHERE id >= $1 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
    "SELECT sum((SELECT count(*) FROM e WHERE e.src = t.id)) FROM t WHERE id >= $1",
])
def test_many_outer_rows_read_the_inner_table_once(dbs, sql):
    d, lite = dbs
    params = [0] if "$1" in sql else []
    same_rows(d, lite, sql, params)
    # Each table once: no probe per outer row.
    assert scanned(d, sql, params) <= 2 * N + 10


def test_explain_names_the_key_list_an_uncorrelated_in_drives(dbs):
    d, _ = dbs
    plan = [r[0] for r in d.execute("EXPLAIN SELECT c FROM t WHERE id IN (SELECT dst FROM e WHERE src = 5)").rows]
    assert plan[0].startswith("SEARCH TABLE t USING PRIMARY KEY LIST"), plan
    plan = [r[0] for r in d.execute("EXPLAIN SELECT id FROM t WHERE a IN (SELECT dst FROM e WHERE src = 5)").rows]
    assert plan[0].startswith("SEARCH TABLE t USING INDEX t_a LIST"), plan


@pytest.mark.parametrize("sql, line", [
    # Only whether or how many inner rows match: their key's entries are counted.
    ("SELECT id FROM t WHERE id BETWEEN 100 AND 199 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
     "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN 100 AND 199 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
     "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"),
    ("SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN 5 AND 14",
     "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"),
    # A value or another condition of the inner row: its rows are read at the keys.
    ("SELECT id FROM t WHERE id BETWEEN 100 AND 199 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id AND u.v > 3)",
     "SUBQUERY KEYED (u.t_id = t.id) PROBING INDEX u_t"),
    ("SELECT t.id, (SELECT max(dst) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN 5 AND 14",
     "SUBQUERY KEYED (e.src = t.id) PROBING PRIMARY KEY"),
    ("SELECT t.id, (SELECT count(dst) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN 5 AND 14",
     "SUBQUERY KEYED (e.src = t.id) PROBING PRIMARY KEY"),
    ("SELECT t.id, (SELECT v FROM u WHERE u.id = t.id) FROM t WHERE t.id = 5",
     "SUBQUERY KEYED (u.id = t.id) PROBING PRIMARY KEY"),
    # Every outer row, or a key the inner table has no tree for: read whole.
    ("SELECT id FROM t WHERE EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)", "SUBQUERY KEYED (u.t_id = t.id)"),
    ("SELECT id FROM t WHERE id BETWEEN 0 AND 9999 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
     "SUBQUERY KEYED (u.t_id = t.id)"),
    ("SELECT id FROM t WHERE id < 10 AND EXISTS (SELECT 1 FROM u WHERE u.v = t.id)", "SUBQUERY KEYED (u.v = t.id)"),
])
def test_explain_names_how_a_keyed_subquery_reads_its_table(dbs, sql, line):
    d, _ = dbs
    plan = [r[0] for r in d.execute("EXPLAIN " + sql).rows]
    assert plan[-1] == line, plan


def test_a_condition_on_rows_the_key_bound_excludes_is_not_evaluated(dbs):
    d, lite = dbs
    # 7 / (a - 5) fails where a = 5 (ids 5, 102, ...), none of them in the range.
    for sql in ["SELECT id FROM t WHERE 7 / (a - 5) > 0 AND id BETWEEN $1 AND $2 "
                "AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
                "SELECT id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE 7 / (a - 5) > 0 "
                "AND id BETWEEN $1 AND $2"]:
        same_rows(d, lite, sql, [10, 90])
        assert scanned(d, sql, [10, 90]) <= 500, sql

"""A join whose driving table is read through an index that holds every
column the statement reads of it (the index columns and the primary key)
builds the driving rows from the index entries and never reads a driving
row by key; one that reads another column reads the rows. Seeded
statements over tables with NULLs in the indexed and joined columns, with
equalities, IN lists and key ranges on the driving table, on the compiled
roads and the general executor, return SQLite's rows in the order of the
driving table's key, then the joined table's."""
import random

import pytest

from compile_switches import K, both_roads_and_sqlite

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE INDEX t_ab ON t (b, a)",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
    "CREATE INDEX u_t ON u (t_id)",
]
ROWS = 3000

# (the driving filter, its parameters, whether one stretch of an index
# holds its rows; an IN list's values are read one by one)
FILTERS = [
    ("t.a = $1", lambda rng: [rng.randrange(12)], True),
    ("t.a = $1 AND t.id < $2", lambda rng: [rng.randrange(12), rng.randrange(ROWS)], True),
    ("t.a = $1 AND t.id BETWEEN $2 AND $2 + 400", lambda rng: [rng.randrange(12), rng.randrange(ROWS)], True),
    ("t.a IN ($1, $1 + 3) AND t.id > $2", lambda rng: [rng.randrange(12), rng.randrange(ROWS)], False),
    ("t.b = $1 AND t.a < $2", lambda rng: [rng.randrange(5), rng.randrange(12)], True),
    ("t.a IS NULL AND t.id >= $1", lambda rng: [rng.randrange(ROWS)], True),
]
# (the SELECT list, whether it reads only what t_a or t_ab holds of t)
LISTS = [
    ("t.id, u.v", True),
    ("t.id, t.a, u.id", True),
    ("u.v, t.a, t.id", True),
    ("t.id, t.c, u.v", False),
]


@pytest.fixture(scope="module")
def dbs(hooks):
    rng = random.Random(97)
    t = [(i, None if rng.random() < 0.1 else rng.randrange(12), None if rng.random() < 0.1 else rng.randrange(5),
          f"c{rng.randrange(1000)}") for i in range(ROWS)]
    u = [(i, None if rng.random() < 0.1 else rng.randrange(ROWS + 50), rng.randrange(100)) for i in range(ROWS)]
    out, lite = both_roads_and_sqlite(hooks, SCHEMA, {"t": t, "u": u})
    yield out, lite
    for d in out:
        d.close()
    lite.close()


def lite_sql(sql):
    for n in (2, 1):
        sql = sql.replace(f"${n}", f"?{n}")
    return sql


@pytest.mark.parametrize("items, covered", LISTS)
def test_a_driving_read_covered_by_its_index_reads_no_driving_row(hooks, dbs, items, covered):
    (compiled, general), lite = dbs
    rng = random.Random(hash(items) & 0xFFFF)
    for where, params, stretch in FILTERS:
        for form in ("{t}, u WHERE u.t_id = t.id AND {w}", "{t} JOIN u ON u.t_id = t.id WHERE {w}"):
            sql = f"SELECT {items} FROM " + form.format(t="t", w=where)
            for _ in range(4):
                p = params(rng)
                want = lite.execute(lite_sql(sql) + " ORDER BY t.id, u.id", p).fetchall()
                for d in (compiled, general):
                    before = hooks.page_reads()["point_reads"]
                    assert d.query(sql, p).rows == want, (sql, p)
                    reads = hooks.page_reads()["point_reads"] - before
                    # A joined row is read by key once; the driving rows
                    # only when the index does not hold what is read of them.
                    if covered and stretch:
                        assert reads <= len(want), (sql, p, reads)

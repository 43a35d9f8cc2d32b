"""A LATERAL item beside a FROM table bounded by its key: the table is read
under its bound and the item's source at the few rows' keys, the entries
read staying near the rows found; the rows equal those of the same
statement whose bound is written so that no read can take it
(`t.id + 0`), which reads both tables whole."""
import random
import re

import pytest

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
N = 4000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

# (statement with {bound} for the outer key condition, most entries read
# for a range of ten keys)
SHAPES = [
    ("SELECT t.id, x.dst FROM t, LATERAL (SELECT dst FROM e WHERE e.src = t.id LIMIT 2) x WHERE {bound}", 60),
    ("SELECT t.id, x.dst FROM t JOIN LATERAL (SELECT dst FROM e WHERE e.src = t.id ORDER BY dst DESC LIMIT 2) x "
     "ON true WHERE {bound}", 60),
    ("SELECT t.id, x.n FROM t LEFT JOIN LATERAL (SELECT count(*) AS n, max(v) AS m FROM u WHERE u.t_id = t.id) x "
     "ON true WHERE {bound} AND t.a IS NOT NULL", 60),
    ("SELECT t.c, x.v FROM t LEFT JOIN LATERAL (SELECT v FROM u WHERE u.t_id = t.id AND u.v > 3) x ON true "
     "WHERE {bound}", 60),
]


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=FAST)
    rng = random.Random(9502)
    for s in SCHEMA:
        db.execute(s)
    db.execute("BEGIN")
    for i in range(N):
        db.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, None if i % 11 == 0 else i % 97, f"c{i % 13}"])
        db.execute("INSERT INTO e VALUES ($1, $2, $3)", [rng.randrange(N), rng.randrange(N), rng.choice("ab")])
        db.execute("INSERT INTO u VALUES ($1, $2, $3)", [i, rng.randrange(N), rng.randrange(10)])
    db.execute("COMMIT")
    yield db
    db.close()


def scanned(db, sql, params):
    top = db.execute("EXPLAIN ANALYZE " + sql, params).rows[0][0]
    found = re.search(r" scanned=(\d+) ", top)
    return int(found.group(1)) if found else 0, top


@pytest.mark.parametrize("shape, most", SHAPES)
def test_lateral_beside_a_bounded_table_reads_by_key(d, shape, most):
    rng = random.Random(f"9502 {shape}")
    bounded = shape.format(bound="t.id BETWEEN $1 AND $2")
    unbounded = shape.format(bound="t.id + 0 BETWEEN $1 AND $2")
    for _ in range(12):
        low = rng.randrange(-5, N)
        params = [low, low + 9]
        read, top = scanned(d, bounded, params)
        assert read <= most, top
        assert top.startswith("SEARCH TABLE t USING PRIMARY KEY RANGE"), top
        assert [r[0] for r in d.execute("EXPLAIN " + bounded, params).rows][0] == top.split(" (actual")[0]
        assert sorted(d.query(bounded, params).rows, key=repr) == sorted(d.query(unbounded, params).rows, key=repr)

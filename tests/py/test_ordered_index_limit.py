"""ORDER BY the leading columns of an index with a LIMIT and no WHERE walks
the index and stops at LIMIT + OFFSET entries: the rows, in order, equal
those of the same statement sorted by an expression (`a + 0`), which reads
and sorts the whole table, with NULLs and ties on the ORDER BY values."""
import random
import re

import pytest

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
N = 2000
SEED = 9504


@pytest.fixture(scope="module")
def d():
    db = dz.connect(None, key=K, options=FAST)
    db.execute_script("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b TEXT, c TEXT);"
                      "CREATE INDEX t_a ON t (a); CREATE INDEX t_ab ON t (b, a)")
    rng = random.Random(SEED)
    db.execute("BEGIN")
    for i in rng.sample(range(5 * N), N):
        db.execute("INSERT INTO t VALUES ($1, $2, $3, $4)",
                   [i, None if rng.random() < 0.1 else rng.randrange(40),
                    None if rng.random() < 0.1 else rng.choice("xyzw"), f"c{i}"])
    db.execute("COMMIT")
    yield db
    db.close()


# (ordered statement, the same sorted by expressions)
SHAPES = [
    ("SELECT id, a, c FROM t ORDER BY a LIMIT $1 OFFSET $2", "SELECT id, a, c FROM t ORDER BY a + 0 LIMIT $1 OFFSET $2"),
    ("SELECT * FROM t ORDER BY a, id LIMIT $1 OFFSET $2", "SELECT * FROM t ORDER BY a + 0, id + 0 LIMIT $1 OFFSET $2"),
    ("SELECT b, a FROM t ORDER BY b, a LIMIT $1 OFFSET $2",
     "SELECT b, a FROM t ORDER BY b || '', a + 0 LIMIT $1 OFFSET $2"),
]


@pytest.mark.parametrize("ordered, sorted_", SHAPES)
def test_an_ordered_index_walk_stops_at_the_limit(d, ordered, sorted_):
    rng = random.Random(f"{SEED} {ordered}")
    for _ in range(15):
        params = [rng.randrange(0, 60), rng.choice([0, rng.randrange(300)])]
        assert d.query(ordered, params).rows == d.query(sorted_, params).rows, (ordered, params)
        plan = [r[0] for r in d.execute("EXPLAIN ANALYZE " + ordered, params).rows]
        assert "KEY ORDER" in plan and "USING INDEX" in plan[0], plan
        found = re.search(r" scanned=(\d+) ", plan[0])
        read = int(found.group(1)) if found else 0
        # The walk reads a leaf's entries at a time: a few past the cut.
        assert read <= params[0] + params[1] + 64, plan


# A descending ORDER BY, a WHERE, or an order no index gives keeps the sort.
@pytest.mark.parametrize("sql", ["SELECT * FROM t ORDER BY a DESC LIMIT 5", "SELECT * FROM t WHERE c > 'c' ORDER BY a LIMIT 5",
                                 "SELECT * FROM t ORDER BY c LIMIT 5"])
def test_other_orders_keep_the_sort(d, sql):
    plan = [r[0] for r in d.execute("EXPLAIN " + sql).rows]
    assert "KEY ORDER" not in plan, plan

"""Rows a statement must hold whole are charged against the memory budget: a
result that grows past it fails the statement with an error naming the
budget, and the connection goes on working; an aggregate over a join holds
no joined row, so it answers under a budget its joined rows would pass."""
import random

import pytest

import dadidazod as m

K = "correct horse"
BUDGET = 256 * 1024


@pytest.fixture
def budget(hooks):
    hooks.set_memory_budget(BUDGET)
    yield hooks
    hooks.set_memory_budget(0)


def filled(hooks, n, seed):
    d = hooks.connect(None, key=K)
    d.execute("CREATE TABLE big (id INTEGER PRIMARY KEY, x INTEGER)")
    rng = random.Random(seed)
    xs = [rng.randrange(0, 500) for _ in range(n)]
    d.execute("BEGIN")
    for i, x in enumerate(xs):
        d.execute("INSERT INTO big VALUES ($1, $2)", [i, x])
    d.execute("COMMIT")
    return d, xs


# Statements whose rows must be held whole past the budget (600 x 600 pairs,
# or 20,000 rows read for a sort).
OVER_BUDGET = [
    "SELECT a.x, b.x FROM big a, big b",
    "SELECT a.x, b.x FROM big a CROSS JOIN big b WHERE a.x <> b.x",
    "SELECT a.x, b.x, count(*) FROM big a, big b GROUP BY a.x, b.x",
    "SELECT a.x + b.x FROM big a JOIN big b ON a.x % 7 = b.x % 7",
    "SELECT * FROM wide ORDER BY x DESC",
]


def test_results_past_the_budget_fail_with_its_error(budget):
    d, _ = filled(budget, 600, 1)
    d.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, x INTEGER, y TEXT)")
    d.execute("INSERT INTO wide SELECT id, id % 97, 'row' FROM big")
    d.execute("INSERT INTO wide SELECT id + 1000, id % 89, 'row' FROM big")
    for k in range(2, 33):
        d.execute(f"INSERT INTO wide SELECT id + {k * 1000}, id % 83, 'row' FROM big")
    for sql in OVER_BUDGET:
        with pytest.raises(m.OperationalError) as info:
            d.query(sql)
        assert str(info.value) == f"result exceeds the memory budget of {BUDGET} bytes", sql
        # The connection is unharmed: the next statement answers.
        assert d.query("SELECT count(*) FROM big").rows == [(600,)]
    d.close()


def test_a_count_over_a_join_holds_no_joined_row(budget):
    d, xs = filled(budget, 2000, 2)
    want = sum(1 for a in xs for b in xs if a + b > 500)
    budget.memory_budget_peak(reset=True)
    for sql in ["SELECT count(*) FROM big a, big b WHERE a.x + b.x > 500",
                "SELECT count(*) FROM big a CROSS JOIN big b WHERE a.x + b.x > 500"]:
        assert d.query(sql).rows == [(want,)]
    # 4,000,000 joined rows would be charged at over 100 MB; the two sides
    # read whole are the most any accumulation held.
    assert 0 < budget.memory_budget_peak() < 2000 * 200
    d.close()

"""Rows a statement must hold whole are charged against the memory budget: a
result that grows past it fails the statement with an error naming the
budget, and the connection goes on working; an aggregate over a join holds
no joined row, so it answers under a budget its joined rows would pass."""
import os
import random
import subprocess
import sys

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
    # A computed key pairing 600 rows with about 14 of the 100 in `few` each.
    "SELECT a.x, f.x FROM big a JOIN few f ON f.x = a.x % 7",
    "SELECT a.x, f.x FROM big a LEFT JOIN few f ON f.x = a.x % 7",
    "SELECT * FROM wide ORDER BY x DESC",
]


def test_results_past_the_budget_fail_with_its_error(budget):
    d, _ = filled(budget, 600, 1)
    d.execute("CREATE TABLE wide (id INTEGER PRIMARY KEY, x INTEGER, y TEXT)")
    d.execute("INSERT INTO wide SELECT id, id % 97, 'row' FROM big")
    d.execute("INSERT INTO wide SELECT id + 1000, id % 89, 'row' FROM big")
    for k in range(2, 33):
        d.execute(f"INSERT INTO wide SELECT id + {k * 1000}, id % 83, 'row' FROM big")
    d.execute("CREATE TABLE few (id INTEGER PRIMARY KEY, x INTEGER)")
    d.execute("INSERT INTO few SELECT id, id % 7 FROM big WHERE id < 100")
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


# The rows of a recursion grow with every step; UNION keeps a key for each.
RECURSIONS = [
    "WITH RECURSIVE r(n, k) AS (SELECT id, 0 FROM big UNION ALL SELECT n, k + 1 FROM r WHERE k < 9000) "
    "SELECT count(*) FROM r",
    "WITH RECURSIVE r(n, k) AS (SELECT id, 0 FROM big UNION SELECT n, k + 1 FROM r WHERE k < 9000) "
    "SELECT count(*) FROM r",
    # A recursive term with a join runs through the executor.
    "WITH RECURSIVE r(n, k) AS (SELECT id, 0 FROM big UNION ALL "
    "SELECT r.n, r.k + 1 FROM r JOIN big ON big.id = r.n WHERE r.k < 9000) SELECT count(*) FROM r",
]


def test_a_recursion_past_the_budget_fails_with_its_error(budget):
    d, _ = filled(budget, 600, 3)
    small = "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 100) SELECT count(*), sum(i) FROM c"
    for sql in RECURSIONS:
        with pytest.raises(m.OperationalError) as info:
            d.query(sql)
        assert str(info.value) == f"result exceeds the memory budget of {BUDGET} bytes", sql
        assert d.query(small).rows == [(100, 5050)]
    # A recursion within the budget answers as before.
    assert d.query(RECURSIONS[0].replace("9000", "3").replace("FROM big", "FROM big WHERE id < 10")).rows == [(40,)]
    d.close()


CHILD = r"""
import os, resource, sys
sys.path.insert(0, os.environ["DADIDAZOD_HOOKS_DIR"])
import _testhooks as hooks
import dadidazod as m


def status(field):
    with open("/proc/self/status") as f:
        return next(int(line.split()[1]) * 1024 for line in f if line.startswith(field + ":"))


hooks.set_memory_budget(64 << 20)
d = hooks.connect(None, key="k")
d.execute("CREATE TABLE t1 (id INTEGER PRIMARY KEY)")
d.execute("BEGIN")
for i in range(6000):
    d.execute("INSERT INTO t1 VALUES ($1)", [i])
d.execute("COMMIT")
vm = status("VmSize")
# Room for the budget and the work around it, far below the 5 GB the
# recursion would reach.
resource.setrlimit(resource.RLIMIT_AS, (vm + (1 << 30), vm + (1 << 30)))
with open("/proc/self/clear_refs", "w") as f:
    f.write("5")  # the peak resident size starts again from here
before = status("VmRSS")
try:
    d.query("WITH RECURSIVE r(n, k) AS (SELECT id, 0 FROM t1 UNION ALL SELECT n, k + 1 FROM r WHERE k < 9000) "
            "SELECT count(*) FROM r")
    print("answered")
except MemoryError as e:
    print("MemoryError", repr(e))
except m.OperationalError as e:
    print(e)
print(d.query("SELECT count(*) FROM t1").rows)
print(status("VmHWM") - before, file=sys.stderr)
"""


def test_a_recursion_stays_within_an_address_limit(hooks):
    env = dict(os.environ)
    env.setdefault("DADIDAZOD_HOOKS_DIR", os.path.dirname(hooks.__file__))
    r = subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env, timeout=300)
    assert r.stdout == f"result exceeds the memory budget of {64 << 20} bytes\n[(6000,)]\n", (r.stdout, r.stderr)
    # The rows charged are about the rows held: the process's resident size
    # grew by little more than the budget while the statement ran.
    assert int(r.stderr.split()[-1]) < 2 * (64 << 20), r.stderr

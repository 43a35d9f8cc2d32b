"""What reads by key bounds written as expressions, and small reads, cost:
the plan an expression bound gets (a key, range, prefix, list or index
search, as its value written out would), the pages such reads take from a
cold pool on both the compiled and the general road, and that a point read,
a short IN list, a key prefix and a short range read their few pages on the
caller's thread, handing nothing to the thread pool, while a long scan
still reads ahead there."""
import os
import random

import pytest

from compile_switches import K, opened_with

SCHEMA = ("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT);"
          "CREATE INDEX t_a ON t (a);"
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))")


def plan(d, sql):
    return [row[0] for row in d.execute("EXPLAIN " + sql).rows]


@pytest.mark.parametrize("where, literal", [
    ("id = 5 + 1", "id = 6"),
    ("id = abs(-7)", "id = 7"),
    ("id = -(3 * 2)", "id = -6"),
    ("id BETWEEN 10 AND 10 + 99", "id BETWEEN 10 AND 109"),
    ("id >= 4 AND id < 4 + 100", "id >= 4 AND id < 104"),
    ("id < 2 + 0.5", "id < 2.5"),
    ("id = 2 + 0.5", "id = 2.5"),
    ("id IN (4, 4 + 1)", "id IN (4, 5)"),
    ("a = 3 * 2", "a = 6"),
    ("a >= 7 - 3 AND a < 7 + 3", "a >= 4 AND a < 10"),
    ("a IN (1, 1 + 1, 2 * 3)", "a IN (1, 2, 6)"),
])
def test_a_bound_written_as_an_expression_plans_as_its_value(hooks, where, literal):
    d = hooks.connect(None, key=K)
    d.execute_script(SCHEMA)
    for i in range(20):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 7, f"c{i}"])
    assert plan(d, f"SELECT * FROM t WHERE {where}") == plan(d, f"SELECT * FROM t WHERE {literal}")
    d.close()


@pytest.mark.parametrize("where, literal", [
    ("src = 2 + 1", "src = 3"),
    ("src = 3 AND dst = 2 * 2", "src = 3 AND dst = 4"),
    ("src IN (2, 2 + 1)", "src IN (2, 3)"),
])
def test_a_composite_key_bound_written_as_an_expression_plans_as_its_value(hooks, where, literal):
    d = hooks.connect(None, key=K)
    d.execute_script(SCHEMA)
    for i in range(20):
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i % 5, i, "k"])
    assert plan(d, f"SELECT * FROM e WHERE {where}") == plan(d, f"SELECT * FROM e WHERE {literal}")
    d.close()


def filled(hooks, path, rows):
    """A file holding `rows` rows in t (a indexed) and about as many in e."""
    d = hooks.connect(path, key=K, create=True)
    d.execute_script(SCHEMA)
    rng = random.Random(90)
    d.execute("BEGIN")
    for i in range(rows):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, rng.randrange(rows), f"name-{i:07d}-" + "x" * 20])
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i // 2, rng.randrange(rows), f"k{i % 2}"])
    d.execute("COMMIT")
    d.close()


@pytest.mark.parametrize("switches", ["", "all"])
def test_expression_bounds_read_only_their_pages(hooks, monkeypatch, tmp_path, switches):
    path = str(tmp_path / "bounds.db")
    filled(hooks, path, 20000)
    d = opened_with(monkeypatch, switches,
                    lambda: hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=64)))
    d.query("SELECT * FROM t WHERE id = 1")  # the catalog and the upper levels
    reads = [("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 99", lambda k: list(range(k, k + 100)), 6),
             ("SELECT * FROM t WHERE id = $1 + 1", lambda k: [k + 1], 3),
             ("SELECT * FROM t WHERE id >= $1 AND id < $1 + 100", lambda k: list(range(k, k + 100)), 6)]
    for sql, ids, most in reads:
        for k in (15000, 3000, 9000):
            before = hooks.page_reads()["frames_read"]
            assert [r[0] for r in d.query(sql, [k]).rows] == ids(k), (sql, k)
            # Its leaves and a branch or two; a scan reads about 150.
            assert hooks.page_reads()["frames_read"] - before <= most, (sql, k, switches)
    d.close()


def test_small_reads_hand_nothing_to_the_pool_and_long_ones_read_ahead(hooks, tmp_path):
    path = str(tmp_path / "small.db")
    n = 50000
    filled(hooks, path, n)
    d = hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=16))
    d.query("SELECT * FROM t WHERE id = 1")
    rng = random.Random(6)
    small = [("SELECT * FROM t WHERE id = $1", 1),
             ("SELECT * FROM t WHERE a IN ($1, $2, $3, $4, $5)", 5),
             ("SELECT * FROM t WHERE id IN ($1, $2, $3, $4, $5)", 5),
             ("SELECT * FROM e WHERE src IN ($1, $2, $3, $4, $5)", 5),
             ("SELECT * FROM e WHERE src = $1", 1),
             ("SELECT * FROM t WHERE id >= $1 AND id < $1 + 100", 1),
             ("SELECT * FROM t WHERE id BETWEEN $1 AND $2", 2)]
    missed = hooks.page_reads()["frames_read"]
    for sql, count in small:
        for _ in range(20):
            params = [rng.randrange(n - 200) for _ in range(count)]
            if "BETWEEN" in sql:
                params = [params[0], params[0] + 99]
            before = hooks.page_reads()["pool_jobs_shared"]
            d.query(sql, params)
            assert hooks.page_reads()["pool_jobs_shared"] == before, (sql, params)
    # The reads went to the file: a 16-page pool holds few of their pages.
    assert hooks.page_reads()["frames_read"] - missed > 20 * len(small)
    if len(os.sched_getaffinity(0)) > 1:
        before = hooks.page_reads()["pool_jobs_shared"]
        d.query("SELECT * FROM t WHERE id >= $1 AND c <> 'x'", [100])
        assert hooks.page_reads()["pool_jobs_shared"] > before
    d.close()

"""A join starts from the item expected to give the fewest rows, whatever
kind of item it is and wherever it is written, and each item's own
conditions are applied before it is combined: the entries EXPLAIN ANALYZE
counts stay bounded by the rows the bounds reach, in every spelling, and
the rows are SQLite's."""
import re
import sqlite3

import pytest

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
EDGES = 3000
SMALL = 100

WALK = ("WITH RECURSIVE walk(node, depth) AS (SELECT {start}, 0 UNION ALL SELECT e.dst, walk.depth + 1 FROM {join} "
        "walk.depth < 3) SELECT count(*), sum(node) FROM walk")
TOP = "(SELECT dst AS node FROM e WHERE src = {start} ORDER BY dst LIMIT 2) s"

# (statement, the most entries it may read)
CASES = [
    # The recursive item's working rows drive the read of e, by its index.
    (WALK.format(start=5, join="e, walk WHERE e.src = walk.node AND"), 200),
    (WALK.format(start=5, join="walk JOIN e ON e.src = walk.node WHERE"), 200),
    (WALK.format(start=5, join="e JOIN walk ON e.src = walk.node WHERE"), 200),
    (WALK.format(start=7, join="e CROSS JOIN walk WHERE walk.node = e.src AND"), 200),
    # A derived table of two rows drives; the stored table is probed.
    (f"SELECT e.dst FROM e JOIN {TOP.format(start=5)} ON e.src = s.node", 40),
    (f"SELECT e.dst FROM {TOP.format(start=5)} JOIN e ON e.src = s.node", 40),
    (f"SELECT e.id FROM e, {TOP.format(start=9)} WHERE s.node = e.src", 40),
    # A WITH item read once, joined by key.
    ("WITH w AS (SELECT dst FROM e WHERE src = 5) SELECT e.id FROM e, w WHERE e.src = w.dst", 40),
    ("WITH w AS (SELECT dst FROM e WHERE src = 5) SELECT count(*) FROM e JOIN w ON w.dst = e.src", 40),
    # A key computed from the item read first probes the other, in either
    # written order.
    ("SELECT t1.id, t2.a2 FROM t2, t1 WHERE t2.id = t1.id + 1 AND t1.id < 5", 20),
    ("SELECT t1.id, t2.a2 FROM t1 JOIN t2 ON t2.id = t1.id * 2 WHERE t1.id < 5", 20),
    # Each small table's own filter before the product: every table once.
    ("SELECT a1 FROM t1, t2, t3, t4, t5 WHERE a1 = 5 AND a2 = 5 AND a3 = 5 AND a4 = 5 AND a5 = 5", 5 * SMALL),
    ("SELECT t1.id, t5.id FROM t5, t4, t3, t2, t1 WHERE a5 = 7 AND a4 = 7 AND a3 = 7 AND a2 = 7 AND a1 = 7",
     5 * SMALL),
    ("SELECT count(*) FROM t1 CROSS JOIN t2 CROSS JOIN t3 CROSS JOIN t4 WHERE a1 = 3 AND a2 = 3 AND a3 = 3 "
     "AND a4 = 3", 4 * SMALL),
    ("SELECT t1.id FROM t1 JOIN t2 ON a2 = 4 JOIN t3 ON a3 = 4 JOIN t4 ON a4 = 4 JOIN t5 ON a5 = 4 "
     "WHERE a1 = 4", 5 * SMALL),
]


@pytest.fixture(scope="module")
def dbs():
    ours = dz.connect(None, key=K, options=FAST)
    lite = sqlite3.connect(":memory:")
    schema = ["CREATE TABLE e (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)", "CREATE INDEX e_src ON e (src)"]
    schema += [f"CREATE TABLE t{t} (id INTEGER PRIMARY KEY, a{t} INTEGER)" for t in range(1, 6)]
    rows = {"e": [(i, i % 1000, (i * 7 + i // 1000) % 1000) for i in range(EDGES)]}
    rows.update({f"t{t}": [(i, i % 50) for i in range(SMALL)] for t in range(1, 6)})
    for d in (ours, lite):
        for s in schema:
            d.execute(s)
    ours.execute("BEGIN")
    for table, values in rows.items():
        marks = ", ".join(f"${i + 1}" for i in range(len(values[0])))
        for row in values:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
        lite.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(values[0]))})", values)
    ours.execute("COMMIT")
    yield ours, lite
    ours.close()
    lite.close()


@pytest.mark.parametrize("sql, most", CASES)
def test_joins_read_from_the_smallest_item(dbs, sql, most):
    ours, lite = dbs
    assert sorted(ours.query(sql).rows) == sorted(lite.execute(sql).fetchall()), sql
    analyzed = [r[0] for r in ours.execute("EXPLAIN ANALYZE " + sql).rows]
    scanned = sum(int(n) for line in analyzed for n in re.findall(r" scanned=(\d+)", line))
    assert 0 < scanned <= most, (sql, analyzed)


def edges_out_of_admitted_steps(start, bound):
    """The entries a walk's probes of e must read: each step's distinct
    nodes that pass `walk.depth < bound` have their edges read once; a
    step's rows the bound drops probe nothing."""
    out = {}
    for i in range(EDGES):
        out.setdefault(i % 1000, []).append((i * 7 + i // 1000) % 1000)
    total, step = 0, [start]
    for _ in range(bound):
        total += sum(len(out.get(n, [])) for n in set(step))
        step = [d for n in step for d in out.get(n, [])]
    return total


@pytest.mark.parametrize("join", [
    "e, walk WHERE e.src = walk.node AND",
    "walk JOIN e ON e.src = walk.node WHERE",
    "e JOIN walk ON e.src = walk.node WHERE",
])
@pytest.mark.parametrize("start, bound", [(5, 1), (5, 3), (11, 4), (998, 5)])
def test_walk_steps_read_only_the_edges_of_rows_the_bound_admits(dbs, join, start, bound):
    ours, lite = dbs
    sql = ("WITH RECURSIVE walk(node, depth) AS (SELECT {start}, 0 UNION ALL SELECT e.dst, walk.depth + 1 FROM "
           "{join} walk.depth < {bound}) SELECT count(*), sum(node) FROM walk").format(start=start, join=join,
                                                                                      bound=bound)
    assert ours.query(sql).rows == lite.execute(sql).fetchall(), sql
    analyzed = [r[0] for r in ours.execute("EXPLAIN ANALYZE " + sql).rows]
    scanned = sum(int(n) for line in analyzed for n in re.findall(r" scanned=(\d+)", line))
    assert scanned <= edges_out_of_admitted_steps(start, bound), (sql, analyzed)

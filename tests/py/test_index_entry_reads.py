"""MIN and MAX after an equality prefix read one entry at the edge of the
prefix's range, and an index read bounded by the primary key reads only
the entries under the bound: the entries each statement reads (EXPLAIN
ANALYZE's scanned count) against the size of the range it would otherwise
read, the road EXPLAIN names, and the rows SQLite returns."""
import sqlite3

import pytest

import dadidazod as dz

K = "correct horse"
N = 2000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (id INTEGER PRIMARY KEY, g INTEGER, b INTEGER)",
          "CREATE INDEX w_gb ON w (g, b)"]


@pytest.fixture(scope="module")
def dbs():
    ours = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    for s in SCHEMA:
        ours.execute(s)
        lite.execute(s)
    rows = {
        "t": [(i, i % 10, f"c{i % 7}") for i in range(N)],
        "e": [(i % 5, i, f"k{i % 3}") for i in range(N)],
        # Half of each group's b are NULL: a minimum steps over them.
        "w": [(i, i % 4, None if i % 8 < 4 else i) for i in range(N)],
    }
    ours.execute("BEGIN")
    for table, values in rows.items():
        marks = ", ".join(f"${i + 1}" for i in range(len(values[0])))
        for row in values:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
            lite.execute(f"INSERT INTO {table} VALUES ({marks.replace('$', '?')})", row)
    ours.execute("COMMIT")
    yield ours, lite
    ours.close()
    lite.close()


def scanned(db, sql, params):
    plan = [r[0] for r in db.execute("EXPLAIN ANALYZE " + sql, params).rows]
    return int(plan[0].split(" scanned=")[1].split(" ")[0]), plan


# (statement, parameters, most entries read, what EXPLAIN names); each range
# holds hundreds of entries. NULLs lead an index's entries under a prefix
# (half of w's b are NULL): a minimum seeks past them.
CASES = [
    ("SELECT max(id) FROM t WHERE a = $1", [3], 1,
     "MIN/MAX FROM INDEX END (fused end-of-index read) over SEARCH TABLE t USING INDEX t_a (a = ?)"),
    ("SELECT min(id), max(id) FROM t WHERE a = $1", [3], 2, "USING INDEX t_a"),
    ("SELECT max(id) FROM t WHERE a = $1 AND id < $2", [3], 2, "USING INDEX t_a"),
    ("SELECT min(id) FROM t WHERE a = $1 AND id > $2", [3], 2, "USING INDEX t_a"),
    ("SELECT max(id) FROM t WHERE a = $1 AND c = 'c2'", [3], 8, "USING INDEX t_a"),
    ("SELECT max(dst), min(dst) FROM e WHERE src = $1", [2], 2,
     "MIN/MAX FROM KEY END (fused end-of-tree read) over SEARCH TABLE e USING PRIMARY KEY PREFIX (src = 2)"),
    ("SELECT min(b) FROM w WHERE g = $1", [1], 1, "USING INDEX w_gb"),
    ("SELECT max(b) FROM w WHERE g = $1", [1], 1, "USING INDEX w_gb"),
    ("SELECT max(b) FROM w WHERE g = $1 AND b < $2", [1], 2, "USING INDEX w_gb"),
    ("SELECT id FROM t WHERE a = $1 AND id < $2", [3], 12, "USING INDEX t_a"),
    ("SELECT id, a FROM t WHERE a = $1 AND id BETWEEN $2 AND $2 + 40", [3], 6, "USING INDEX t_a"),
    ("SELECT id, c FROM t WHERE a IN ($1, $1 + 1, $1 + 2) AND id < $2", [3], 33,
     "USING INDEX t_a LIST (a IN 3 keys, id < 100)"),
    # Aggregates other than count(*) under an index bound: the index range,
    # not the fused walk of the whole table.
    ("SELECT sum(id), avg(id) FROM t WHERE a = $1", [3], N // 10 + 1, "USING INDEX t_a"),
    ("SELECT count(c), min(c) FROM t WHERE a = $1 AND id < $2", [3], 11, "USING INDEX t_a"),
    # A BETWEEN bounds an index's column as its two comparisons do.
    ("SELECT id, c FROM t WHERE a BETWEEN $1 AND $1 + 1", [3], 2 * N // 10 + 1, "USING INDEX t_a (a >= ?, a <= ?)"),
    ("SELECT sum(id) FROM t WHERE a BETWEEN $1 AND 4 AND c = 'c2'", [3], 2 * N // 10 + 1, "USING INDEX t_a"),
    # Aggregates over entries that hold every column named, grouped or not:
    # the range's entries, folded without a table row.
    ("SELECT a, count(*) FROM t WHERE a = $1 GROUP BY a", [3], N // 10 + 1, "USING INDEX t_a (a = ?) of"),
    ("SELECT a, sum(id), max(id) FROM t WHERE a BETWEEN $1 AND $1 + 1 GROUP BY a", [3], 2 * N // 10 + 1,
     "USING INDEX t_a (a >= ?, a <= ?)"),
    ("SELECT g, count(*), count(b), max(id) FROM w WHERE g = $1 GROUP BY g", [1], N // 4 + 1, "USING INDEX w_gb"),
]


@pytest.mark.parametrize("sql, params, most, road", CASES)
def test_reads_stop_at_the_edge_of_their_range(dbs, sql, params, most, road):
    ours, lite = dbs
    params = params + [100] * (sql.count("$2") > 0)
    read, plan = scanned(ours, sql, params)
    assert read <= most, plan
    assert road in plan[0], plan
    lite_sql = sql.replace("$1", "?1").replace("$2", "?2")
    assert sorted(ours.query(sql, params).rows) == sorted(lite.execute(lite_sql, params).fetchall())


def test_an_index_only_read_under_a_key_bound_reads_its_leaves_and_no_row(hooks, tmp_path):
    """The compiled road's index-only read and the index count: the entries
    under `a = ?` run on with the row key, so `id < ?` ends the walk within
    the first leaf of a range that spans dozens, and no table row is read."""
    path = str(tmp_path / "covering.db")
    d = hooks.connect(path, key=K, create=True)
    d.execute("CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)")
    d.execute("CREATE INDEX t_a ON t (a)")
    d.execute("BEGIN")
    for i in range(20000):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 4, "c" * 40])
    d.execute("COMMIT")
    d.close()

    d = hooks.connect(path, key=K)
    # The first read loads the catalog and the index's upper levels.
    assert d.query("SELECT id FROM t WHERE a = $1 AND id < $2", [0, 8]).rows == [(0,), (4,)]
    # Names qualified by the table or its alias take the same road.
    spellings = ("SELECT id FROM t WHERE a = $1 AND id < $2", "SELECT t.id FROM t WHERE t.a = $1 AND t.id < $2",
                 "SELECT s.id FROM t AS s WHERE s.a = $1 AND id < $2")
    for a, sql in zip((1, 2, 3), spellings):
        before, counters = hooks.page_reads(), hooks.compiled_counters()
        assert d.query(sql, [a, 120]).rows == [(i,) for i in range(a, 120, 4)]
        after, moved = hooks.page_reads(), hooks.compiled_counters()
        assert after["frames_read"] - before["frames_read"] <= 2, a
        assert after["point_reads"] == before["point_reads"]
        assert moved["covering_scans"] == counters["covering_scans"] + 1, sql
        # The key bound is the walk's own: the entries are the rows, with
        # no WHERE left to test on rows built as wide as the table.
        assert moved["direct_covering_scans"] == counters["direct_covering_scans"] + 1, sql
        # Counted from the entries alone, under the same bound.
        before = hooks.page_reads()
        assert d.query("SELECT count(*) FROM t WHERE a = $1 AND id < $2", [a, 120]).rows == [(len(range(a, 120, 4)),)]
        after = hooks.page_reads()
        assert after["frames_read"] - before["frames_read"] <= 2, a
        assert after["point_reads"] == before["point_reads"]
    d.close()

"""A range on the key column after the leading equalities of a composite
primary key (none or more) reads only the stretch of the table's tree
inside it, on every road: the entries each statement reads (EXPLAIN
ANALYZE's scanned count) against the table's size, the road EXPLAIN names,
the rows SQLite returns with the compiled roads on and off, and conditions
that fail only on rows outside the range, which no road evaluates, in reads
and in UPDATE and DELETE alike."""
import sqlite3

import pytest

from compile_switches import connect_with

N = 5000

SCHEMA = ["CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (tag TEXT, n INTEGER, v INTEGER, PRIMARY KEY (tag, n))",
          "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER)"]

ROWS = {
    # 50 rows under each src, dst = 0, 20, ..., 980.
    "e": [(i // 50, i % 50 * 20, f"k{i % 3}") for i in range(N)],
    "w": [(f"t{i // 100:02d}", i, i % 9) for i in range(N)],
    "t": [(i, i % 7) for i in range(100)],
}


@pytest.fixture(scope="module", params=["", "all"])
def dbs(request, hooks):
    with pytest.MonkeyPatch.context() as monkeypatch:
        ours = connect_with(hooks, monkeypatch, request.param)
    lite = sqlite3.connect(":memory:")
    for s in SCHEMA:
        ours.execute(s)
        lite.execute(s)
    ours.execute("BEGIN")
    for table, values in ROWS.items():
        marks = ", ".join(f"${i + 1}" for i in range(len(values[0])))
        for row in values:
            ours.execute(f"INSERT INTO {table} VALUES ({marks})", list(row))
        lite.executemany(f"INSERT INTO {table} VALUES ({marks.replace('$', '?')})", values)
    ours.execute("COMMIT")
    yield ours, lite
    ours.close()
    lite.close()


def analyzed(db, sql, params):
    plan = [r[0] for r in db.execute("EXPLAIN ANALYZE " + sql, params).rows]
    # A read that meets no entry prints no count.
    if " scanned=" not in plan[0]:
        return 0, plan
    return int(plan[0].split(" scanned=")[1].split(" ")[0]), plan


def lite_sql(sql):
    for i in range(9, 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    return sql


PREFIX = "USING PRIMARY KEY PREFIX"

# (statement, parameters, most entries read, what EXPLAIN names). A range of
# whole sources holds 50 entries per source; a walk may read one entry past
# its end.
CASES = [
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2", [5, 9], 251, f"SEARCH TABLE e {PREFIX} (src >= 5, src <= 9)"),
    ("SELECT * FROM e WHERE src > $1", [95], 200, f"{PREFIX} (src > 95)"),
    ("SELECT * FROM e WHERE src >= $1 AND src <= $2", [5, 9], 251, f"{PREFIX} (src >= 5, src <= 9)"),
    ("SELECT * FROM e WHERE src < $1", [3], 151, f"{PREFIX} (src < 3)"),
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2", [9, 5], 1, f"{PREFIX} (src >= 9, src <= 5)"),
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2", [5.5, 7], 101, f"{PREFIX} (src >= 6, src <= 7)"),
    ("SELECT * FROM e WHERE src > $1 AND src < $2", [5.5, 7.5], 101, f"{PREFIX} (src >= 6, src < 8)"),
    ("SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", [5, 9], 251, "STREAM AGGREGATE"),
    ("SELECT count(*), sum(dst), max(kind) FROM e WHERE src >= $1 AND src < $2", [5, 9], 201, PREFIX),
    ("SELECT src, count(*) FROM e WHERE src >= $1 AND src <= $2 GROUP BY src", [5, 9], 251, PREFIX),
    ("SELECT min(src), max(src) FROM e WHERE src BETWEEN $1 AND $2", [5, 9], 2, "MIN/MAX FROM KEY END"),
    ("SELECT max(src) FROM e WHERE src BETWEEN $1 AND $2", [200, 300], 1, "MIN/MAX FROM KEY END"),
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2 ORDER BY src, dst LIMIT 3", [5, 7], 3, PREFIX),
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2 ORDER BY src DESC, dst DESC, kind DESC LIMIT 3", [5, 7], 3,
     PREFIX),
    ("SELECT * FROM e WHERE src = $1 AND dst BETWEEN $2 AND $3", [5, 100, 200], 7,
     f"{PREFIX} (src = 5, dst >= 100, dst <= 200)"),
    ("SELECT * FROM e WHERE src = $1 AND dst > $2", [5, 900], 4, f"{PREFIX} (src = 5, dst > 900)"),
    ("SELECT count(*) FROM e WHERE src = $1 AND dst < $2", [5, 100], 6, PREFIX),
    ("SELECT max(dst) FROM e WHERE src = $1 AND dst < $2", [5, 500], 1, "MIN/MAX FROM KEY END"),
    ("SELECT * FROM e WHERE src = $1 AND dst = $2 AND kind >= $3", [5, 100, "k0"], 2,
     f"{PREFIX} (src = 5, dst = 100, kind >= 'k0')"),
    # A range after a list on the columns before it bounds each listed
    # value's entries; so does one in a subquery keyed by the outer rows,
    # whose outer values become such a list.
    ("SELECT * FROM e WHERE src IN ($1, $2) AND dst < $3", [5, 9, 100], 12,
     f"{PREFIX} LIST (src IN 2 keys, dst < 100)"),
    ("SELECT * FROM e WHERE src IN ($1, $2) AND dst >= $3 ORDER BY src DESC, dst DESC, kind DESC LIMIT 3",
     [5, 9, 900], 4, f"{PREFIX} LIST (src IN 2 keys, dst >= 900)"),
    ("SELECT * FROM e WHERE src = $1 AND dst IN ($2, $3) AND kind > $4", [5, 100, 200, "k"], 3,
     f"{PREFIX} LIST (dst IN 2 keys, kind > 'k')"),
    ("SELECT id, (SELECT count(*) FROM e WHERE e.src = t.id AND e.dst < $1) FROM t WHERE id BETWEEN 5 AND 9", [100],
     40, "PROBING PRIMARY KEY"),
    ("SELECT id FROM t WHERE id BETWEEN 5 AND 9 AND EXISTS (SELECT 1 FROM e WHERE e.src = t.id AND e.dst > $1)",
     [900], 30, "PROBING PRIMARY KEY"),
    ("SELECT * FROM w WHERE tag >= $1 AND tag < $2", ["t03", "t05"], 201, f"{PREFIX} (tag >= 't03', tag < 't05')"),
    ("SELECT n FROM w WHERE tag = $1 AND n BETWEEN $2 AND $3", ["t07", 710, 719], 11, PREFIX),
    ("SELECT v, count(*) FROM w WHERE tag > $1 GROUP BY v", ["t47"], 201, PREFIX),
]


@pytest.mark.parametrize("sql, params, most, road", CASES)
def test_a_key_range_reads_only_its_stretch(dbs, sql, params, most, road):
    ours, lite = dbs
    read, plan = analyzed(ours, sql, params)
    assert read <= most, plan
    assert road in "\n".join(plan), plan
    want = lite.execute(lite_sql(sql), params).fetchall()
    # The second run may be answered by the compiled caches.
    for _ in range(2):
        got = ours.query(sql, params).rows
        assert (got if "ORDER BY" in sql else sorted(got)) == (want if "ORDER BY" in sql else sorted(want)), sql


@pytest.mark.parametrize("sql, params", [
    ("SELECT * FROM e WHERE src BETWEEN $1 AND $2", ["5", 9]),
    ("SELECT * FROM e WHERE src > $1", [None]),
    ("SELECT * FROM e WHERE src = $1 AND dst < $2", [5, "x"]),
])
def test_a_bound_that_does_not_convert_gives_the_range_up(dbs, sql, params):
    ours, _ = dbs
    read, plan = analyzed(ours, sql, params)
    assert "src >" not in plan[0] and "src <" not in plan[0] and "dst <" not in plan[0], plan
    assert read >= 50, plan


def test_the_compiled_path_cache_rebuilds_the_range_for_each_run(dbs):
    """The same statement with new bounds every run: each run reads its own
    stretch and gets its own rows."""
    ours, lite = dbs
    sql = "SELECT src, dst, kind FROM e WHERE src >= $1 AND src < $2"
    for low in range(0, 100, 7):
        params = [low, low + 3]
        assert ours.query(sql, params).rows == lite.execute(lite_sql(sql), params).fetchall(), params
        read, _ = analyzed(ours, sql, params)
        assert read <= 151


# Conditions written before the range that fail on the rows outside it.
FAILING_OUTSIDE = [
    "SELECT src, dst FROM e WHERE 100 / (src - 3) > 0 AND src BETWEEN $1 AND $2",
    "SELECT count(*) FROM e WHERE 100 / (src - 3) > 0 AND src > $1",
    "SELECT src, count(*) FROM e WHERE 100 / (src - 3) > 0 AND src > $1 AND src < $2 GROUP BY src",
    "SELECT src, dst FROM e WHERE 100 / (src - 3) > 0 AND src > $1 ORDER BY src, dst LIMIT 4",
    "SELECT max(dst) FROM e WHERE 100 / (dst - 100) > 0 AND src = $1 AND dst > $2",
]


@pytest.mark.parametrize("sql", FAILING_OUTSIDE)
def test_a_condition_that_fails_outside_the_range_is_never_evaluated(dbs, sql):
    ours, lite = dbs
    params = [10, 20][:sql.count("$")] if "dst >" not in sql else [7, 500]
    want = lite.execute(lite_sql(sql), params).fetchall()
    for _ in range(2):
        assert sorted(ours.query(sql, params).rows) == sorted(want), sql


def test_update_and_delete_read_only_the_rows_inside_the_range(dbs):
    """The targets of a write come from the stretch: a condition that fails
    on rows outside it changes nothing there and raises nothing."""
    ours, lite = dbs
    writes = [
        ("UPDATE w SET v = v + 1 WHERE 10 / (n - 5) <> 0 AND tag >= $1 AND tag < $2", ["t10", "t12"]),
        ("UPDATE e SET kind = kind WHERE 100 / (src - 3) > 0 AND src = $1 AND dst > $2", [40, 500]),
        ("DELETE FROM e WHERE 100 / (src - 3) > 0 AND src BETWEEN $1 AND $2", [90, 91]),
    ]
    ours.execute("BEGIN")
    try:
        for sql, params in writes:
            changed = ours.execute(sql, params)
            assert changed == lite.execute(lite_sql(sql), params).rowcount, sql
        for table in ("e", "w"):
            sql = f"SELECT * FROM {table}"
            assert sorted(ours.query(sql).rows) == sorted(lite.execute(sql).fetchall())
    finally:
        ours.execute("ROLLBACK")
        lite.rollback()

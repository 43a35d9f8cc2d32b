"""ORDER BY the leading columns of an index with a LIMIT and no WHERE walks
the index and stops at LIMIT + OFFSET entries: the rows, in order, equal
those of the same statement sorted by an expression (`a + 0`), which reads
and sorts the whole table, with NULLs and ties on the ORDER BY values."""
import random
import sqlite3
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


# Orders the index walk cannot give keep the sort: NULLs placed against the
# key order, mixed directions, a column after the ORDER BY's in the index (its
# ties would come in that column's order, not the key's), a column no index
# leads, and a WHERE whose test can fail (a walk stopping at the LIMIT would
# not reach the rows where it fails).
@pytest.mark.parametrize("sql", ["SELECT * FROM t ORDER BY a DESC NULLS FIRST LIMIT 5",
                                 "SELECT * FROM t ORDER BY a NULLS LAST LIMIT 5",
                                 "SELECT * FROM t ORDER BY a, id DESC LIMIT 5",
                                 "SELECT * FROM t ORDER BY b LIMIT 5",
                                 "SELECT * FROM t WHERE 1 / (a - 7) > 0 ORDER BY a LIMIT 5",
                                 "SELECT * FROM t ORDER BY c LIMIT 5"])
def test_other_orders_keep_the_sort(d, sql):
    plan = [r[0] for r in d.execute("EXPLAIN " + sql).rows]
    assert "KEY ORDER" not in plan, plan


def test_a_walk_that_would_stop_before_a_failing_row_keeps_the_whole_read(d):
    with pytest.raises(dz.DataError, match="division by zero"):
        d.query("SELECT * FROM t WHERE 1 / (a - 7) >= 0 ORDER BY a LIMIT 1")


# The differential: random ORDER BY / WHERE / LIMIT / OFFSET over a table
# with NULLs and runs of equal values of `a` (index t_a) and one whose
# unique index holds many NULLs, inside and outside a write transaction,
# against SQLite with every tie broken by the primary key ascending (the
# order a sort keeps ties in). Where the order is one the walk gives, EXPLAIN
# names the walk and the entries read stay near the rows the cut needs.
WN = 5000
WHERES = [  # (condition, whether the walk tests it on each row)
    (None, True), ("c LIKE 'c1%'", True), ("c > 'c5'", True), ("c NOT LIKE '%3'", True), ("c LIKE '%77'", True),
    ("c LIKE '%3' AND a >= {v}", True),
    ("a > {v}", True), ("a BETWEEN {v} AND {v} + 9", True), ("a <= {v} AND c < 'c4'", True),
    ("a IS NOT NULL", True), ("a IS NULL", True), ("a = {v}", True),
    ("length(c) > 3", False),
]


def walk_rows(name, count, unique):
    """`count` seeded rows (id, a, c) with NULLs in a; a unique `a` holds
    distinct values, else 20 values with long runs of ties."""
    rng = random.Random(f"{SEED} {name}")
    ids = rng.sample(range(5 * count), count)
    if unique:
        values = [None if rng.random() < 0.3 else v for v in rng.sample(range(10 * count), count)]
    else:
        values = [None if rng.random() < 0.1 else rng.randrange(20) for _ in ids]
    return [(i, v, f"c{i}") for i, v in zip(ids, values)]


def walk_table(db, lite, name, unique):
    index = f"CREATE {'UNIQUE ' if unique else ''}INDEX {name}_a ON {name} (a)"
    for ddl in (f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)", index):
        db.execute(ddl)
        lite.execute(ddl)
    rows = walk_rows(name, WN, unique)
    db.execute("BEGIN")
    for r in rows:
        db.execute(f"INSERT INTO {name} VALUES ($1, $2, $3)", list(r))
    db.execute("COMMIT")
    lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", rows)


@pytest.fixture(scope="module")
def walks():
    db = dz.connect(None, key=K, options=FAST)
    lite = sqlite3.connect(":memory:", isolation_level=None)
    walk_table(db, lite, "w", False)
    walk_table(db, lite, "wu", True)
    ddl = "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))"
    db.execute(ddl)
    lite.execute(ddl)
    rng = random.Random(f"{SEED} e")
    edges = sorted({(rng.randrange(50), rng.randrange(30), rng.choice("abcd")) for _ in range(WN)},
                   key=lambda _: rng.random())
    db.execute("BEGIN")
    for edge in edges:
        db.execute("INSERT INTO e VALUES ($1, $2, $3)", list(edge))
    db.execute("COMMIT")
    lite.executemany("INSERT INTO e VALUES (?, ?, ?)", edges)
    yield db, lite
    db.close()
    lite.close()


def order_shape(rng):
    """(ORDER BY of ours, of the oracle, whether the index or key order gives it)."""
    direction = rng.choice(["", " DESC"])
    if rng.random() < 0.2:
        return f"id{direction}", f"id{direction}", None
    nulls = rng.choice(["", "", "", " NULLS FIRST", " NULLS LAST"])
    natural = nulls == "" or (nulls == " NULLS FIRST") == (direction == "")
    tail = rng.choice(["", "", f", id{direction}", ", id" if direction else ", id DESC"])
    # Ascending after descending: each run of equal `a` read forward.
    gives = natural and not (direction == "" and tail == ", id DESC")
    return f"a{direction}{nulls}{tail}", f"a{direction}{nulls}{tail or ', id'}", gives


def entries_read(plan):
    found = re.search(r" scanned=(\d+) ", plan[0])
    return int(found.group(1)) if found else 0


@pytest.mark.parametrize("in_write", [False, True])
def test_ordered_walks_equal_sqlite_and_stop_near_the_cut(walks, in_write):
    db, lite = walks
    rng = random.Random(f"{SEED} walks {in_write}")
    # Inside the write, the entries it deleted or moved are still walked
    # over (as tombstones).
    moved = lite.total_changes
    if in_write:
        db.execute("BEGIN")
        lite.execute("BEGIN")
        for sql in ["UPDATE w SET a = a + 1 WHERE id % 7 = 2", "DELETE FROM w WHERE id % 11 = 4",
                    "UPDATE wu SET a = NULL WHERE id % 5 = 1", "INSERT INTO w VALUES (-1, 50, 'late')"]:
            db.execute(sql)
            lite.execute(sql)
    moved = lite.total_changes - moved
    try:
        for _ in range(150):
            table = rng.choice(["w", "w", "wu"])
            where, tested = rng.choice(WHERES)
            value = rng.randrange(-2, 23) if table == "w" else rng.randrange(10 * WN)
            ours_order, lite_order, gives = order_shape(rng)
            limit, offset = rng.randrange(0, 25), rng.choice([0, 0, rng.randrange(30)])
            clause = f" WHERE {where.format(v=value)}" if where else ""
            tail = " LIMIT $1 OFFSET $2"
            ours = f"SELECT id, a, c FROM {table}{clause} ORDER BY {ours_order}{tail}"
            oracle = f"SELECT id, a, c FROM {table}{clause} ORDER BY {lite_order}{tail.replace('$', '?')}"
            want = lite.execute(oracle, [limit, offset]).fetchall()
            assert [tuple(r) for r in db.query(ours, [limit, offset]).rows] == want, ours
            plan = [r[0] for r in db.execute("EXPLAIN ANALYZE " + ours, [limit, offset]).rows]
            if gives is None:
                # The key order: read backward or forward where no bound on
                # `a` picks the index (or the index fixes `a`).
                gives = where is None or " a " not in f" {where} " or where == "a = {v}"
            if not (gives and tested):
                continue
            assert any("KEY ORDER" in line or "key-order" in line for line in plan), (ours, plan)
            # The entries the walk needs: those up to the last of the
            # LIMIT + OFFSET rows in the ORDER BY's order, the entry where
            # each batch (32 or more) stopped read again by the next, a
            # batch read from the end of a long run of ties, one batch of
            # rows the WHERE may reject and a leaf past the cut.
            whole = lite.execute(f"SELECT id FROM {table} ORDER BY {lite_order}").fetchall()
            at = {row[0]: k for k, row in enumerate(whole)}
            last = lite.execute(f"SELECT id FROM {table}{clause} ORDER BY {lite_order} LIMIT 1 OFFSET ?",
                                [limit + offset - 1]).fetchall() if limit + offset else None
            reach = 0 if limit + offset == 0 else at[last[0][0]] + 1 if last else len(whole)
            assert entries_read(plan) <= reach + reach // 32 + 2 * 256 + 64 + moved, (ours, plan, reach)
    finally:
        if in_write:
            db.execute("ROLLBACK")
            lite.execute("ROLLBACK")


# The rows an OFFSET drops ahead of an ordered index walk are counted off
# its entries, not read from the table: against SQLite (runs of ties, NULLs,
# an OFFSET inside the range or past its end, forward and backward, with no
# WHERE, one the index applies whole and ranges whose rows are tested), on
# the compiled roads and the general executor, inside a write transaction
# and outside it, the rows match, and outside it the table is read by key
# only for the rows kept where no row is tested. A table whose rows compute
# columns on decoding (VIRTUAL, and a DEFAULT for a column added after them)
# answers alike.
PASSED_WHERES = [(None, True), ("a = {v}", True), ("a > {v}", False), ("a BETWEEN {v} AND {v} + 9", False)]
PASSED_TABLES = [  # (name, its columns, rows, whether its `a` is unique)
    ("p", "id INTEGER PRIMARY KEY, a INTEGER, c TEXT", 3000, False),
    ("pu", "id INTEGER PRIMARY KEY, a INTEGER, c TEXT", 3000, True),
    ("pg", "id INTEGER PRIMARY KEY, a INTEGER, c TEXT, v INTEGER GENERATED ALWAYS AS (a * 2) VIRTUAL", 500, False),
]


@pytest.fixture(scope="module")
def passing(hooks):
    from compile_switches import connect_with
    ours = []
    for switches in ("", "all"):
        with pytest.MonkeyPatch.context() as monkeypatch:
            ours.append(connect_with(hooks, monkeypatch, switches))
    lite = sqlite3.connect(":memory:", isolation_level=None)
    for name, columns, count, unique in PASSED_TABLES:
        rows = walk_rows(name, count, unique)
        ddl = [f"CREATE TABLE {name} ({columns})", f"CREATE {'UNIQUE ' if unique else ''}INDEX {name}_a ON {name} (a)"]
        for d in ours + [lite]:
            for sql in ddl:
                d.execute(sql)
            d.execute("BEGIN")
            for r in rows:
                d.execute(f"INSERT INTO {name} (id, a, c) VALUES ($1, $2, $3)".replace("$", "?" if d is lite else "$"),
                          list(r))
            d.execute("COMMIT")
    for d in ours + [lite]:
        d.execute("ALTER TABLE pg ADD COLUMN d INTEGER DEFAULT 7")
    yield ours, lite
    for d in ours:
        d.close()
    lite.close()


@pytest.mark.parametrize("in_write", [False, True])
def test_offset_rows_ahead_of_an_ordered_walk_are_not_read(hooks, passing, in_write):
    ours, lite = passing
    rng = random.Random(f"{SEED} passed {in_write}")
    writes = ["UPDATE p SET a = NULL WHERE id % 13 = 3", "DELETE FROM pu WHERE id % 9 = 2"]
    sizes = {name: count for name, _, count, _ in PASSED_TABLES}
    for d in ours + [lite]:
        if in_write:
            d.execute("BEGIN")
            for sql in writes:
                d.execute(sql)
    try:
        for _ in range(100):
            table = rng.choice(["p", "p", "pu", "pg"])
            where, untested = rng.choice(PASSED_WHERES)
            value = rng.randrange(10 * sizes[table]) if table == "pu" else rng.randrange(-2, 23)
            direction = rng.choice(["", " DESC"])
            tail = rng.choice(["", f", id{direction}"])
            limit = rng.randrange(0, 12)
            offset = rng.choice([0, rng.randrange(60), sizes[table] - rng.randrange(5), sizes[table] + rng.randrange(50)])
            clause = f" WHERE {where.format(v=value)}" if where else ""
            ours_sql = f"SELECT * FROM {table}{clause} ORDER BY a{direction}{tail} LIMIT $1 OFFSET $2"
            oracle = f"SELECT * FROM {table}{clause} ORDER BY a{direction}{tail or ', id'} LIMIT ? OFFSET ?"
            want = lite.execute(oracle, [limit, offset]).fetchall()
            for d in ours:
                before = hooks.page_reads()["point_reads"]
                got = [tuple(r) for r in d.query(ours_sql, [limit, offset]).rows]
                reads = hooks.page_reads()["point_reads"] - before
                assert got == want, (ours_sql, limit, offset)
                if not in_write and untested and table != "pg":
                    assert reads <= limit, (ours_sql, limit, offset, reads)
    finally:
        if in_write:
            for d in ours + [lite]:
                d.execute("ROLLBACK")


# (statement, parameters, EXPLAIN's lines, most entries read): the walk
# EXPLAIN names is the one EXPLAIN ANALYZE ran, outside and inside a write
# transaction, and it stops near the LIMIT (w holds 5000 rows, runs of about
# 225 rows of equal `a`).
W = f"SEARCH TABLE w USING INDEX w_a of {WN} rows"
EXPLAINED = [
    ("SELECT * FROM w ORDER BY a DESC LIMIT 3", [], [W, "REVERSE KEY ORDER", "LIMIT 3"], 12),
    ("SELECT * FROM w ORDER BY a DESC, id DESC LIMIT 3", [], [W, "REVERSE KEY ORDER", "LIMIT 3"], 4),
    ("SELECT * FROM w ORDER BY a DESC, id LIMIT 3 OFFSET $1", [5], [W, "REVERSE KEY ORDER", "OFFSET 5", "LIMIT 3"], 24),
    ("SELECT * FROM w ORDER BY a, id LIMIT 3", [], [W, "KEY ORDER", "LIMIT 3"], 4),
    ("SELECT * FROM w WHERE c LIKE $1 ORDER BY a LIMIT 3", ["c1%"], [W, "FILTER", "KEY ORDER", "LIMIT 3"], 64),
    ("SELECT * FROM w WHERE c > $1 ORDER BY a DESC LIMIT 3 OFFSET 2", ["c5"],
     [W, "FILTER", "REVERSE KEY ORDER", "OFFSET 2", "LIMIT 3"], 64),
    ("SELECT * FROM w WHERE a > $1 ORDER BY a DESC LIMIT 3", [10],
     [f"SEARCH TABLE w USING INDEX w_a (a > ?) of {WN} rows", "REVERSE KEY ORDER", "LIMIT 3"], 12),
    ("SELECT * FROM w WHERE c > $1 ORDER BY id DESC LIMIT 3", ["c1"],
     [f"TOPK SCAN (fused reverse key-order scan+filter+limit) over SCAN TABLE w rows={WN}", "LIMIT"], 12),
    ("SELECT * FROM wu ORDER BY a DESC LIMIT 3", [],
     [f"SEARCH TABLE wu USING INDEX wu_a of {WN} rows", "REVERSE KEY ORDER", "LIMIT 3"], 4),
]


@pytest.mark.parametrize("sql, params, lines, most", EXPLAINED)
def test_explain_names_the_ordered_walk_that_runs(walks, sql, params, lines, most):
    db, _ = walks
    for in_write in (False, True):
        if in_write:
            db.execute("BEGIN")
        try:
            assert [r[0] for r in db.execute("EXPLAIN " + sql, params).rows] == lines
            analyzed = [r[0] for r in db.execute("EXPLAIN ANALYZE " + sql, params).rows]
        finally:
            if in_write:
                db.execute("ROLLBACK")
        assert [re.sub(r" \(actual time=.*\)$", "", line) for line in analyzed] == lines
        assert entries_read(analyzed) <= most, analyzed


# A composite primary key read backward under a key prefix or range: rows
# that tie on the ORDER BY (equal `dst` under one `src`, equal `src` in a
# range) come in key order as a sort keeps them, and the walk stops at the
# end of the run the cut falls in.
E_SHAPES = [
    ("WHERE src = {v} ORDER BY dst DESC", "e_prefix"),
    ("WHERE src = {v} ORDER BY dst DESC, kind", "e_prefix"),
    ("WHERE src = {v} ORDER BY dst DESC, kind DESC", "e_prefix"),
    ("WHERE src > {v} ORDER BY src DESC", "e_range"),
    ("WHERE src BETWEEN {v} AND {v} + 5 ORDER BY src DESC, dst", "e_range"),
    ("WHERE src = {v} AND dst < 20 ORDER BY dst DESC", "e_prefix"),
    ("WHERE src = {v} AND kind > 'a' ORDER BY dst DESC", "e_prefix"),
]


def test_key_prefix_walks_backward_keep_the_order_of_ties(walks):
    db, lite = walks
    rng = random.Random(f"{SEED} e walks")
    for _ in range(80):
        shape, _kind = rng.choice(E_SHAPES)
        limit, offset, value = rng.randrange(0, 30), rng.choice([0, rng.randrange(20)]), rng.randrange(-2, 52)
        text = shape.format(v=value)
        ours = f"SELECT * FROM e {text} LIMIT $1 OFFSET $2"
        oracle = f"SELECT * FROM e {text}, src, dst, kind LIMIT ? OFFSET ?"
        want = lite.execute(oracle, [limit, offset]).fetchall()
        assert [tuple(r) for r in db.query(ours, [limit, offset]).rows] == want, ours
        plan = [r[0] for r in db.execute("EXPLAIN ANALYZE " + ours, [limit, offset]).rows]
        assert "REVERSE KEY ORDER" in plan, (ours, plan)
        # The rows up to the cut and the rest of the run it falls in (at
        # most 4 kinds of each (src, dst), 30 dst of each src) and one entry
        # past them.
        run = 4 if "src DESC" not in text else 30 * 4
        assert entries_read(plan) <= limit + offset + run + 1 + (20 if "kind >" in text else 0), (ours, plan)

"""An OR whose every arm bounds the key or an index reads the union of the
arms' stretches and lists: a seeded run of random ORs of ranges,
equalities and IN lists (NULLs, empty and overlapping arms, arms that AND
bounds and row conditions, expression bounds, ORDER BY ... DESC, LIMIT)
over an integer key, an index and a composite key returns what SQLite does
on the compiled and the general road, in key order where no ORDER BY fixes
one, and reads no more entries than its arms reach; EXPLAIN names the
union; joins, counts, views, derived tables and CTEs take it; and a
condition that fails on a row an arm reaches fails as the scan fails."""
import random
import re

import pytest

import dadidazod as dz
from compile_switches import K, both_roads_and_sqlite, opened_with
from planned_tables import scanned
from sqlite_oracle import SqliteOracle, create_and_fill

N = 600

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE e (src INTEGER NOT NULL, dst INTEGER NOT NULL, kind TEXT NOT NULL, "
          "PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, w INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]


def tables(n, seed):
    rng = random.Random(seed)
    t = [(i, None if rng.random() < 0.1 else rng.randrange(n // 4), f"c{i % 50}") for i in range(1, n + 1)]
    e = [(i // 3, rng.randrange(20), f"k{i % 3}") for i in range(n)]
    u = [(i, rng.randrange(n + 10), i % 7) for i in range(n)]
    return {"t": t, "e": sorted(set(e)), "u": u}


@pytest.fixture(scope="module")
def dbs(hooks):
    ours, lite = both_roads_and_sqlite(hooks, SCHEMA, tables(N, 100))
    yield ours, lite
    for d in ours:
        d.close()
    lite.close()


class Arm:
    """One disjunct: its text (parameters as `§n`), the condition that
    bounds what its road reads (None: it bounds nothing), and how many
    probes its road makes (each may step onto one entry past its stretch)."""

    def __init__(self, text, bound, probes=1):
        self.text, self.bound, self.probes = text, bound, probes


def value_list(rng, low, high):
    vals = [rng.randrange(low, high) for _ in range(rng.randrange(1, 5))]
    if rng.random() < 0.3:
        vals.append(None)
    return vals


def list_text(vals):
    return "(" + ", ".join("NULL" if v is None else str(v) for v in vals) + ")"


def key_arm(rng, params):
    """An arm on t's integer key."""
    lo = rng.randrange(-5, N + 5)
    hi = lo + rng.randrange(-3, 12)  # below lo: an empty range
    op = rng.choice(["<", "<=", ">", ">="])
    edge = rng.choice([lo % 8, N - lo % 8])
    kind = rng.randrange(7)
    if kind == 0:
        return Arm(f"id {op} {edge}", f"id {op} {edge}")
    if kind == 1:
        return Arm(f"id BETWEEN {lo} AND {hi}", f"id BETWEEN {lo} AND {hi}")
    if kind == 2:
        params.append(lo)
        n = len(params)
        return Arm(f"id >= §{n} AND id < §{n} + 9", f"id >= {lo} AND id < {lo + 9}")
    if kind == 3:
        return Arm(f"id = {lo}", f"id = {lo}", 0)
    if kind == 4:
        vals = value_list(rng, 0, N + 3)
        return Arm(f"id IN {list_text(vals)}", f"id IN {list_text(vals)}", 0)
    if kind == 5:
        # A key range beside a row condition: the range bounds the read.
        return Arm(f"(id BETWEEN {lo} AND {hi} AND c <> 'c7')", f"id BETWEEN {lo} AND {hi}")
    return Arm(f"(id > {lo} AND id <= {hi} AND a IS NOT NULL)", f"id > {lo} AND id <= {hi}")


def index_arm(rng, params):
    """An arm on t's index; a range without a lower bound walks its NULLs."""
    v = rng.randrange(-2, N // 4 + 2)
    kind = rng.randrange(7)
    if kind == 0:
        return Arm(f"a = {v}", f"a = {v}")
    if kind == 1:
        vals = value_list(rng, 0, N // 4)
        return Arm(f"a IN {list_text(vals)}", f"a IN {list_text(vals)}", len(vals))
    if kind == 2:
        op = rng.choice(["<", "<="])
        v = v % 6
        return Arm(f"a {op} {v}", f"a {op} {v} OR a IS NULL")
    if kind == 3:
        op = rng.choice([">", ">="])
        v = N // 4 - v % 6
        return Arm(f"a {op} {v}", f"a {op} {v}")
    if kind == 4:
        params.append(v)
        return Arm(f"a BETWEEN §{len(params)} AND §{len(params)} + 2", f"a BETWEEN {v} AND {v + 2}")
    if kind == 5:
        return Arm(f"(a = {v} AND c <> 'c3')", f"a = {v}")
    # The entries under a value come in key order: a key range bounds them.
    w = rng.randrange(N)
    return Arm(f"(a = {v} AND id {rng.choice(['<', '>='])} {w})", f"a = {v}")


def loose_arm(rng, params):
    """An arm no key or index bounds: the OR keeps the scan."""
    return Arm(rng.choice(["c = 'c5'", "a IS NULL", "a + 0 = 4", "(c = 'c9' OR id < 3)"]), None)


def edge_arm(rng, params):
    """An arm on e's composite key: a first-column range, a prefix and a
    range on the next column, a prefix list, a whole key."""
    s = rng.randrange(-2, N // 3 + 2)
    d = rng.randrange(20)
    kind = rng.randrange(6)
    if kind == 0:
        op = rng.choice(["<", ">="])
        s = s % 5 if op == "<" else N // 3 - s % 5
        return Arm(f"src {op} {s}", f"src {op} {s}")
    if kind == 1:
        high = s + rng.randrange(-1, 4)
        return Arm(f"src BETWEEN {s} AND {high}", f"src BETWEEN {s} AND {high}")
    if kind == 2:
        op = rng.choice(["<", ">", "<=", ">="])
        return Arm(f"(src = {s} AND dst {op} {d})", f"src = {s} AND dst {op} {d}")
    if kind == 3:
        return Arm(f"src IN {list_text([s, s + 5])}", f"src IN {list_text([s, s + 5])}", 2)
    if kind == 4:
        return Arm(f"(src = {s} AND dst = {d} AND kind = 'k{d % 3}')",
                   f"src = {s} AND dst = {d} AND kind = 'k{d % 3}'", 0)
    params.append(s)
    return Arm(f"(src = §{len(params)} AND dst BETWEEN {d} AND {d + 3})", f"src = {s} AND dst BETWEEN {d} AND {d + 3}")


def as_ours(text):
    return re.sub(r"§(\d+)", r"$\1", text)


def as_lite(text):
    return re.sub(r"§(\d+)", r"?\1", text)


def random_statement(rng):
    """(statement, parameters, arms, table, its key columns) over t or e."""
    params = []
    if rng.random() < 0.3:
        arms = [edge_arm(rng, params) for _ in range(rng.randrange(2, 5))]
        table, key, items = "e", "src, dst, kind", rng.choice(["*", "src, kind", "count(*)"])
    else:
        makers = [key_arm, key_arm, index_arm] + ([loose_arm] if rng.random() < 0.2 else [])
        arms = [rng.choice(makers)(rng, params) for _ in range(rng.randrange(2, 5))]
        table, key, items = "t", "id", rng.choice(["*", "id, a", "c, id", "count(*)"])
    where = " OR ".join(a.text for a in arms)
    if rng.random() < 0.25:
        where = f"({where}) AND c IS NOT NULL" if table == "t" else f"({where}) AND kind <> 'k9'"
    sql = f"SELECT {items} FROM {table} WHERE {where}"
    if items != "count(*)":
        order = rng.choice(["", "", f" ORDER BY {key}", " ORDER BY " + key.replace(",", " DESC,") + " DESC"])
        if rng.random() < 0.4:
            order += f" LIMIT {rng.randrange(1, 8)}"
        sql += order
    return sql, params, arms, table, key


def test_random_ors_of_key_bounds_match_sqlite_and_read_only_their_arms(dbs):
    ours, lite = dbs
    rng = random.Random(2026)
    unions = 0
    for _ in range(400):
        sql, params, arms, table, key = random_statement(rng)
        # Where no ORDER BY fixes the order, the rows come in key order.
        lite_sql = as_lite(sql)
        if "ORDER BY" not in sql and "count(*)" not in sql:
            lite_sql = lite_sql.replace(" LIMIT", f" ORDER BY {key} LIMIT") if "LIMIT" in sql else \
                lite_sql + f" ORDER BY {key}"
        want = lite.execute(lite_sql, params).fetchall()
        for d in ours:
            assert d.query(as_ours(sql), params).rows == want, (sql, params)
        analyzed = [r[0] for r in ours[1].execute("EXPLAIN ANALYZE " + as_ours(sql), params).rows]
        if any(a.bound is None for a in arms):
            assert f"SCAN TABLE {table} " in analyzed[0], (sql, analyzed)
            continue
        unions += 1
        assert f"SEARCH TABLE {table} USING UNION OF (" in analyzed[0], (sql, analyzed)
        reach = sum(lite.execute(f"SELECT count(*) FROM {table} WHERE {as_lite(a.bound)}").fetchone()[0]
                    for a in arms)
        assert scanned(analyzed) <= reach + sum(a.probes for a in arms) + 2, (sql, analyzed, reach)
    assert unions > 250


E = 5000


@pytest.fixture(scope="module")
def big(hooks):
    d = dz.connect(None, key=K)
    for s in SCHEMA:
        d.execute(s)
    d.execute("BEGIN")
    for i in range(1, E + 1):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 997, f"c{i}"])
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i // 10, i % 10, f"k{i % 3}"])
        d.execute("INSERT INTO u VALUES ($1, $2, $3)", [i, i, i % 7])
    d.execute("CREATE VIEW v AS SELECT id, a, c FROM t WHERE c <> 'zz'")
    d.execute("COMMIT")
    yield d
    d.close()


PK_ENDS = "UNION OF (PRIMARY KEY RANGE (id < 5), PRIMARY KEY RANGE (id > 4995))"

# (statement, parameters, EXPLAIN's first line, at most this many entries read)
SHAPES = [
    ("SELECT * FROM t WHERE id < 5 OR id > 4995", [], f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 12),
    ("SELECT * FROM t WHERE id < $1 + 4 OR id > $2", [1, 4995], f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 12),
    ("SELECT * FROM t WHERE id BETWEEN 10 AND 12 OR id = 3000 OR a = 7 OR a > 995",
     [], "SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id >= 10, id <= 12), PRIMARY KEY LIST (id IN 1 keys), "
     "INDEX t_a LIST (a IN 1 keys), INDEX t_a RANGE (a > 995)) of 5000 rows", 30),
    ("SELECT * FROM t WHERE (id > 100 AND id < 110 AND c <> 'x') OR (a = 7 AND c <> 'y')", [],
     "SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id > 100, id < 110), INDEX t_a (a = 7)) of 5000 rows", 20),
    ("SELECT * FROM e WHERE (src = 3 AND dst < 2) OR src > 498 OR (src = 7 AND dst = 1 AND kind = 'k2')", [],
     "SEARCH TABLE e USING UNION OF (PRIMARY KEY PREFIX (src = 3, dst < 2), PRIMARY KEY RANGE (src > 498), "
     "PRIMARY KEY (src = 7, dst = 1, kind = 'k2')) of 5000 rows", 20),
    ("SELECT count(*) FROM t WHERE id < 5 OR id > 4995", [], f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 12),
    ("SELECT id FROM t WHERE id < 5 OR id > 4995 ORDER BY id DESC LIMIT 3", [],
     f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 12),
    ("SELECT t.id, u.w FROM t JOIN u ON u.t_id = t.id WHERE t.id < 5 OR t.id > 4995", [],
     f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 40),
    ("SELECT t.id, u.w FROM t, u WHERE u.t_id = t.id AND (t.id < 5 OR t.id > 4995)", [],
     f"SEARCH TABLE t USING {PK_ENDS} of 5000 rows", 40),
    ("SELECT * FROM v WHERE id < 5 OR id > 4995", [], f"SEARCH TABLE t AS v USING {PK_ENDS} of 5000 rows", 12),
    ("SELECT * FROM (SELECT id, a FROM t) s WHERE id < 5 OR id > 4995", [],
     f"SEARCH TABLE t AS s USING {PK_ENDS} of 5000 rows", 12),
    ("WITH w AS (SELECT id, a FROM t) SELECT * FROM w WHERE id < 5 OR id > 4995", [],
     f"SEARCH TABLE t AS w USING {PK_ENDS} of 5000 rows", 12),
    # Keys read in order stop at the LIMIT, whichever way: a keyset page
    # reads its rows, not the table's rest.
    ("SELECT * FROM e WHERE src > $1 OR (src = $1 AND dst > $2) OR (src = $1 AND dst = $2 AND kind > $3) "
     "ORDER BY src, dst, kind LIMIT 5", [100, 3, "k0"],
     "SEARCH TABLE e USING UNION OF (PRIMARY KEY RANGE (src > 100), PRIMARY KEY PREFIX (src = 100, dst > 3), "
     "PRIMARY KEY PREFIX (src = 100, dst = 3, kind > 'k0')) of 5000 rows", 10),
    ("SELECT id FROM t WHERE id < 4000 OR id > 4990 ORDER BY id DESC LIMIT 12", [],
     "SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id < 4000), PRIMARY KEY RANGE (id > 4990)) of 5000 rows", 14),
    ("SELECT id FROM t WHERE id > 10 OR id BETWEEN 3 AND 5 LIMIT 4", [],
     "SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id > 10), PRIMARY KEY RANGE (id >= 3, id <= 5)) of 5000 rows",
     8),
    ("DELETE FROM t WHERE id < 0 OR id > 6000", [],
     "DELETE FROM SEARCH TABLE t USING UNION OF (PRIMARY KEY RANGE (id < 0), PRIMARY KEY RANGE (id > 6000)) "
     "of 5000 rows", 2),
]


@pytest.mark.parametrize("sql, params, line, most", SHAPES)
def test_each_shape_reads_only_its_arms(big, sql, params, line, most):
    analyzed = [r[0] for r in big.execute("EXPLAIN ANALYZE " + sql, params).rows]
    assert analyzed[0].startswith(line + " (actual"), analyzed
    assert scanned(analyzed) <= most, analyzed
    # Written so that no arm can be read by key, the same statement scans
    # and gives the same rows.
    if sql.startswith("SELECT"):
        key = "src" if " FROM e" in sql else "t.id" if " u" in sql else "id"
        if " AND (" in sql:
            scan = sql.replace(" AND (", f" AND ({key} IS NULL OR ", 1)
        else:
            scan = sql.replace(" WHERE ", f" WHERE {key} IS NULL OR ", 1)
        assert "UNION" not in big.execute("EXPLAIN " + scan, params).rows[0][0], scan
        assert big.query(sql, params).rows == big.query(scan, params).rows, sql


# An arm's row condition that fails on a row its key bound reaches fails as
# the scan fails on it; an OR with an arm that bounds nothing is the scan.
FAILING = [
    "(id < 5 AND CAST(c AS INTEGER) = 1) OR id > 4995",
    "(1 / (a - 1) = 1 AND id < 5) OR id > 4995",
    "id < 5 OR (a = 8 AND 10 / (id - 8) > 0)",
    "(src = 1 AND 1 / (dst - 5) = 0) OR src > 498",
]


@pytest.mark.parametrize("where", FAILING)
@pytest.mark.parametrize("switches", ["", "all"])
def test_a_failing_condition_has_the_scans_outcome(hooks, monkeypatch, big, where, switches):
    d = opened_with(monkeypatch, switches, lambda: hooks.connect(None, key=K))
    for s in SCHEMA:
        d.execute(s)
    for i in range(1, E + 1, 7):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 997, f"c{i}" if i % 2 else str(i)])
        d.execute("INSERT INTO e VALUES ($1, $2, $3)", [i // 10, i % 10, "k"])
    table = "e" if "src" in where else "t"
    sql = f"SELECT * FROM {table} WHERE {where}"
    scan = f"SELECT * FROM {table} WHERE ({'src' if table == 'e' else 'id'} IS NULL) OR {where}"
    assert "UNION OF" in d.execute("EXPLAIN " + sql).rows[0][0]

    def outcome(text):
        try:
            return d.query(text).rows
        except dz.DataError as error:
            return str(error)

    assert outcome(sql) == outcome(scan)
    d.close()


@pytest.mark.parametrize("switches", ["", "all"])
def test_the_union_reads_only_its_pages(hooks, monkeypatch, tmp_path, switches):
    path = str(tmp_path / "ends.db")
    d = hooks.connect(path, key=K, create=True)
    d.execute_script(";".join(SCHEMA[:2] + SCHEMA[3:]))
    d.execute("BEGIN")
    for i in range(20000):
        d.execute("INSERT INTO t VALUES ($1, $2, $3)", [i, i % 977, f"name-{i:07d}-" + "x" * 20])
        d.execute("INSERT INTO u VALUES ($1, $2, $3)", [i, 19999 - i, i % 7])
    d.execute("COMMIT")
    d.close()
    d = opened_with(monkeypatch, switches,
                    lambda: hooks.connect(path, key=K, options=hooks.DatabaseOptions(cache_size=64)))
    d.query("SELECT * FROM t WHERE id = 1")  # the catalog and the upper levels
    sql = "SELECT id FROM t WHERE id < $1 OR id BETWEEN $2 AND $2 + 4 OR id > $3"
    for low, mid, high in ((5, 9000, 19994), (3, 15000, 19990), (2, 4000, 19997)):
        before = hooks.page_reads()["frames_read"]
        ids = [r[0] for r in d.query(sql, [low, mid, high]).rows]
        assert ids == list(range(low)) + list(range(mid, mid + 5)) + list(range(high + 1, 20000))
        # A leaf or two per arm; a scan reads about 150.
        assert hooks.page_reads()["frames_read"] - before <= 9, (low, mid, high, switches)
    # Driving a join, the union's rows probe u by its index: a few leaves
    # of each tree, where joining the whole of t reads every leaf of all three.
    sql = ("SELECT t.id, u.w FROM t JOIN u ON u.t_id = t.id "
           "WHERE t.id BETWEEN $1 AND $1 + 4 OR t.id BETWEEN $2 AND $2 + 4")
    for low, high in ((7000, 12000), (3000, 17000)):
        before = hooks.page_reads()["frames_read"]
        ids = [r[0] for r in d.query(sql, [low, high]).rows]
        assert ids == list(range(low, low + 5)) + list(range(high, high + 5))
        assert hooks.page_reads()["frames_read"] - before <= 12, (low, high, switches)
    d.close()


OTHER_KEYS = ["CREATE TABLE n (x INTEGER, y TEXT)", "CREATE INDEX n_x ON n (x)", "CREATE INDEX n_y ON n (y)",
              "CREATE TABLE s (k TEXT PRIMARY KEY, v REAL)", "CREATE INDEX s_v ON s (v)",
              "CREATE TABLE p (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)", "CREATE INDEX p_ab ON p (a, b)"]


@pytest.mark.parametrize("sql", [
    "SELECT x, y FROM n WHERE x < 3 OR x > 47 OR y = 'bb'",
    "SELECT x, y FROM n WHERE x = 3 OR y = 'bb'",
    "SELECT x, y FROM n WHERE y < 'b' OR y >= 'd5' OR x BETWEEN 10 AND 11",
    "SELECT * FROM s WHERE k < 'k005' OR k > 'k295' OR v = 3.25",
    "SELECT * FROM s WHERE v < 0 OR v >= 12 OR k = 'k100'",
    "SELECT * FROM s WHERE v <= 0 OR v > 11.5 ORDER BY k DESC",
    "SELECT * FROM p WHERE (a = 3 AND b < 4) OR (a = 5 AND b BETWEEN 7 AND 8) OR id > 297",
    "SELECT * FROM p WHERE (a = 3 AND b = 4) OR id < 3 ORDER BY id DESC LIMIT 2",
])
def test_keys_of_other_kinds_read_their_union(sql):
    """A table without a primary key (index entries name hidden row keys),
    a TEXT key beside a REAL index, a two-column index."""
    d = dz.connect(None, key=K)
    lite = SqliteOracle()
    rng = random.Random(3)
    rows = {"n": [(rng.choice([None] + list(range(50))), rng.choice([None, "a", "b", "bb", "c", f"d{i % 9}"]))
                  for i in range(300)],
            "s": [(f"k{i:03d}", rng.choice([None, 1.5, 2.0, -0.0, 3.25, float(i % 13)])) for i in range(300)],
            "p": [(i, rng.randrange(10), rng.randrange(30)) for i in range(300)]}
    create_and_fill([d, lite], OTHER_KEYS, rows)
    assert "UNION OF" in d.execute("EXPLAIN " + sql).rows[0][0]
    ours = d.query(sql).rows
    want = lite.execute(sql)
    if "ORDER BY" not in sql:
        ours, want = sorted(ours, key=repr), sorted(want, key=repr)
    assert ours == want
    d.close()


def test_writes_under_random_ors_leave_what_sqlite_leaves(hooks):
    """UPDATE and DELETE find their rows through the same union."""
    ours, lite = both_roads_and_sqlite(hooks, SCHEMA, tables(N, 101))
    rng = random.Random(77)
    for step in range(60):
        params = []
        maker = rng.choice([key_arm, index_arm])
        arms = [maker(rng, params) for _ in range(rng.randrange(2, 4))]
        where = " OR ".join(a.text for a in arms)
        write = (f"UPDATE t SET c = c || 'u', a = a + 1 WHERE {where}" if step % 3 else f"DELETE FROM t WHERE {where}")
        lite.execute(as_lite(write), params)
        for d in ours:
            d.execute(as_ours(write), params)
    want = lite.execute("SELECT * FROM t ORDER BY id").fetchall()
    assert len(want) < N
    for d in ours:
        assert d.query("SELECT * FROM t ORDER BY id").rows == want
        d.close()
    lite.close()

"""Joins that read only what their keys name: the comma form with WHERE
equalities runs as the keyed join, a constant equated with a join key
reaches the other table's key, the FROM table is read through its key or
index under the WHERE conjuncts that name it alone, and the joined tables
by key. Each statement reads a few pages of a file opened cold, on the
compiled road and on the general one, with SQLite's rows; EXPLAIN names the
reads; and seeded random statements in both forms agree with SQLite and
between the roads, failing conditions included."""
import os
import random

import pytest

from compile_switches import opened_with
from sqlite_oracle import SqliteOracle, create_and_fill

K = "correct horse"
N = 3000

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
]

# (statement, its parameters, the frames it may read). A whole read of
# either table reads over 30.
BOUNDED = [
    ("SELECT t.id, t.c, e.dst FROM t JOIN e ON t.id = e.src WHERE e.src = $1", [700], 6),
    ("SELECT t.c, e.dst, e.kind FROM t, e WHERE t.id = e.src AND t.id = $1", [701], 6),
    ("SELECT t.id, e.kind FROM t, e WHERE e.src = $1 AND t.id = e.src", [702], 6),
    ("SELECT a.c, e.kind, b.c FROM t a, e, t b WHERE a.id = $1 AND e.src = a.id AND b.id = e.dst", [703], 8),
    # Read from e, whose key the constant bounds, then t by its key.
    ("SELECT t.c, e.kind FROM t JOIN e ON e.dst = t.id WHERE e.src = $1", [704], 6),
    ("SELECT t.c, e.kind FROM t, e WHERE t.id = e.dst AND e.src = $1", [705], 6),
    # Five rows hold a = 7: each a leaf of t and one of e at most.
    ("SELECT t.id, e.dst FROM t JOIN e ON e.src = t.id WHERE t.a = $1 AND t.id < $2", [7, 1200], 14),
]


def fill(conns, rng):
    rows = {
        "t": [(i, rng.randrange(300), f"row-{i:05d}-" + "c" * 60) for i in range(N)],
        # Every row of t has an edge.
        "e": sorted({(i, rng.randrange(N), f"kind-{rng.randrange(3)}-" + "k" * 30) for i in range(N)} |
                    {(rng.randrange(N), rng.randrange(N), f"kind-{rng.randrange(3)}-" + "k" * 30) for _ in range(N)}),
    }
    create_and_fill(conns, SCHEMA, rows)


def build_file(hooks, path):
    d = hooks.connect(path, key=K, create=True)
    d.execute("BEGIN")
    fill([d], random.Random(90))
    d.execute("COMMIT")
    d.close()


@pytest.mark.parametrize("switches", ["", "join"])
def test_each_statement_reads_a_few_pages_of_a_cold_file(hooks, monkeypatch, tmp_path, switches):
    path = str(tmp_path / "keyed.db")
    build_file(hooks, path)
    lite = SqliteOracle()
    fill([lite], random.Random(90))
    for sql, params, frames in BOUNDED:
        d = opened_with(monkeypatch, switches, lambda: hooks.connect(path, key=K))
        # The catalog and the trees' upper levels.
        d.query("SELECT c FROM t WHERE id = 1").rows
        d.query("SELECT kind FROM e WHERE src = 1 AND dst = 1 AND kind = 'x'").rows
        d.query("SELECT id FROM t WHERE a = 1000").rows
        before = hooks.page_reads()["frames_read"]
        got = d.query(sql, params).rows
        read = hooks.page_reads()["frames_read"] - before
        d.close()
        assert got and sorted(got) == sorted(lite.execute(sql, params)), sql
        assert read <= frames, (sql, read)
    # Far below a read of either table whole.
    for sql in ("SELECT max(c) FROM t", "SELECT max(kind) FROM e"):
        d = hooks.connect(path, key=K)
        before = hooks.page_reads()["frames_read"]
        d.query(sql).rows
        assert hooks.page_reads()["frames_read"] - before > 30, sql
        d.close()


@pytest.mark.parametrize("sql, lines", [
    ("SELECT t.c, e.dst FROM t, e WHERE t.id = e.src AND t.id = $1",
     ["SEARCH TABLE t USING PRIMARY KEY (id = 1)", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)"]),
    ("SELECT t.c, e.dst FROM t JOIN e ON t.id = e.src WHERE e.src = $1",
     ["SEARCH TABLE t USING PRIMARY KEY (id = 1)", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)"]),
    ("SELECT a.c, b.c FROM t a, e, t b WHERE a.id = $1 AND e.src = a.id AND b.id = e.dst",
     ["SEARCH TABLE t AS a USING PRIMARY KEY (id = 1)", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = a.id)",
      "SEARCH TABLE t AS b USING PRIMARY KEY (id = e.dst)"]),
    ("SELECT t.id, e.dst FROM t JOIN e ON e.src = t.id WHERE t.a = $1",
     ["SEARCH TABLE t USING INDEX t_a (a = ?)", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)"]),
    ("SELECT t.c, e.kind FROM t JOIN e ON e.dst = t.id WHERE e.src = $1",
     ["SEARCH TABLE e USING PRIMARY KEY PREFIX (src = 1)", "SEARCH TABLE t USING PRIMARY KEY (id = e.dst)"]),
    # The written order stands where the rows' order is part of the result;
    # the table joined second is still read under its own bound.
    ("SELECT t.c, e.kind FROM t JOIN e ON e.dst = t.id WHERE e.src = $1 ORDER BY t.c LIMIT 3",
     ["SCAN TABLE t", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = 1)", "NESTED LOOP", "SORT"]),
    # A condition that can fail does not keep the comma form's product: it
    # is tested on the rows the key equality joins.
    ("SELECT t.c FROM t, e WHERE t.id = e.src AND 10 / e.dst > 1",
     ["SCAN TABLE t", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)", "NESTED LOOP"]),
    # So does a LEFT join's ON: its keys stay as written, the FROM table's
    # filter is still read by key.
    ("SELECT t.c, e.dst FROM t LEFT JOIN e ON e.src = t.id WHERE t.id = $1",
     ["SEARCH TABLE t USING PRIMARY KEY (id = 1)", "SEARCH TABLE e USING PRIMARY KEY PREFIX (src = t.id)",
      "LEFT JOIN"]),
])
def test_explain_names_the_keyed_reads(hooks, sql, lines):
    d = hooks.connect(None, key=K)
    for s in SCHEMA:
        d.execute(s)
    plan = [r[0] for r in d.execute("EXPLAIN " + sql, [1] if "$1" in sql else []).rows]
    # A search line ends with the table's row count.
    assert len(plan) >= len(lines) and all(p.startswith(w) for p, w in zip(plan, lines)), plan
    d.close()


# Random statements over small tables with NULLs and repeated keys, in the
# comma form and the JOIN form.
RANDOM_SCHEMA = [
    "CREATE TABLE p (id INTEGER PRIMARY KEY, k INTEGER, g INTEGER, s TEXT)",
    "CREATE INDEX p_k ON p (k)",
    "CREATE TABLE q (src INTEGER NOT NULL, dst INTEGER NOT NULL, w INTEGER, PRIMARY KEY (src, dst))",
    "CREATE TABLE r (id INTEGER PRIMARY KEY, v INTEGER, r REAL)",
]


def random_fill(conns, rng):
    rows = {
        "p": [(i, rng.choice([None] + list(range(12))), rng.randrange(5), rng.choice(["x", "y", None]))
              for i in rng.sample(range(60), 40)],
        "q": sorted({(rng.randrange(-2, 50), rng.randrange(50)): rng.choice([None, 0, 1, 2, 3])
                     for _ in range(90)}.items()),
        "r": [(i, rng.choice([None, 0, 1, 2, 5]), rng.choice([None, 1.0, 2.5])) for i in rng.sample(range(50), 35)],
    }
    rows["q"] = [k + (w,) for k, w in rows["q"]]
    create_and_fill(conns, RANDOM_SCHEMA, rows)


TIES = {("p", "q"): ["p.id = q.src", "q.src = p.k", "p.k = q.dst"],
        ("p", "r"): ["r.id = p.k", "p.id = r.id", "p.g = r.v"],
        ("q", "r"): ["r.id = q.dst", "q.w = r.v", "q.src = r.id"]}
FILTERS = {"p": ["p.id = $1", "p.k = $1", "p.g < 3", "p.s IS NULL", "p.id BETWEEN $1 AND 40", "p.k IN (1, $1)"],
           "q": ["q.src = $1", "q.dst > $1", "q.w IS NOT NULL", "q.w = 2"],
           "r": ["r.id = $1", "r.v <> 1", "r.r > 1.5"]}
FAILING = {"p": "10 / (p.g - 2) > 1", "q": "q.src + 9223372036854775800 > 0", "r": "10 / (r.v - 1) > 1"}
COLUMNS = {"p": ["id", "k", "s"], "q": ["src", "dst", "w"], "r": ["id", "v"]}


def random_statement(rng):
    names = rng.sample(["p", "q", "r"], rng.choice([2, 2, 3]))
    conds = []
    for i in range(1, len(names)):
        pair = tuple(sorted((names[rng.randrange(i)], names[i])))
        if rng.random() < 0.9:
            conds.append(rng.choice(TIES[pair]))
    for n in names:
        if rng.random() < 0.6:
            conds.append(rng.choice(FILTERS[n]))
    failing = rng.random() < 0.2
    if failing:
        conds.insert(rng.randrange(len(conds) + 1), FAILING[rng.choice(names)])
    rng.shuffle(conds)
    cols = ", ".join(rng.sample([f"{n}.{c}" for n in names for c in COLUMNS[n]], 3))
    where = " WHERE " + " AND ".join(conds) if conds else ""
    if rng.random() < 0.5:
        return f"SELECT {cols} FROM {', '.join(names)}{where}", failing
    # The JOIN form: each table's ties become its ON, LEFT at random.
    sql = f"SELECT {cols} FROM {names[0]}"
    rest = list(conds)
    for i in range(1, len(names)):
        mine = [c for c in rest if names[i] + "." in c and all(
            (n + ".") not in c for n in names[i + 1:])]
        ties = [c for c in mine if " = " in c and sum((n + ".") in c for n in names) == 2]
        if not ties:
            sql += f" CROSS JOIN {names[i]}"
            continue
        kind = "LEFT JOIN" if rng.random() < 0.3 else "JOIN"
        sql += f" {kind} {names[i]} ON {' AND '.join(ties)}"
        rest = [c for c in rest if c not in ties]
    return sql + (" WHERE " + " AND ".join(rest) if rest else ""), failing


def outcome(db, sql, params):
    try:
        return ("rows", db.query(sql, params).rows)
    except Exception as exc:  # the error as the user sees it
        return ("error", str(exc))


def test_random_joins_agree_with_sqlite_and_between_roads(hooks, monkeypatch):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    rng = random.Random(seed)
    ours = hooks.connect(None, key=K)
    general = opened_with(monkeypatch, "join", lambda: hooks.connect(None, key=K))
    lite = SqliteOracle()
    random_fill([ours, general, lite], random.Random(seed))
    keyed = 0
    for _ in range(300):
        sql, failing = random_statement(rng)
        params = [rng.randrange(-2, 45)] if "$1" in sql else []
        got = outcome(ours, sql, params)
        theirs = outcome(general, sql, params)
        # The compiled road reads the FROM table by the key the WHERE fixes
        # even beside a condition that fails on rows of other keys.
        assert got == theirs or (failing and got[0] == "rows" and theirs[0] == "error"), (seed, sql, params)
        if not failing:
            assert got[0] == "rows", (seed, sql, params, got)
            assert sorted(got[1], key=repr) == sorted(lite.execute(sql, params), key=repr), (seed, sql, params)
            plan = [r[0] for r in ours.execute("EXPLAIN " + sql, params).rows]
            if "," in sql.split(" FROM ")[1].split(" WHERE ")[0] and " = " in sql and "CROSS JOIN" not in plan:
                keyed += 1
    # Most comma statements tie their tables by equalities.
    assert keyed > 30, (seed, keyed)
    ours.close()
    general.close()

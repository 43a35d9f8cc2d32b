"""Recursive walks over stored edge tables against SQLite: seeded random
graphs (cycles, self-loops, nodes without edges, dense and sparse), the
walk's recursive term written every way (comma lists in both orders, JOIN
... ON either way round, CROSS JOIN with the key in the WHERE, a third
table joined to the step), bounded by a depth or, under UNION, by the
graph's cycles alone. Every statement gives SQLite's rows (compared
sorted) on the compiled roads and on the general executor, twice each so
that the cached form answers too, and inside a read-write transaction,
with the start node as a parameter that changes on every call. A step condition that can fail gives one outcome
in every spelling and on every road."""
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

FAST = dz.DatabaseOptions(argon2_profile="iot")
SEED = 1104

SCHEMA = [
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE g (id INTEGER PRIMARY KEY, src INTEGER, dst INTEGER)",
    "CREATE INDEX g_src ON g (src)",
    "CREATE TABLE n (id INTEGER PRIMARY KEY, w INTEGER)",
]

# The recursive term's FROM and WHERE over the working rows `walk` and the
# edges `x` (e or g), each spelling of one join.
STEPS = [
    "FROM {x} AS x, walk WHERE x.src = walk.node AND {cond}",
    "FROM walk, {x} AS x WHERE x.src = walk.node AND {cond}",
    "FROM walk JOIN {x} AS x ON x.src = walk.node WHERE {cond}",
    "FROM {x} AS x JOIN walk ON walk.node = x.src WHERE {cond}",
    "FROM {x} AS x CROSS JOIN walk WHERE {cond} AND walk.node = x.src",
    "FROM walk INNER JOIN {x} AS x ON x.src = walk.node AND {cond}",
]
TAILS = [
    "SELECT count(*) FROM walk",
    "SELECT node, depth FROM walk",
    "SELECT depth, count(*), sum(node) FROM walk GROUP BY depth",
    "SELECT DISTINCT node FROM walk",
]


def graph(rng):
    nodes = rng.choice([5, 20, 60, 200])
    degree = rng.choice([0.3, 1, 2, 4])
    edges = set()
    for _ in range(int(nodes * degree)):
        src = rng.randrange(nodes)
        dst = src if rng.random() < 0.05 else rng.randrange(nodes + 3)  # a few lead nowhere
        edges.add((src, dst, rng.choice(["knows", "cites", "likes"])))
    e = sorted(edges)
    g = [(i, s, d) for i, (s, d) in enumerate(sorted({(s, d) for s, d, _ in edges}))]
    n = [(i, rng.randrange(10)) for i in range(nodes + 3) if rng.random() < 0.9]
    return nodes, {"e": e, "g": g, "n": n}


def walk_statement(rng):
    """A walk and whether its rows are the same whatever SQLite's text
    parameters are (they are all integers here)."""
    union = rng.choice(["UNION ALL", "UNION"])
    x = rng.choice(["e", "g"])
    bound = rng.random() < 0.8 or union == "UNION ALL"
    conds = [f"walk.depth < {rng.randrange(0, 7)}"] if bound else ["x.dst >= 0"]
    form = rng.choice(STEPS)
    if rng.random() < 0.3:
        extras = ["x.dst <> walk.node", "x.dst % 3 <> 1", "walk.node < 150",
                  "x.kind = 'knows'" if x == "e" else "x.id % 2 = 0"]
        if " WHERE " in form:
            # Subqueries in the WHERE (an ON refuses one that reads a joined row).
            extras += ["x.dst IN (SELECT m.id FROM n AS m WHERE m.w < 7)",
                       "EXISTS (SELECT 1 FROM n AS m WHERE m.id = x.dst AND m.w < 6)"]
        conds.append(rng.choice(extras))
    depth = "walk.depth + 1" if bound else "0"
    extra = ""
    if rng.random() < 0.25:
        # A third table joined to the step, by key or by a plain column.
        third = rng.choice([" JOIN n ON n.id = x.dst", ", n"])
        if " WHERE " not in form:
            form += " WHERE TRUE"
        form = form.replace(" WHERE ", f"{third} WHERE ", 1)
        extra = f" AND n.w < {rng.randrange(3, 11)}" + (" AND n.id = x.dst" if third == ", n" else "")
    step = form.format(x=x, cond=" AND ".join(conds)) + extra
    return (f"WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 {union} SELECT x.dst, {depth} {step}) "
            + rng.choice(TAILS))


@pytest.fixture(scope="module")
def graphs(tmp_path_factory):
    rng = random.Random(SEED)
    made = []
    for k in range(4):
        nodes, tables = graph(rng)
        lite = sqlite3.connect(":memory:")
        ours = []
        for switches in ("", "all"):
            with pytest.MonkeyPatch.context() as monkeypatch:
                path = str(tmp_path_factory.mktemp("walk") / f"g{k}.db")
                ours.append(opened_with(monkeypatch, switches,
                                        lambda: dz.connect(path, key=K, create=True, options=FAST)))
        for d in ours + [lite]:
            for sql in SCHEMA:
                d.execute(sql)
        for name, rows in tables.items():
            if not rows:
                continue
            lite.executemany(f"INSERT INTO {name} VALUES ({', '.join('?' * len(rows[0]))})", rows)
            for d in ours:
                d.execute("BEGIN")
                marks = ", ".join(f"${i + 1}" for i in range(len(rows[0])))
                for row in rows:
                    d.execute(f"INSERT INTO {name} VALUES ({marks})", list(row))
                d.execute("COMMIT")
        made.append((nodes, ours, lite))
    yield made
    for _, ours, lite in made:
        for d in ours:
            d.close()
        lite.close()


def test_walks_give_sqlite_rows(graphs):
    rng = random.Random(SEED)
    for step in range(240):
        nodes, ours, lite = rng.choice(graphs)
        sql = walk_statement(rng)
        for _ in range(3):
            start = rng.randrange(nodes + 2)
            want = sorted(lite.execute(sql.replace("$1", "?1"), [start]).fetchall())
            for d in ours:
                got = sorted(tuple(r) for r in d.query(sql, [start]).rows)
                assert got == want, (SEED, step, sql, start)
            # Inside a read-write transaction the walk reads the same rows.
            d = rng.choice(ours)
            d.execute("BEGIN")
            got = sorted(tuple(r) for r in d.execute(sql, [start]).rows)
            d.execute("ROLLBACK")
            assert got == want, (SEED, step, sql, start, "BEGIN")


def outcome(d, sql, params):
    try:
        return ("rows", sorted(tuple(r) for r in d.query(sql, params).rows))
    except Exception as e:  # the class and text are the outcome
        return ("error", type(e).__name__, str(e))


def test_a_step_condition_that_can_fail_meets_one_outcome(graphs):
    """`100 / (x.dst - k)` fails on an edge into node k: every spelling and
    road either meets it on the same edges or on none, and where it is not
    met the rows are SQLite's."""
    rng = random.Random(SEED + 1)
    for step in range(40):
        nodes, ours, lite = rng.choice(graphs)
        k = rng.randrange(nodes)
        cond = f"walk.depth < {rng.randrange(1, 5)} AND 100 / (x.dst - {k}) <> 0"
        x = rng.choice(["e", "g"])
        start = rng.randrange(nodes)
        outcomes = set()
        for form in STEPS:
            sql = ("WITH RECURSIVE walk(node, depth) AS (SELECT $1, 0 UNION ALL SELECT x.dst, walk.depth + 1 "
                   f"{form.format(x=x, cond=cond)}) SELECT node, depth FROM walk")
            for d in ours:
                outcomes.add(repr(outcome(d, sql, [start])))
        assert len(outcomes) == 1, (SEED, step, outcomes)
        told = eval(outcomes.pop())  # noqa: S307 - our own repr of rows or an error
        if told[0] == "rows":
            # SQLite's division by zero gives NULL, which `<> 0` drops as ours
            # would have failed: the rows agree only where nothing failed.
            want = sorted(lite.execute(sql.replace("$1", "?1"), [start]).fetchall())
            assert told[1] == want, (SEED, step, sql)
        else:
            assert told[2] == "division by zero", told


def test_reachability_under_union_ends_on_cycles(graphs):
    """Without a depth bound UNION ends where no new node is reached."""
    rng = random.Random(SEED + 2)
    for step in range(30):
        nodes, ours, lite = rng.choice(graphs)
        form = rng.choice(["FROM e, r WHERE e.src = r.node", "FROM r JOIN g ON g.src = r.node",
                           "FROM g JOIN r ON r.node = g.src"])
        col = "e.dst" if form.startswith("FROM e") else "g.dst"
        sql = f"WITH RECURSIVE r(node) AS (SELECT $1 UNION SELECT {col} {form}) SELECT node FROM r"
        start = rng.randrange(nodes)
        want = sorted(lite.execute(sql.replace("$1", "?1"), [start]).fetchall())
        for d in ours:
            for _ in range(2):
                assert sorted(tuple(r) for r in d.query(sql, [start]).rows) == want, (SEED, step, sql)

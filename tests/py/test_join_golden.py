"""Joins pinned on seeded statements over small tables: the comma form and
JOIN ... ON, INNER, LEFT and CROSS, an INTEGER primary key, a composite
primary key, a secondary index, NULLs in join and filter columns, filters on
one table (keys named by parameters, literals and expressions of them,
BETWEEN, IN lists, ranges), equalities chained across tables, three-table
chains, aggregates over joins, ORDER BY ... LIMIT, and expressions that fail
(division by zero, integer overflow, a bad cast) on rows that are reached
and on rows another conjunct removes first, or once per statement.

Every statement's outcome (columns, rows with each value's repr, or the
error's class and text) must stay as recorded in golden/join_golden.json;
rows come in their order under ORDER BY and sorted otherwise. Where ours
returns rows, SQLite on the same data must return the same rows. The
compiled roads must tell the same story as the general executor, but where
one fails on a row the other never evaluates the failing expression on:
there the general executor's outcome is recorded too.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_join_golden.py
"""
import decimal
import json
import os
import pathlib
import random
import sqlite3
import tempfile

import pytest

import dadidazod as dz
from compile_switches import K, opened_with
from road_transcripts import in_order, recorded_outcome

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "join_golden.json")
SEED = 90
STATEMENTS = 600

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, w INTEGER, PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)",
    "CREATE TABLE z (id INTEGER PRIMARY KEY, k INTEGER)",
]

BIG = 2**62  # u.v holds it on some rows: v * 4 overflows there


def table_rows(rng):
    def maybe(p, v):
        return None if rng.random() < p else v

    t = [(i, maybe(0.15, rng.randrange(20)), maybe(0.1, rng.choice(["n/a", str(rng.randrange(30))])))
         for i in sorted(rng.sample(range(1, 41), 30))]
    edges = set()
    while len(edges) < 80:
        edges.add((rng.randrange(1, 44), rng.randrange(1, 44), rng.choice("abc")))
    e = [(s, d, k, maybe(0.15, rng.randrange(-2, 6))) for s, d, k in sorted(edges)]
    u = [(i, maybe(0.2, rng.randrange(20)), maybe(0.15, rng.choice([rng.randrange(-5, 50), BIG + i])))
         for i in sorted(rng.sample(range(1, 33), 24))]
    return {"t": t, "e": e, "u": u}


# FROM shapes: (alias, table) in order and the equalities that join them.
SHAPES = [
    ([("t", "t"), ("e", "e")], [("t.id", "e.src")]),
    ([("t", "t"), ("e", "e")], [("e.src", "t.id")]),
    ([("e", "e"), ("t", "t")], [("e.dst", "t.id")]),
    ([("u", "u"), ("t", "t")], [("t.a", "u.k")]),
    ([("a", "t"), ("e", "e"), ("b", "t")], [("e.src", "a.id"), ("b.id", "e.dst")]),
    ([("t", "t"), ("e", "e"), ("u", "u")], [("t.id", "e.src"), ("u.k", "t.a")]),
    ([("x", "e"), ("y", "e")], [("x.dst", "y.src")]),
    ([("e", "e"), ("u", "u")], [("u.id", "e.src"), ("u.k", "e.w")]),
    ([("t", "t"), ("z", "z")], [("z.id", "t.id")]),
    ([("t", "t"), ("u", "u")], []),
    ([("t", "t")], []),
    ([("e", "e")], []),
    ([("z", "z")], []),
]

KEYS = {"t": ["id"], "e": ["src", "dst", "kind"], "u": ["id"], "z": ["id"]}
OTHERS = {"t": ["a", "c"], "e": ["w"], "u": ["k", "v"], "z": ["k"]}
INTS = {"t": ["id", "a"], "e": ["src", "dst", "w"], "u": ["id", "k"], "z": ["id", "k"]}


class Statement:
    """One statement being built: its parameters are numbered as they come."""

    def __init__(self, rng):
        self.rng = rng
        self.params = []
        self.fails = False  # holds an expression that can fail

    def param(self, value):
        self.params.append(value)
        return f"${len(self.params)}"

    def key(self, hi=45):
        rng = self.rng
        return None if rng.random() < 0.04 else rng.randrange(-2, hi)


def one_table_filter(s, alias, table):
    """A conjunct that names `alias` alone."""
    rng = s.rng
    n = rng.randrange(1, 43)
    if table in ("t", "u", "z"):
        choices = [
            lambda: f"{alias}.id = {s.param(s.key())}",
            lambda: f"{alias}.id = {n} + 1",
            lambda: f"{alias}.id = {s.param(s.key())} + 1",
            lambda: (lambda p: f"{alias}.id BETWEEN {p} AND {p} + 9")(s.param(s.key())),
            lambda: (lambda p: f"{alias}.id >= {p} AND {alias}.id < {p} + 10")(s.param(s.key())),
            lambda: f"{alias}.id IN ({', '.join(str(rng.randrange(1, 45)) for _ in range(rng.randrange(1, 5)))})",
            lambda: f"{alias}.id IN ({s.param(s.key())}, {s.param(s.key())})",
            lambda: f"{alias}.id > {s.param(s.key())}",
            lambda: f"{alias}.id <= {n}",
            lambda: f"{alias}.id = CAST({s.param(str(s.key(45)))} AS INTEGER)",  # 'None' fails
        ]
        if table == "t":
            choices += [
                lambda: f"{alias}.a = {s.param(s.key(22))}",
                lambda: f"{alias}.a = {rng.randrange(20)} - 1",
                lambda: f"{alias}.a IN ({rng.randrange(20)}, {rng.randrange(20)}, NULL)",
                lambda: f"{alias}.a IS NULL",
                lambda: (lambda p: f"{alias}.a BETWEEN {p} AND {p} + 2")(s.param(rng.randrange(20))),
                lambda: f"{alias}.c = '{rng.randrange(30)}'",
                lambda: f"{alias}.c IS NOT NULL",
            ]
        if table == "u":
            choices += [
                lambda: f"{alias}.k = {s.param(s.key(22))}",
                lambda: f"{alias}.k IS NULL",
                lambda: f"{alias}.v < {s.param(rng.randrange(-5, 60))}",
            ]
        if table == "z":
            choices += [lambda: f"{alias}.k = {s.param(s.key(22))}"]
    else:
        choices = [
            lambda: f"{alias}.src = {s.param(s.key())}",
            lambda: f"{alias}.src = {n} + 1",
            lambda: f"{alias}.src = {s.param(s.key())} - 1",
            lambda: f"{alias}.src IN ({', '.join(str(rng.randrange(1, 45)) for _ in range(rng.randrange(1, 5)))})",
            lambda: (lambda p: f"{alias}.src BETWEEN {p} AND {p} + 5")(s.param(s.key())),
            lambda: f"{alias}.src = {s.param(s.key())} AND {alias}.dst > {s.param(s.key())}",
            lambda: f"{alias}.src = {n} AND {alias}.dst = {s.param(s.key())}",
            lambda: f"{alias}.dst = {s.param(s.key())}",
            lambda: f"{alias}.kind = '{rng.choice('abd')}'",
            lambda: f"{alias}.w > {s.param(rng.randrange(-3, 6))}",
            lambda: f"{alias}.w IS NULL",
        ]
    return rng.choice(choices)()


def two_table_filter(s, aliases):
    """A conjunct over two of the aliases that is no equality of keys."""
    rng = s.rng
    (x, xt), (y, yt) = rng.sample(aliases, 2)
    xc, yc = rng.choice(INTS[xt]), rng.choice(INTS[yt])
    return rng.choice([lambda: f"{x}.{xc} + {y}.{yc} > {s.param(rng.randrange(0, 100))}",
                       lambda: f"{x}.{xc} < {y}.{yc}", lambda: f"{x}.{xc} <> {y}.{yc}"])()


def failing(s, alias, table):
    """A conjunct that fails on some rows of `alias`, or on every row for
    some parameters."""
    rng = s.rng
    p = s.param
    s.fails = True
    return rng.choice({
        "t": [lambda: f"100 / ({alias}.a - 7) > 0", lambda: f"CAST({alias}.c AS INTEGER) > 5",
              lambda: f"{alias}.id = 10 / {p(rng.choice([0, 0, 2, 5]))}"],
        "e": [lambda: f"100 / {alias}.w > 3", lambda: f"{alias}.w / 0 = 1",
              lambda: f"{alias}.src = {p(rng.choice([BIG, 3]))} * 4"],
        "u": [lambda: f"{alias}.v * 4 > 0", lambda: f"{alias}.id = CAST({p(rng.choice(['x', '7']))} AS INTEGER)"],
        "z": [lambda: f"{alias}.id = 1 / 0", lambda: f"{alias}.k = CAST('x' AS INTEGER)"],
    }[table])()


def ref(alias, table):
    return table if alias == table else f"{table} {alias}"


def generate(rng):
    """One statement: (sql, params, ordered, fails)."""
    s = Statement(rng)
    aliases, edges = rng.choice(SHAPES)
    names = [a for a, _ in aliases]
    step_of = lambda expr: names.index(expr.split(".")[0])
    comma = len(aliases) > 1 and rng.random() < 0.5
    kinds = ["INNER"] * len(aliases)
    if not comma:
        for i in range(1, len(aliases)):
            if rng.random() < 0.35:
                kinds[i] = "LEFT"
    on = [[] for _ in aliases]
    where = []
    for left, right in edges:
        step = max(step_of(left), step_of(right))
        (where if comma else on[step]).append(f"{left} = {right}")
    for _ in range(rng.choice([0, 1, 1, 1, 2, 2])):
        i = rng.randrange(len(aliases))
        f = one_table_filter(s, *aliases[i])
        # A filter on a LEFT JOIN's table goes to its ON or to WHERE.
        (on[i] if kinds[i] == "LEFT" and rng.random() < 0.5 else where).append(f)
    if len(aliases) > 1 and rng.random() < 0.2:
        where.append(two_table_filter(s, aliases))
    if rng.random() < 0.25:
        i = rng.randrange(len(aliases))
        f = failing(s, *aliases[i])
        place = rng.random()
        if i > 0 and not comma and place < 0.35:
            on[i].insert(rng.randrange(len(on[i]) + 1), f)
        else:
            where.insert(0 if place < 0.6 else len(where), f)
    if rng.random() < 0.3:
        rng.shuffle(where)
    parts = [ref(*aliases[0])]
    for i in range(1, len(aliases)):
        if comma:
            parts.append(", " + ref(*aliases[i]))
        elif not on[i]:
            parts.append(" CROSS JOIN " + ref(*aliases[i]))
        else:
            parts.append(f" {'LEFT JOIN' if kinds[i] == 'LEFT' else rng.choice(['JOIN', 'INNER JOIN'])} "
                         f"{ref(*aliases[i])} ON {' AND '.join(on[i])}")
    from_where = "FROM " + "".join(parts) + (" WHERE " + " AND ".join(where) if where else "")

    shape = rng.random()
    ordered = False
    if shape < 0.2:
        a, tb = rng.choice(aliases)
        col = rng.choice(OTHERS[tb] + ["kind"] if tb == "e" else OTHERS[tb])
        b, tb2 = rng.choice(aliases)
        agg = rng.choice([f"sum({b}.{rng.choice(INTS[tb2])})", f"max({b}.{rng.choice(INTS[tb2])})",
                          f"count({b}.{rng.choice(INTS[tb2])})"])
        having = " HAVING count(*) > 1" if rng.random() < 0.2 else ""
        sql = f"SELECT {a}.{col}, count(*), {agg} {from_where} GROUP BY {a}.{col}{having}"
    elif shape < 0.35:
        b, tb2 = rng.choice(aliases)
        c = rng.choice(INTS[tb2])
        sql = f"SELECT count(*), sum({b}.{c}), min({b}.{c}), count(DISTINCT {b}.{c}) {from_where}"
    else:
        if rng.random() < 0.1:
            cols = ["*"]
        else:
            cols = []
            for a, tb in aliases:
                cols += [f"{a}.{k}" for k in KEYS[tb]]
                cols += [f"{a}.{o}" for o in OTHERS[tb] if rng.random() < 0.5]
            if len(aliases) > 1 and rng.random() < 0.2:
                (x, xt), (y, yt) = rng.sample(aliases, 2)
                cols.append(f"{x}.{rng.choice(INTS[xt])} + {y}.{rng.choice(INTS[yt])}")
            if rng.random() < 0.1:
                a, tb = rng.choice(aliases)
                cols.append(failing_projection(a, tb))
                s.fails = True
        sql = f"SELECT {', '.join(cols)} {from_where}"
        if rng.random() < 0.5:
            ordered = True
            desc = rng.random() < 0.3
            keys = [f"{a}.{k}{' DESC' if desc else ''}" for a, tb in aliases for k in KEYS[tb]]
            sql += " ORDER BY " + ", ".join(keys)
            if rng.random() < 0.4:
                sql += f" LIMIT {rng.randrange(1, 8)}" + (f" OFFSET {rng.randrange(3)}" if rng.random() < 0.3 else "")
    return sql, s.params, ordered, s.fails or "CAST($" in sql


# The shapes users write most, as written: unqualified columns, a key and its
# edges, the comma form, a chain through e, key bounds as expressions.
# (sql, how many parameters, holds an expression that can fail)
WRITTEN = [
    ("SELECT t.id, t.c, e.dst, e.kind FROM t JOIN e ON t.id = e.src WHERE e.src = $1", 1, False),
    ("SELECT t.id, t.c, e.dst, e.kind FROM t, e WHERE t.id = e.src AND t.id = $1", 1, False),
    ("SELECT t.id, t.c, e.dst, e.kind FROM t, e WHERE e.src = $1 AND t.id = e.src", 1, False),
    ("SELECT a.id, a.c, e.kind, b.id, b.c FROM t a, e, t b WHERE a.id = $1 AND e.src = a.id AND b.id = e.dst",
     1, False),
    ("SELECT t.id, t.c, e.dst, e.kind FROM t JOIN e ON e.src = t.id WHERE t.a = $1 AND t.id < $2", 2, False),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 + 9", 1, False),
    ("SELECT * FROM t WHERE id = 5 + 1", 0, False),
    ("SELECT * FROM t WHERE id = $1 + 1", 1, False),
    ("SELECT * FROM t WHERE id >= $1 AND id < $1 + 10", 1, False),
    ("SELECT count(*) FROM t a, t b WHERE a.a + b.a > $1", 1, False),
    ("SELECT count(*) FROM t a, e, t b WHERE a.id = e.src AND b.id = e.dst AND a.a + b.a > $1", 1, False),
    ("SELECT * FROM t WHERE a IN ($1, $2, $3, $4, $5)", 5, False),
    ("SELECT * FROM e WHERE src IN ($1, $2, $3)", 3, False),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $2", 2, False),
    ("SELECT t.id, e.dst FROM t, e WHERE e.src = $1 AND t.id = e.src AND 100 / e.w > 0", 1, True),
    ("SELECT t.id, e.dst FROM t JOIN e ON t.id = e.src AND 100 / (t.a - 7) > 0 WHERE t.id = $1", 1, True),
    ("SELECT * FROM t WHERE id = 10 / $1", 1, True),
    ("SELECT * FROM z WHERE id = 10 / $1", 1, True),
    ("SELECT * FROM t WHERE id BETWEEN $1 AND $1 * 4611686018427387904", 1, True),
]


def written(rng):
    """Each written statement with parameters that hit, miss and are NULL."""
    out = []
    for sql, n, fails in WRITTEN:
        for _ in range(6):
            params = [None if rng.random() < 0.05 else rng.choice([0, 2, rng.randrange(-2, 45)]) for _ in range(n)]
            out.append((sql, params, "ORDER BY" in sql, fails))
    return out


def failing_projection(alias, table):
    return {"t": f"100 / ({alias}.a - 7)", "e": f"100 / {alias}.w", "u": f"{alias}.v * 4",
            "z": f"{alias}.k / 0"}[table]


# ---- running and comparing ----

def comparable(v):
    """A value as SQLite and we both can tell it: numbers by value."""
    if isinstance(v, bool):
        return int(v)
    if isinstance(v, (float, decimal.Decimal)):
        return int(v) if v == int(v) and abs(v) < 2**53 else round(float(v), 9)
    return v


def oracle_rows(lite, sql, params, ordered):
    for i in range(len(params), 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    return in_order([tuple(comparable(v) for v in row) for row in lite.execute(sql, params).fetchall()], ordered)


def fill(d, data):
    for sql in SCHEMA:
        d.execute(sql)
    d.execute("BEGIN")
    for table, rows in data.items():
        for row in rows:
            d.execute(f"INSERT INTO {table} VALUES ({', '.join(f'${i + 1}' for i in range(len(row)))})", list(row))
    d.execute("COMMIT")


def oracle(data):
    lite = sqlite3.connect(":memory:")
    for sql in SCHEMA:
        lite.execute(sql)
    for table, rows in data.items():
        lite.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return lite


def statements(seed):
    """The seed's tables, SQLite holding them, and its statements: none
    whose rows would fill pages of the record."""
    rng = random.Random(seed)
    data = table_rows(rng)
    lite = oracle(data)
    out = []
    while len(out) < STATEMENTS:
        sql, params, ordered, fails = generate(rng)
        if len(oracle_rows(lite, sql, params, ordered)) <= 120:
            out.append((sql, params, ordered, fails))
    return data, lite, out + written(random.Random(seed + 1))


def opened(monkeypatch, tmp_path, switches, data):
    """A file-backed database with a small page pool, so that reads miss it."""
    options = dz.DatabaseOptions(argon2_profile="iot", cache_size=16)
    path = str(tmp_path / f"join{switches}.db")
    d = opened_with(monkeypatch, switches, lambda: dz.connect(path, key=K, create=True, options=options))
    fill(d, data)
    return d


def run(monkeypatch, tmp_path, seed):
    """Per statement: its text, parameters, whether it holds an expression
    that can fail, our outcome on the compiled roads and on the general
    executor, and our rows beside SQLite's where ours are rows."""
    data, lite, stmts = statements(seed)
    d = opened(monkeypatch, tmp_path, "", data)
    g = opened(monkeypatch, tmp_path, "all", data)
    out = []
    try:
        for sql, params, ordered, fails in stmts:
            compiled, rows = recorded_outcome(d, sql, params, ordered, comparable)
            general, _ = recorded_outcome(g, sql, params, ordered, comparable)
            beside = None if rows is None else (rows, oracle_rows(lite, sql, params, ordered))
            out.append((sql, params, fails, compiled, general, beside))
    finally:
        d.close()
        g.close()
    return out


@pytest.fixture(scope="module")
def recorded_seed():
    with pytest.MonkeyPatch.context() as monkeypatch, tempfile.TemporaryDirectory() as folder:
        yield run(monkeypatch, pathlib.Path(folder), SEED)


def test_joins_keep_their_recorded_outcomes(recorded_seed):
    # Where the general executor parts from the compiled roads (it fails on
    # a row the compiled road never evaluates the failing expression on),
    # its outcome is recorded beside theirs.
    got = [dict({"sql": sql, "params": repr(params), "outcome": compiled},
                **({} if general == compiled else {"general": general}))
           for sql, params, _, compiled, general, _ in recorded_seed]
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        os.makedirs(os.path.dirname(RECORDED), exist_ok=True)
        with open(RECORDED, "w") as f:
            # A statement a line, so that a difference reads line by line.
            f.write("[\n" + ",\n".join(json.dumps(entry) for entry in got) + "\n]\n")
    with open(RECORDED) as f:
        want = json.load(f)
    for i, (a, b) in enumerate(zip(got, want)):
        assert a == b, f"seed {SEED}, statement {i}"
    assert len(got) == len(want), f"seed {SEED}"


def check(got, seed):
    """The general executor tells the compiled roads' story, and SQLite
    returns our rows. The roads may part only where one fails on a row the
    other never evaluates the failing expression on."""
    for i, (sql, params, fails, compiled, general, beside) in enumerate(got):
        where = f"seed {seed}, statement {i}: {sql} {params!r}"
        if not fails or compiled[0] == general[0]:
            assert compiled == general, where
        if beside is not None:
            assert beside[0] == beside[1], where


def test_joins_agree_with_sqlite_and_the_general_executor(recorded_seed):
    check(recorded_seed, SEED)


def test_joins_of_a_random_seed_agree_with_sqlite_and_the_general_executor(monkeypatch, tmp_path):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    check(run(monkeypatch, tmp_path, seed), seed)

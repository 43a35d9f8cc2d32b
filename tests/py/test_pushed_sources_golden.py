"""Views, derived tables and WITH items that cannot merge into the statement
that reads them (GROUP BY with and without HAVING, DISTINCT, windows, set
operations, LIMIT, an aggregate without GROUP BY, a WITH item read twice),
read alone or joined (on either side of an INNER or LEFT join, or of a
comma) under outer conditions on their output columns: grouping
columns and aggregates, parameters, literals, BETWEEN, IN lists, NULL
tests, text compared under the column's NOCASE collation and under
another, text against integers, conditions that fail (division by zero)
inside the source or outside it, over tables with NULLs, duplicates, an
empty table and sums that overflow.

Every statement's outcome (columns, rows with each value's repr, or the
error's class and text) must stay as recorded in
golden/pushed_sources_golden.json, except that an error may give way to
rows where the failing expression sat on rows an outer condition excludes:
then the rows must be SQLite's where it reads the statement alike. The compiled roads tell the general
executor's story, and where ours returns rows for a statement whose
conditions cannot fail and that both engines read alike, SQLite returns
the same rows.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_pushed_sources_golden.py
"""
import json
import os
import pathlib
import random
import sqlite3
import tempfile

import pytest

import dadidazod as dz
from compile_switches import K, opened_with
from road_transcripts import in_order, mirrored_schema, recorded_outcome

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "pushed_sources_golden.json")
SEED = 97
STATEMENTS = 800

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT COLLATE NOCASE, b INTEGER)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE w (id INTEGER PRIMARY KEY, a INTEGER, c TEXT, b INTEGER)",
    "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER, c TEXT COLLATE NOCASE, b INTEGER)",
    "CREATE INDEX z_a ON z (a)",
]

# name -> (body, its output columns, whether computing it can fail on some row)
SOURCES = {
    "g": ("SELECT a, count(*) AS n, max(id) AS m FROM t GROUP BY a", ["a", "n", "m"], False),
    "gc": ("SELECT a, c, count(*) AS n FROM t GROUP BY a, c", ["a", "c", "n"], False),
    "gh": ("SELECT a, count(*) AS n FROM t GROUP BY a HAVING count(*) > 2", ["a", "n"], False),
    "gw": ("SELECT a, count(*) AS n FROM t WHERE b > 3 GROUP BY a", ["a", "n"], False),
    "ge": ("SELECT a + 1 AS a, count(*) AS n FROM t GROUP BY a", ["a", "n"], False),
    "gs": ("SELECT a, sum(b) AS s FROM t GROUP BY a", ["a", "s"], True),
    "gf": ("SELECT a, sum(100 / (b - 7)) AS f FROM t GROUP BY a", ["a", "f"], True),
    "gz": ("SELECT a, count(*) AS n FROM z GROUP BY a", ["a", "n"], False),
    "one": ("SELECT count(*) AS n, max(a) AS a FROM t", ["n", "a"], False),
    "d": ("SELECT DISTINCT a, c FROM t", ["a", "c"], False),
    "dx": ("SELECT DISTINCT a, b % 3 AS r FROM t", ["a", "r"], False),
    "win": ("SELECT id, a, row_number() OVER (PARTITION BY a ORDER BY id) AS rn FROM t", ["id", "a", "rn"], False),
    "wo": ("SELECT id, a, count(*) OVER (ORDER BY id) AS k FROM t", ["id", "a", "k"], False),
    "ua": ("SELECT id, a, c FROM t UNION ALL SELECT id, a, c FROM z", ["id", "a", "c"], False),
    "u": ("SELECT a, c FROM t UNION SELECT a, c FROM w", ["a", "c"], False),
    "ux": ("SELECT a, b FROM t EXCEPT SELECT a, b FROM w", ["a", "b"], False),
    "ui": ("SELECT a FROM t INTERSECT SELECT a FROM w", ["a"], False),
    "lim": ("SELECT a, count(*) AS n FROM t GROUP BY a ORDER BY a LIMIT 4", ["a", "n"], False),
}
# The sources also stored as views.
VIEW_SQL = [f"CREATE VIEW v{name} AS {body}" for name, (body, _, _) in SOURCES.items()]
TEXT_COLUMNS = {"c"}
# Compared as text under NOCASE (t.c, z.c) or not (w.c) in the two engines alike.
TEXTS = ["x", "X", "y", "Yy", "n/a"]


def table_rows(rng):
    def maybe(p, v):
        return None if rng.random() < p else v

    def row(i):
        b = maybe(0.1, rng.randrange(12))
        if rng.random() < 0.01:
            b = 9223372036854775807
        return (i, maybe(0.12, rng.randrange(9)), maybe(0.1, rng.choice(TEXTS)), b)

    t = [row(i) for i in sorted(rng.sample(range(1, 200), 120))]
    w = [row(i) for i in sorted(rng.sample(range(1, 60), 30))]
    return {"t": t, "w": w, "z": []}


class Statement:
    """One statement being built: its parameters are numbered as they come."""

    def __init__(self, rng):
        self.rng = rng
        self.params = []
        self.fails = False
        self.alike = True

    def param(self, value):
        self.params.append(value)
        return f"${len(self.params)}"

    def number(self):
        return None if self.rng.random() < 0.05 else self.rng.randrange(-1, 10)


def condition(s, q, col):
    """A conjunct over the source's column `col`, written through `q`."""
    rng = s.rng
    ref = q + col
    if col in TEXT_COLUMNS:
        text = rng.choice(TEXTS)
        return rng.choice([
            lambda: f"{ref} = {s.param(text)}",
            lambda: f"{ref} = '{text}'",
            lambda: f"{ref} > '{text}'",
            lambda: f"{ref} IN ('{text}', '{rng.choice(TEXTS)}')",
            lambda: f"{ref} IS NULL",
            lambda: f"{ref} IS NOT NULL",
            lambda: f"{ref} COLLATE BINARY = '{text}'",
        ])()
    n = rng.randrange(-1, 10)
    choices = [
        lambda: f"{ref} = {s.param(s.number())}",
        lambda: f"{ref} = {n}",
        lambda: f"{ref} = {s.param(s.number())} + 1",
        lambda: (lambda p: f"{ref} BETWEEN {p} AND {p} + 2")(s.param(s.number())),
        lambda: f"{ref} IN ({', '.join(str(rng.randrange(-1, 10)) for _ in range(rng.randrange(1, 4)))})",
        lambda: f"{ref} > {s.param(s.number())}",
        lambda: f"{ref} <= {n}",
        lambda: f"{ref} IS NULL",
        lambda: f"{ref} IS NOT NULL",
        lambda: f"({ref} = {n} OR {ref} IS NULL)",
        lambda: f"NOT ({ref} < {n})",
    ]
    if rng.random() < 0.05:
        s.alike = False  # an integer against text: SQLite converts, ours does not
        return f"{ref} = '{n}'"
    return rng.choice(choices)()


def source(s, name, alias):
    """(FROM text, WITH text) reading the source `name` as a view, a
    derived table, a WITH item, or a WITH item read twice."""
    rng = s.rng
    body = SOURCES[name][0]
    how = rng.random()
    if how < 0.35:
        return (f"v{name} {alias}" if alias else f"v{name}"), ""
    if how < 0.65:
        return f"({body}) {alias or 's'}", ""
    cte = rng.choice(["x", "y"])
    return (f"{cte} {alias}" if alias else cte), f"WITH {cte} AS ({body}) "


def joined(s, name, cols):
    """The source `x` joined with w on `a`: on either side of an INNER or
    LEFT join, or on the right of a comma; conditions on x's columns."""
    rng = s.rng
    item, with_ = source(s, name, "x")
    how = rng.choice(["JOIN", "LEFT JOIN", "LEFT JOIN", ","])
    if how == ",":
        from_, where = f"w, {item}", ["x.a = w.a"]
    elif rng.random() < 0.5:
        from_, where = f"w {how} {item} ON x.a = w.a", []
    else:
        from_, where = f"{item} {how} w ON w.a = x.a", []
    where += [condition(s, "x.", rng.choice(cols)) for _ in range(rng.choice([1, 1, 2]))]
    if rng.random() < 0.2:
        n = rng.randrange(12)
        where.append(rng.choice([f"w.b = {n}", f"w.b < {n}", "w.b IS NOT NULL"]))
    if rng.random() < 0.1:
        where.insert(rng.randrange(len(where) + 1), f"100 / (x.{cols[-1]} - 2) > 0")
        s.fails = True
    if any("COLLATE" in c for c in where):
        s.alike = False
    w = " WHERE " + " AND ".join(where)
    if rng.random() < 0.3:
        return f"{with_}SELECT count(*), max(w.id) FROM {from_}{w}"
    return f"{with_}SELECT w.id, {', '.join('x.' + c for c in cols)} FROM {from_}{w}"


def generate(rng):
    """One statement: (sql, params, ordered, fails, alike)."""
    s = Statement(rng)
    name = rng.choice(list(SOURCES))
    _, cols, fails = SOURCES[name]
    s.fails = fails
    if rng.random() < 0.3:
        sql = joined(s, name, cols)
        if name in ("gc", "d", "u"):
            s.alike = False  # which spelling of a NOCASE text a group or DISTINCT keeps
        return sql, s.params, False, s.fails, s.alike
    alias = rng.choice([None, "s", "q"])
    item, with_ = source(s, name, alias)
    q = "" if alias is None and not item.startswith("(") else (alias or "s") + "."
    if rng.random() < 0.3:
        q = ""
    where = [condition(s, q, rng.choice(cols)) for _ in range(rng.choice([0, 1, 1, 1, 2, 2, 3]))]
    if rng.random() < 0.1:
        where.insert(rng.randrange(len(where) + 1), f"100 / ({q}{cols[-1]} - 2) > 0")
        s.fails = True
    if any("COLLATE" in c for c in where):
        s.alike = False  # the two engines pick different members of a NOCASE group
    w = (" WHERE " + " AND ".join(where)) if where else ""
    ordered = False
    kind = rng.random()
    if kind < 0.2:
        sql = f"{with_}SELECT count(*), max({q}{cols[0]}) FROM {item}{w}"
    elif kind < 0.3:
        col = rng.choice(cols)
        sql = f"{with_}SELECT {q}{col}, count(*) FROM {item}{w} GROUP BY {q}{col}"
    elif kind < 0.6:
        sql = f"{with_}SELECT * FROM {item}{w}"
    elif kind < 0.7 and with_:
        # The WITH item read twice, under the same or another condition.
        other = w if rng.random() < 0.5 else (" WHERE " + condition(s, q, rng.choice(cols)))
        sql = f"{with_}SELECT * FROM {item}{w} UNION ALL SELECT * FROM {item}{other}"
    else:
        picked = [q + c for c in cols if rng.random() < 0.7] or [q + cols[0]]
        sql = f"{with_}SELECT {', '.join(picked)} FROM {item}{w}"
        if rng.random() < 0.5:
            ordered = True
            sql += " ORDER BY " + ", ".join(f"{q}{c}" for c in cols) + (" DESC" if rng.random() < 0.3 else "")
            if rng.random() < 0.3:
                sql += f" LIMIT {rng.randrange(1, 6)}"
    if "c" in cols and ("max(" in sql or "GROUP BY" in sql or "DISTINCT" in SOURCES[name][0] or name == "u"):
        s.alike = False  # which spelling of a NOCASE text a group or DISTINCT keeps
    if name in ("gc", "d"):
        s.alike = False
    return sql, s.params, ordered, s.fails, s.alike


# ---- running and comparing ----

def oracle_rows(lite, sql, params, ordered):
    for i in range(len(params), 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    try:
        return in_order([tuple(row) for row in lite.execute(sql, params).fetchall()], ordered)
    except sqlite3.Error:
        return None


def filled(d, lite, data):
    both = mirrored_schema(d, SCHEMA + VIEW_SQL, lite)
    d.execute("BEGIN")
    for table, rows in data.items():
        for row in rows:
            both(f"INSERT INTO {table} VALUES ({', '.join(f'${i + 1}' for i in range(len(row)))})", list(row))
    d.execute("COMMIT")


def opened(monkeypatch, tmp_path, switches):
    options = dz.DatabaseOptions(argon2_profile="iot", cache_size=16)
    path = str(tmp_path / f"pushed{switches}.db")
    return opened_with(monkeypatch, switches, lambda: dz.connect(path, key=K, create=True, options=options))


def run(monkeypatch, tmp_path, seed):
    """Per statement: text, parameters, whether it can fail, whether SQLite
    reads it alike, our outcome on the compiled roads and on the general
    executor, our rows and SQLite's."""
    rng = random.Random(seed)
    data = table_rows(rng)
    lite = sqlite3.connect(":memory:")
    d = opened(monkeypatch, tmp_path, "")
    g = opened(monkeypatch, tmp_path, "all")
    filled(d, lite, data)
    filled(g, None, data)
    out = []
    try:
        for _ in range(STATEMENTS):
            sql, params, ordered, fails, alike = generate(rng)
            compiled, rows = recorded_outcome(d, sql, params, ordered)
            general, _ = recorded_outcome(g, sql, params, ordered)
            out.append((sql, params, fails, alike, compiled, general, rows, oracle_rows(lite, sql, params, ordered)))
    finally:
        d.close()
        g.close()
    return out


@pytest.fixture(scope="module")
def recorded():
    with pytest.MonkeyPatch.context() as monkeypatch, tempfile.TemporaryDirectory() as folder:
        yield run(monkeypatch, pathlib.Path(folder), SEED)


def test_pushed_sources_keep_their_recorded_outcomes(recorded):
    got = [dict({"sql": sql, "params": repr(params), "outcome": compiled},
                **({} if general == compiled else {"general": general}))
           for sql, params, _, _, compiled, general, _, _ in recorded]
    if os.environ.get("DADIDAZOD_GOLDEN_RECORD"):
        os.makedirs(os.path.dirname(RECORDED), exist_ok=True)
        with open(RECORDED, "w") as f:
            f.write("[\n" + ",\n".join(json.dumps(entry) for entry in got) + "\n]\n")
    with open(RECORDED) as f:
        want = json.load(f)
    assert len(got) == len(want), f"seed {SEED}"
    for i, (a, b) in enumerate(zip(got, want)):
        where = f"seed {SEED}, statement {i}: {a['sql']} {a['params']}"
        assert a["sql"] == b["sql"] and a["params"] == b["params"], where
        alike, rows, lite = recorded[i][3], recorded[i][6], recorded[i][7]
        for key in ("outcome", "general"):
            mine, theirs = a.get(key, a["outcome"]), b.get(key, b["outcome"])
            if mine == theirs:
                continue
            # An error given way to rows: the failing expression sat only on
            # rows the outer condition excludes; SQLite (whose division by
            # zero is NULL) returns the same rows where it reads the
            # statement alike.
            assert theirs[0] == "error" and mine[0] == "rows", where
            assert rows == lite or not alike, where


def check(got, seed):
    """The compiled roads and the general executor tell one story (but where
    one fails on a row the other never evaluates the failing expression on);
    where ours returns rows for a statement that cannot fail and that both
    engines read alike, SQLite returns the same."""
    for i, (sql, params, fails, alike, compiled, general, rows, lite) in enumerate(got):
        where = f"seed {seed}, statement {i}: {sql} {params!r}"
        if not fails or compiled[0] == general[0]:
            assert compiled == general, where
        if rows is not None and not fails and alike:
            assert rows == lite, where


def test_pushed_sources_of_a_random_seed_agree_with_sqlite_and_the_general_executor(monkeypatch, tmp_path):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    check(run(monkeypatch, tmp_path, seed), seed)


def test_pushed_sources_of_the_recorded_seed_agree_with_sqlite_and_the_general_executor(recorded):
    check(recorded, SEED)

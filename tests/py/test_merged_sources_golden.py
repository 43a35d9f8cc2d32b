"""Views, derived tables and WITH items read by the statement around them,
pinned on seeded statements over small tables: sources that only filter
and narrow one table or a join (which run merged into the outer
statement), and sources that cannot be merged (an aggregate, DISTINCT,
LIMIT, column aliases, a volatile call), read alone, joined on either side
of INNER and LEFT joins, with outer filters on keys (parameters, literals,
expressions of them, BETWEEN, IN lists), on other columns, NULLs,
duplicates, an empty table, and conditions that fail (division by zero)
inside the source or outside it.

Every statement's outcome (columns, rows with each value's repr, or the
error's class and text) must stay as recorded in
golden/merged_sources_golden.json, except that an error may give way to
rows where the failing condition sat on rows the key bound excludes: then
the rows must be SQLite's (whose division by zero is NULL, so it evaluates
the condition without failing). Where ours returns rows, SQLite on the same
data returns the same rows, unless the statement holds a condition that
can fail.

Re-record (only on purpose, after checking the differences):
    DADIDAZOD_GOLDEN_RECORD=1 pytest tests/py/test_merged_sources_golden.py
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
from road_transcripts import in_order, recorded_outcome

RECORDED = os.path.join(os.path.dirname(os.path.abspath(__file__)), "golden", "merged_sources_golden.json")
SEED = 95
STATEMENTS = 700

SCHEMA = [
    "CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
    "CREATE INDEX t_a ON t (a)",
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
    "CREATE INDEX u_t ON u (t_id)",
    "CREATE TABLE z (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
]

# name -> body; every one exposes an `id` column.
VIEWS = {
    "v": "SELECT t.id, t.c, e.dst FROM t JOIN e ON e.src = t.id",
    "vs": "SELECT id, a, c FROM t WHERE a IS NOT NULL",
    "vf": "SELECT id, a, c FROM t WHERE 100 / (a - 7) > 0",
    "vx": "SELECT id, a * 2 AS a2, c AS label FROM t",
    "vw": "SELECT * FROM t WHERE id > 5",
    "vz": "SELECT id, a, c FROM z",
    "vu": "SELECT u.id, u.t_id, u.v FROM u WHERE u.v IS NOT NULL",
    "vagg": "SELECT a AS id, count(*) AS n FROM t GROUP BY a",
    "vd": "SELECT DISTINCT a AS id FROM t",
    "vl": "SELECT id, a FROM t ORDER BY id LIMIT 20",
    "vn": "SELECT id, c FROM vs WHERE c <> 'n/a'",
}
VIEW_SQL = [f"CREATE VIEW {name} AS {body}" for name, body in VIEWS.items()] + [
    "CREATE VIEW va (id, label) AS SELECT id, c FROM t",
]
# The columns each source exposes beyond `id`.
OTHER_COLUMNS = {"v": ["c", "dst"], "vs": ["a", "c"], "vf": ["a", "c"], "vx": ["a2", "label"], "vw": ["a", "c"],
                 "vz": ["a", "c"], "vu": ["t_id", "v"], "vagg": ["n"], "vd": [], "vl": ["a"], "vn": ["c"],
                 "va": ["label"]}
FAILING_SOURCES = {"vf"}
TEXT_COLUMNS = {"c", "label"}


def table_rows(rng):
    def maybe(p, v):
        return None if rng.random() < p else v

    t = [(i, maybe(0.15, rng.randrange(12)), maybe(0.1, rng.choice(["n/a", str(rng.randrange(30))])))
         for i in sorted(rng.sample(range(1, 61), 45))]
    edges = set()
    while len(edges) < 110:
        edges.add((rng.randrange(1, 64), rng.randrange(1, 64), rng.choice("abc")))
    e = [tuple(x) for x in sorted(edges)]
    u = [(i, maybe(0.1, rng.randrange(1, 64)), maybe(0.15, rng.randrange(-3, 40)))
         for i in sorted(rng.sample(range(1, 81), 60))]
    return {"t": t, "e": e, "u": u}


class Statement:
    """One statement being built: its parameters are numbered as they come."""

    def __init__(self, rng):
        self.rng = rng
        self.params = []
        self.fails = False

    def param(self, value):
        self.params.append(value)
        return f"${len(self.params)}"

    def key(self):
        return None if self.rng.random() < 0.04 else self.rng.randrange(-2, 66)


def key_filter(s, col):
    """A conjunct bounding `col`, a source's key column."""
    rng = s.rng
    n = rng.randrange(1, 60)
    return rng.choice([
        lambda: f"{col} = {s.param(s.key())}",
        lambda: f"{col} = {n} + 1",
        lambda: f"{col} = {s.param(s.key())} + 1",
        lambda: f"{col} = CAST({s.param(str(rng.randrange(1, 60)))} AS INTEGER)",
        lambda: (lambda p: f"{col} BETWEEN {p} AND {p} + 9")(s.param(s.key())),
        lambda: f"{col} BETWEEN {s.param(s.key())} AND {s.param(s.key())}",
        lambda: f"{col} IN ({', '.join(str(rng.randrange(1, 62)) for _ in range(rng.randrange(1, 5)))})",
        lambda: f"{col} > {s.param(s.key())}",
        lambda: f"{col} <= {n}",
    ])()


def other_filter(s, q, name):
    rng = s.rng
    cols = OTHER_COLUMNS[name]
    if not cols:
        return f"{q}id IS NOT NULL"
    col = rng.choice(cols)
    value = (lambda: f"{q}{col} <> {s.param(str(rng.randrange(30)))}") if col in TEXT_COLUMNS else (
        lambda: f"{q}{col} = {s.param(rng.randrange(12))}")
    return rng.choice([lambda: f"{q}{col} IS NULL", lambda: f"{q}{col} IS NOT NULL", value])()


def source(s, name, alias):
    """A FROM item reading `name` as a view, a derived table or a WITH item:
    (FROM text, WITH text)."""
    rng = s.rng
    body = VIEWS.get(name)
    how = rng.random()
    if body is None or how < 0.4:
        return (f"{name} {alias}" if alias else name), ""
    if how < 0.7:
        return f"({body}) {alias or 's'}", ""
    cte = f"x{rng.randrange(3)}"
    return (f"{cte} {alias}" if alias else cte), f"WITH {cte} AS ({body}) "


def generate(rng):
    """One statement: (sql, params, ordered, fails)."""
    s = Statement(rng)
    name = rng.choice(list(OTHER_COLUMNS))
    if name in FAILING_SOURCES:
        s.fails = True
    shape = rng.random()
    ordered = False
    if shape < 0.55:
        alias = rng.choice([None, "s", "q"])
        item, with_ = source(s, name, alias)
        q = "" if alias is None and not item.startswith("(") else (alias or "s") + "."
        if rng.random() < 0.3:
            q = ""
        where = []
        if rng.random() < 0.85:
            where.append(key_filter(s, q + "id"))
        if rng.random() < 0.3:
            where.append(other_filter(s, q, name))
        if rng.random() < 0.12 and "a" in OTHER_COLUMNS[name]:
            where.insert(rng.randrange(len(where) + 1), f"100 / ({q}a - 7) > 0")
            s.fails = True
        w = (" WHERE " + " AND ".join(where)) if where else ""
        kind = rng.random()
        if kind < 0.2:
            sql = f"{with_}SELECT count(*), max({q}id), min({q}id) FROM {item}{w}"
        elif kind < 0.35:
            col = rng.choice(OTHER_COLUMNS[name] or ["id"])
            sql = f"{with_}SELECT {q}{col}, count(*) FROM {item}{w} GROUP BY {q}{col}"
        elif kind < 0.55:
            sql = f"{with_}SELECT * FROM {item}{w}"
        else:
            cols = [q + "id"] + [q + c for c in OTHER_COLUMNS[name] if rng.random() < 0.6]
            if rng.random() < 0.2:
                cols.append(f"{q}id + 1")
            if rng.random() < 0.15:
                cols.append(f"{q}id AS k")
            sql = f"{with_}SELECT {', '.join(cols)} FROM {item}{w}"
            if rng.random() < 0.5:
                ordered = True
                sql += f" ORDER BY {q}id{' DESC' if rng.random() < 0.3 else ''}"
                if rng.random() < 0.4:
                    sql += f" LIMIT {rng.randrange(1, 6)}"
    else:
        # The source joined with t: on the right (INNER or LEFT) or on the left.
        item, with_ = source(s, name, "x")
        right = rng.random() < 0.7
        left_join = rng.random() < 0.3
        col = rng.choice(["x.id"] + [f"x.{c}" for c in OTHER_COLUMNS[name] if c in ("dst", "t_id")])
        on = f"t.id = {col}"
        if rng.random() < 0.2 and "a" in OTHER_COLUMNS[name]:
            on += " AND 100 / (x.a - 7) > 0"
            s.fails = True
        join = "LEFT JOIN" if left_join else "JOIN"
        from_ = f"t {join} {item} ON {on}" if right else f"{item} {join} t ON {on}"
        where = []
        if rng.random() < 0.7:
            where.append(key_filter(s, rng.choice(["t.id", "x.id"])))
        if rng.random() < 0.25:
            where.append(other_filter(s, "x.", name))
        w = (" WHERE " + " AND ".join(where)) if where else ""
        if rng.random() < 0.2:
            sql = f"{with_}SELECT count(*), max(t.id) FROM {from_}{w}"
        else:
            cols = ["t.id", "t.c", "x.id"] + [f"x.{c}" for c in OTHER_COLUMNS[name] if rng.random() < 0.5]
            sql = f"{with_}SELECT {', '.join(cols)} FROM {from_}{w}"
    return sql, s.params, ordered, s.fails or "CAST($" in sql


# The shapes users write most, as written.
WRITTEN = [
    ("SELECT * FROM v WHERE id = $1", 1),
    ("SELECT * FROM v WHERE id BETWEEN $1 AND $2", 2),
    ("SELECT * FROM (SELECT id, c FROM t) s WHERE s.id = $1", 1),
    ("WITH x AS (SELECT dst FROM e WHERE src = $1) SELECT t.c FROM t JOIN x ON t.id = x.dst", 1),
    ("SELECT dst, c FROM v WHERE id = $1 ORDER BY dst", 1),
    ("SELECT count(*) FROM v WHERE id BETWEEN $1 AND $1 + 9", 1),
    ("SELECT s.c FROM (SELECT id, c FROM t WHERE a IS NOT NULL) AS s WHERE s.id IN ($1, $2)", 2),
    ("WITH x AS (SELECT id, c FROM t) SELECT * FROM x WHERE id = $1", 1),
    ("SELECT * FROM vf WHERE id = $1", 1),
    ("SELECT id, label FROM va WHERE id = $1", 1),
    ("SELECT x.dst, t.c FROM (SELECT dst FROM e WHERE src = $1) x JOIN t ON t.id = x.dst ORDER BY x.dst", 1),
]


def written(rng):
    out = []
    for sql, n in WRITTEN:
        for _ in range(5):
            params = [None if rng.random() < 0.05 else rng.randrange(-2, 62) for _ in range(n)]
            out.append((sql, params, "ORDER BY" in sql, "vf" in sql))
    return out


# ---- running and comparing ----

def oracle_rows(lite, sql, params, ordered):
    for i in range(len(params), 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    return in_order([tuple(row) for row in lite.execute(sql, params).fetchall()], ordered)


def fill(d, data):
    for sql in SCHEMA + VIEW_SQL:
        d.execute(sql)
    d.execute("BEGIN")
    for table, rows in data.items():
        for row in rows:
            d.execute(f"INSERT INTO {table} VALUES ({', '.join(f'${i + 1}' for i in range(len(row)))})", list(row))
    d.execute("COMMIT")


def oracle(data):
    lite = sqlite3.connect(":memory:")
    for sql in SCHEMA + VIEW_SQL:
        lite.execute(sql)
    for table, rows in data.items():
        lite.executemany(f"INSERT INTO {table} VALUES ({', '.join('?' * len(rows[0]))})", rows)
    return lite


def statements(seed):
    rng = random.Random(seed)
    data = table_rows(rng)
    lite = oracle(data)
    out = []
    while len(out) < STATEMENTS:
        sql, params, ordered, fails = generate(rng)
        if len(oracle_rows(lite, sql, params, ordered)) <= 80:
            out.append((sql, params, ordered, fails))
    return data, lite, out + written(random.Random(seed + 1))


def opened(monkeypatch, tmp_path, switches, data):
    options = dz.DatabaseOptions(argon2_profile="iot", cache_size=16)
    path = str(tmp_path / f"merged{switches}.db")
    d = opened_with(monkeypatch, switches, lambda: dz.connect(path, key=K, create=True, options=options))
    fill(d, data)
    return d


def run(monkeypatch, tmp_path, seed):
    """Per statement: text, parameters, whether it can fail, our outcome on
    the compiled roads and on the general executor, and SQLite's rows."""
    data, lite, stmts = statements(seed)
    d = opened(monkeypatch, tmp_path, "", data)
    g = opened(monkeypatch, tmp_path, "all", data)
    out = []
    try:
        for sql, params, ordered, fails in stmts:
            compiled, rows = recorded_outcome(d, sql, params, ordered)
            general, _ = recorded_outcome(g, sql, params, ordered)
            out.append((sql, params, fails, compiled, general, rows, oracle_rows(lite, sql, params, ordered)))
    finally:
        d.close()
        g.close()
    return out


@pytest.fixture(scope="module")
def recorded_seed():
    with pytest.MonkeyPatch.context() as monkeypatch, tempfile.TemporaryDirectory() as folder:
        yield run(monkeypatch, pathlib.Path(folder), SEED)


def same_or_bounded_away(got, want, sqlite_rows):
    """Equal, or a recorded error that the key bound now keeps from being
    evaluated, the rows then being SQLite's."""
    if got == want:
        return True
    return want[0] == "error" and got[0] == "rows" and sqlite_rows is not None


def test_merged_sources_keep_their_recorded_outcomes(recorded_seed):
    got = [dict({"sql": sql, "params": repr(params), "outcome": compiled},
                **({} if general == compiled else {"general": general}))
           for sql, params, _, compiled, general, _, _ in recorded_seed]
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
        rows, lite = recorded_seed[i][5], recorded_seed[i][6]
        for key in ("outcome", "general"):
            mine, theirs = a.get(key, a["outcome"]), b.get(key, b["outcome"])
            if mine == theirs:
                continue
            assert theirs[0] == "error" and mine[0] == "rows", where
            # An error given way to rows: the failing condition sat only on
            # rows the key bound excludes, so SQLite (whose division by zero
            # is NULL) returns the same rows.
            assert rows == lite, where


def check(got, seed):
    """Where ours returns rows, SQLite returns the same; the compiled roads
    and the general executor tell one story, but where one fails on a row
    the other never evaluates the failing expression on (as the joins'
    golden allows)."""
    for i, (sql, params, fails, compiled, general, rows, lite) in enumerate(got):
        where = f"seed {seed}, statement {i}: {sql} {params!r}"
        if not fails or compiled[0] == general[0]:
            assert compiled == general, where
        if rows is not None and not fails:
            assert rows == lite, where


def test_merged_sources_agree_with_sqlite_and_the_general_executor(recorded_seed):
    check(recorded_seed, SEED)


def test_merged_sources_of_a_random_seed_agree_with_sqlite_and_the_general_executor(monkeypatch, tmp_path):
    seed = int(os.environ.get("DZ_SEED", random.randrange(1 << 30)))
    check(run(monkeypatch, tmp_path, seed), seed)

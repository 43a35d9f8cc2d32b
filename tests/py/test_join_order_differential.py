"""Joins read in the order their items' expected rows give, against SQLite:
seeded random small tables and statements joining two to five items
(stored tables of different sizes, a WITH item, a derived table with a
LIMIT, a recursive WITH item's working rows) in random written orders and
spellings (comma lists with WHERE equalities, JOIN ... ON, CROSS JOIN),
with bounds and filters on some items and conditions across items. Every
statement gives SQLite's rows (compared sorted), on the compiled roads and
on the general executor, twice each so that the cached form answers too.
With a condition that can fail (a division by zero on some rows) among
them, every written order and both roads, in autocommit and inside a
read-write transaction, meet one outcome: the same rows, which are then
SQLite's, or the same error."""
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

FAST = dz.DatabaseOptions(argon2_profile="iot")
SEED = 104
STATEMENTS = 400

# name -> row count; every table is (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)
TABLES = {"p": 3, "q": 40, "r": 200, "s": 15, "w": 0}


@pytest.fixture(scope="module")
def engines():
    rng = random.Random(SEED)
    data = {name: [(i, rng.randrange(12), rng.choice([None, rng.randrange(-5, 30)])) for i in range(1, n + 1)]
            for name, n in TABLES.items()}
    lite = sqlite3.connect(":memory:")
    ours = []
    with pytest.MonkeyPatch.context() as monkeypatch:
        for switches in ("", "all"):
            ours.append(opened_with(monkeypatch, switches, lambda: dz.connect(None, key=K, options=FAST)))
    for name, rows in data.items():
        ddl = f"CREATE TABLE {name} (id INTEGER PRIMARY KEY, k INTEGER, v INTEGER)"
        lite.execute(ddl)
        lite.execute(f"CREATE INDEX {name}_k ON {name} (k)")
        lite.executemany(f"INSERT INTO {name} VALUES (?, ?, ?)", rows)
        for d in ours:
            d.execute(ddl)
            d.execute(f"CREATE INDEX {name}_k ON {name} (k)")
            d.execute("BEGIN")
            for row in rows:
                d.execute(f"INSERT INTO {name} VALUES ($1, $2, $3)", list(row))
            d.execute("COMMIT")
    yield ours, lite
    for d in ours:
        d.close()


def item(rng, alias):
    """A FROM item under `alias`: a stored table, a WITH item or a derived
    table; returns (text, WITH text or None)."""
    table = rng.choice(list(TABLES))
    kind = rng.random()
    if kind < 0.6:
        return f"{table} {alias}", None
    if kind < 0.8:
        bound = rng.randrange(1, 20)
        return alias, f"{alias} AS (SELECT id, k, v FROM {table} WHERE id <= {bound})"
    return f"(SELECT id, k, v FROM {table} ORDER BY id LIMIT {rng.randrange(0, 6)}) {alias}", None


def condition(rng, aliases):
    """An equality tying two items, an item's own bound, or a comparison
    across items."""
    a, b = rng.sample(aliases, 2) if len(aliases) > 1 else (aliases[0], aliases[0])
    return rng.choice([
        lambda: f"{a}.{rng.choice(['id', 'k'])} = {b}.{rng.choice(['id', 'k'])}",
        lambda: f"{a}.id = {rng.randrange(1, 30)}",
        lambda: f"{a}.k = {rng.randrange(12)}",
        lambda: f"{a}.id BETWEEN {rng.randrange(1, 30)} AND {rng.randrange(1, 60)}",
        lambda: f"{a}.v IS NOT NULL",
        lambda: f"{a}.v < {b}.k + {rng.randrange(-3, 8)}",
        lambda: f"{a}.k IN ({rng.randrange(12)}, {rng.randrange(12)})",
    ])()


def joined_items(rng, n, more_conditions):
    """`n` FROM items under the aliases x0, x1, ..., the WITH texts some of
    them need, and conditions: equalities tying most items to an earlier
    one, then fewer than `more_conditions` drawn by `condition`."""
    aliases = [f"x{i}" for i in range(n)]
    items, withs = [], []
    for alias in aliases:
        text, w = item(rng, alias)
        items.append(text)
        if w:
            withs.append(w)
    conds = [f"{aliases[i]}.{rng.choice(['id', 'k'])} = {aliases[rng.randrange(i)]}.{rng.choice(['id', 'k'])}"
             for i in range(1, n) if rng.random() < 0.8]
    conds += [condition(rng, aliases) for _ in range(rng.randrange(0, more_conditions))]
    return aliases, items, withs, conds


def generate(rng):
    n = rng.randrange(2, 6)
    aliases, items, withs, conds = joined_items(rng, n, 4)
    rng.shuffle(conds)
    spelling = rng.choice(["comma", "on", "cross"])
    if spelling == "comma":
        from_text = ", ".join(items)
        where = conds
    elif spelling == "cross":
        from_text = " CROSS JOIN ".join(items)
        where = conds
    else:
        # Each condition goes to the ON of the first join that sees its items.
        from_text, where = items[0], []
        placed = [False] * len(conds)
        for i in range(1, n):
            seen = set(aliases[:i + 1])
            on = [c for j, c in enumerate(conds)
                  if not placed[j] and all(a in seen for a in aliases if f"{a}." in c) and rng.random() < 0.7]
            for j, c in enumerate(conds):
                if c in on:
                    placed[j] = True
            from_text += f" JOIN {items[i]} ON {' AND '.join(on) if on else 'TRUE'}"
        where = [c for j, c in enumerate(conds) if not placed[j]]
    shown = rng.choice(["count(*)", ", ".join(f"{a}.id" for a in aliases), f"{aliases[-1]}.v, {aliases[0]}.k",
                        "*"])
    sql = f"SELECT {shown} FROM {from_text}"
    if where:
        sql += " WHERE " + " AND ".join(where)
    if withs:
        sql = "WITH " + ", ".join(withs) + " " + sql
    return sql


RECURSIVE = [
    # The textbook walk and its spellings: the working rows drive.
    "WITH RECURSIVE walk(node, depth) AS (SELECT {s}, 0 UNION ALL SELECT e.k, walk.depth + 1 FROM r e, walk "
    "WHERE e.id = walk.node AND walk.depth < 4) SELECT node, depth FROM walk",
    "WITH RECURSIVE walk(node, depth) AS (SELECT {s}, 0 UNION ALL SELECT e.k + 1, walk.depth + 1 FROM r e "
    "JOIN walk ON e.id = walk.node WHERE walk.depth < 4) SELECT node, depth FROM walk",
    "WITH RECURSIVE walk(node, depth) AS (SELECT {s}, 0 UNION ALL SELECT e.v, walk.depth + 1 FROM walk, q e "
    "WHERE e.k = walk.node AND walk.depth < 2) SELECT count(*), sum(node) FROM walk",
]


def test_join_orders_give_sqlite_rows(engines):
    ours, lite = engines
    rng = random.Random(SEED)
    statements = [generate(rng) for _ in range(STATEMENTS)]
    statements += [sql.format(s=rng.randrange(1, 30)) for sql in RECURSIVE for _ in range(5)]
    for step, sql in enumerate(statements):
        want = sorted(lite.execute(sql).fetchall(), key=repr)
        for d in ours:
            for _ in range(2):
                got = sorted((tuple(r) for r in d.query(sql).rows), key=repr)
                assert got == want, (SEED, step, sql)


def failing_family(rng):
    """One join under conditions of which one can fail, written with its
    items in several orders, as comma lists and CROSS JOINs."""
    aliases, items, withs, conds = joined_items(rng, rng.randrange(2, 5), 3)
    a, b = rng.choice(aliases), rng.choice(aliases)
    conds.append(rng.choice([f"100 / ({a}.v - {rng.randrange(-5, 30)}) > {rng.randrange(-2, 3)}",
                             f"100 / ({a}.k - {b}.k) <> 0"]))
    rng.shuffle(conds)
    head = ("WITH " + ", ".join(withs) + " ") if withs else ""
    out = []
    for _ in range(3):
        order = items[:]
        rng.shuffle(order)
        glue = rng.choice([", ", " CROSS JOIN "])
        out.append(f"{head}SELECT {', '.join(f'{x}.id' for x in aliases)} FROM {glue.join(order)} "
                   f"WHERE {' AND '.join(conds)}")
    return out


def outcome(d, sql):
    try:
        return ("rows", sorted((tuple(r) for r in d.query(sql).rows), key=repr))
    except Exception as e:  # the class and text are the outcome
        return ("error", type(e).__name__, str(e))


def test_a_failing_condition_meets_one_outcome_in_every_order(engines):
    ours, lite = engines
    rng = random.Random(SEED + 1)
    for step in range(120):
        family = failing_family(rng)
        seen = set()
        for sql in family:
            for d in ours:
                seen.add(repr(outcome(d, sql)))
                d.execute("BEGIN")
                try:
                    seen.add(repr(outcome(d, sql)))
                finally:
                    d.execute("ROLLBACK")
        assert len(seen) == 1, (SEED, step, family, seen)
        got = outcome(ours[0], family[0])
        if got[0] == "rows":
            assert got[1] == sorted(lite.execute(family[0]).fetchall(), key=repr), (SEED, step, family[0])

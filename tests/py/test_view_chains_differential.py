"""Chains of views, each defined over the one before (depths 1 to 40),
against SQLite over the same views and rows. A level filters, renames or
swaps its columns, computes them, names them through an alias list, joins
a stored table, joins the view below to itself, groups, or orders and
limits, so that some levels merge into the level above and others stay
whole. The statement over the top view reads it plainly, under a WHERE
with a parameter, or twice in one FROM.

Where ours returns rows, SQLite returns the same; where ours fails, it is
the chain being past the depth views may be read inside one another. The
view bodies the statement takes merged (`source_bodies_merged`) stay within
a few per view the expanded statement holds where each level reads the one
below once: a chain costs as many merges as levels, not twice as many at
every level that stays whole.
"""
import random
import sqlite3

from compile_switches import K

SEED = 4117
CHAINS = 34
MAX_DEPTH = 40
# A self-join doubles the views the expanded statement holds.
MAX_SELF_JOINS = 2

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, b INTEGER)"]

# Each level as the body over the view below, `{v}`, giving columns c and
# d whose pairs stay distinct (so that a self-join keeps the row count),
# and whether the level gives its columns through an alias list.
LEVELS = {
    "filter": ("SELECT c, d FROM {v} WHERE c > {n}", False),
    "swap": ("SELECT d AS c, c AS d FROM {v}", False),
    "compute": ("SELECT c + 1 AS c, d FROM {v} WHERE c % 11 <> {n}", False),
    "alias list": ("SELECT d, c FROM {v} WHERE d IS NOT NULL", True),
    "join": ("SELECT x.c AS c, x.d + t.b AS d FROM {v} x JOIN t ON t.id = x.c", False),
    "left join": ("SELECT x.c AS c, x.d AS d FROM t LEFT JOIN {v} x ON x.c = t.id WHERE x.c IS NOT NULL", False),
    "self join": ("SELECT x.c AS c, y.d AS d FROM {v} x JOIN {v} y ON x.c = y.c AND x.d = y.d", False),
    "group": ("SELECT c, max(d) AS d FROM {v} GROUP BY c", False),
    "limit": ("SELECT c, d FROM {v} ORDER BY c, d LIMIT {m}", False),
}

OUTER = [
    "SELECT c, d FROM {v}",
    "SELECT c, d FROM {v} WHERE c = $1",
    "SELECT d, c FROM {v} WHERE d >= $1 AND c IS NOT NULL",
    "SELECT p.c, q.d FROM {v} p JOIN {v} q ON p.c = q.c WHERE p.c > $1",
]


def fill(rng, dbs):
    def maybe(v):
        return None if rng.random() < 0.1 else v

    rows = [(i, maybe(rng.randrange(-5, 40)), maybe(rng.randrange(10))) for i in range(1, 41)]
    for d in dbs:
        for sql in SCHEMA:
            d.execute(sql)
        for row in rows:
            if isinstance(d, sqlite3.Connection):
                d.execute("INSERT INTO t VALUES (?, ?, ?)", row)
            else:
                d.execute("INSERT INTO t VALUES ($1, $2, $3)", list(row))


def chain(rng, name):
    """The views of one chain, bottom first, as ours defines them and as
    SQLite keeps their rows in tables (which it reads in a moment where its
    views joined to themselves take it minutes), and how many views the top
    one expands to."""
    depth = rng.choice([1, 2, 16, 30, 31, 32, 33, MAX_DEPTH]) if rng.random() < 0.4 else rng.randrange(1, MAX_DEPTH + 1)
    # A chain mostly of one mix of levels, so that long runs of merging
    # levels meet levels that stay whole.
    mix = rng.sample(sorted(LEVELS), rng.randrange(1, 4))
    bottom = "SELECT id AS c, a AS d FROM t"
    views = [f"CREATE VIEW {name}0 AS {bottom}"]
    tables = [f"CREATE TABLE {name}0 (c, d)", f"INSERT INTO {name}0 {bottom}"]
    uses = 1
    self_joins = 0
    for k in range(1, depth + 1):
        kind = rng.choice(mix)
        if kind == "self join":
            if self_joins == MAX_SELF_JOINS:
                kind = "filter"
            else:
                self_joins += 1
        body, alias_list = LEVELS[kind]
        uses = uses * (2 if kind == "self join" else 1) + 1
        text = body.format(v=f"{name}{k - 1}", n=rng.randrange(-3, 11), m=rng.randrange(5, 40))
        views.append(f"CREATE VIEW {name}{k}{'(c, d)' if alias_list else ''} AS {text}")
        tables += [f"CREATE TABLE {name}{k} (c, d)", f"INSERT INTO {name}{k} {text}"]
    return views, tables, f"{name}{depth}", uses, depth


def ours_outcome(d, sql, params):
    try:
        return "rows", sorted(map(tuple, d.query(sql, params).rows), key=repr)
    except Exception as e:  # the class and text are what is compared
        return "error", f"{type(e).__name__}: {e}"


def test_view_chains_match_sqlite_and_merge_each_view_once(hooks):
    rng = random.Random(SEED)
    # The hooks' own engine, whose merges the hooks count.
    ours = hooks.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    fill(rng, [ours, lite])
    deep_failures = 0
    for i in range(CHAINS):
        views, tables, top, uses, depth = chain(rng, f"c{i}_v")
        for sql in views:
            ours.execute(sql)
        for sql in tables:
            lite.execute(sql)
        for outer in OUTER:
            sql = outer.format(v=top)
            params = [] if "$1" not in sql else [rng.randrange(-2, 12)]
            before = hooks.source_bodies_merged()
            kind, got = ours_outcome(ours, sql, params)
            merged = hooks.source_bodies_merged() - before
            twice = 2 if " JOIN " in outer else 1
            if uses == depth + 1:
                # Each merge the statement makes (compiling it, running it)
                # takes a view's body at most once.
                assert merged <= 6 * twice * uses, (i, sql, merged, uses)
            else:
                # A view read twice keeps the levels above it whole, and each
                # runs as a query of its own, merging the levels below again.
                assert merged <= 2 * (twice * uses) ** 2, (i, sql, merged, uses)
            if kind == "error":
                assert "too deeply nested view" in got, (i, sql, got)
                assert depth >= 30, (i, sql, depth)
                deep_failures += 1
                continue
            want = sorted(lite.execute(sql.replace("$1", "?"), params).fetchall(), key=repr)
            assert got == want, (i, sql, params)
            # The same statement again, as a kept form may answer it.
            assert ours_outcome(ours, sql, params) == (kind, got), (i, sql)
        explain = ours.execute("EXPLAIN " + OUTER[1].format(v=top), [1])
        assert len(explain.rows) <= 8 * uses + 8, (i, len(explain.rows))
    assert deep_failures > 0
    ours.close()

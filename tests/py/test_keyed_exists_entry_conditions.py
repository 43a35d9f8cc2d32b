"""A keyed EXISTS or NOT EXISTS whose other conditions read only the inner
row, and only columns the probed index's entries hold (its key parts, the
primary key after them), is answered from those entries: per outer key, the
entries at the key are tested against the conditions, computed bounds
(`$1 + 999`) settled once for the statement, and a bound on the primary key
starts and ends each key's walk. Conditions on columns the entries lack
are tested on the rows the entries name, up to the first that passes.
Seeded statements over NULL keys on both
sides, keys with hundreds of entries, text keys, a two-column index,
conditions the entries cannot tell (an uncovered column, over NULLs too,
tested on the rows' stored bytes where a scan filter stands for it) and a
transaction's own writes give SQLite's rows; EXPLAIN ANALYZE bounds the
entries read."""
import random
import re

import pytest

from compile_switches import K
from planned_tables import scanned as first_line_scanned
from sqlite_oracle import SqliteOracle, create_and_fill

N = 3000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, name TEXT)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE INDEX u_v ON u (v)",
          "CREATE INDEX u_name ON u (name)",
          "CREATE TABLE w (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX w_tv ON w (t_id, v)"]

# The outer key against the inner one: one entry or so per key, about 330
# per key (u.v holds 9 values), text keys, and the two-column index.
KEYS = ["u.t_id = t.id", "t.a = u.t_id", "u.v = t.id", "u.name = t.c"]

# Conditions beside the key: bounds on the primary key (the walk's start
# and end), ones that bound nothing (OR, <>, IN), the index's own column,
# a REAL and a NULL operand, an empty range, and an uncovered column (u.v
# where it is not the key), which the entries cannot tell.
CONDITIONS = [
    "u.id BETWEEN $1 AND $1 + 999",
    "u.id <= $1 + 999",
    "u.id > $1 - 40 AND u.id < $1 + 300",
    "u.id >= $2 AND u.id <= $3",
    "u.id BETWEEN $1 + 500 AND $1",
    "(u.id < $1 OR u.id > $1 + 2000)",
    "u.id = $1 + 7",
    "u.id IN ($1, $1 + 3, $1 + 11)",
    "u.id <> $1 AND u.id < $1 + 200",
    "u.id BETWEEN $1 AND $1 + 999 AND u.t_id > 5",
    "u.id < $1 + 0.5",
    "u.id <= $4",
    "NOT (u.id > $1 + 100)",
    "u.id BETWEEN $1 AND $1 + 999 AND u.v = 3",
    "u.v BETWEEN $3 % 9 AND $3 % 9 + 2",
    "u.name >= 'n5' AND u.v <> 4",
    "u.t_id IS NULL OR u.v = $3 % 9",
    # Uncovered columns a filter on the rows' stored bytes stands for: a
    # text bound over NULLs, NOT BETWEEN, IS NOT NULL beside a bound.
    "u.name < 'n3'",
    "u.v NOT BETWEEN $3 % 9 AND $3 % 9 + 4",
    "u.name IS NOT NULL AND u.v > $3 % 9",
]

# Where the conjunct stands: a WHERE conjunct (one pass over the outer rows),
# a SELECT item and under OR (row by row).
PLACES = [
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND {} (SELECT 1 FROM u WHERE {} AND {})",
    "SELECT id, {} (SELECT 1 FROM u WHERE {} AND {}) FROM t WHERE id BETWEEN $1 AND $2",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND (a = 3 OR {} (SELECT 1 FROM u WHERE {} AND {}))",
]

TWO_COLUMN = [
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM w WHERE w.t_id = t.id AND w.v > $3)",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS "
    "(SELECT 1 FROM w WHERE w.t_id = t.id AND w.v BETWEEN $3 AND $3 + 1 AND w.id < $1 + 900)",
]


def fill(rng, ours, lite):
    rows = {"t": [], "u": [], "w": []}
    for i in range(N):
        # a repeats and is sometimes NULL: duplicate and NULL outer keys.
        rows["t"].append((i, None if i % 11 == 0 else rng.randrange(N // 4), f"n{rng.randrange(N // 3)}"))
        rows["u"].append((i, None if i % 7 == 0 else rng.randrange(N), rng.randrange(9),
                          None if i % 5 == 0 else f"n{rng.randrange(N // 3)}"))
        rows["w"].append((i, None if i % 13 == 0 else rng.randrange(N // 2), None if i % 6 == 0 else rng.randrange(5)))
    create_and_fill([ours, lite], SCHEMA, rows)
    # Committed, so that the write test's rollback leaves the rows.
    lite.conn.commit()


def params_for(sql, rng, lo, width):
    """As many parameters as the statement names: the outer range, a second
    range for the inner bounds and a sometimes NULL one."""
    given = [lo, lo + width, lo + rng.randrange(-50, 400), None if rng.random() < 0.3 else lo + rng.randrange(900)]
    return given[:max(int(n) for n in re.findall(r"\$(\d)", sql))]


def same_rows(d, lite, sql, params, where):
    got = sorted(d.execute(sql, params).rows, key=repr)
    want = sorted(lite.execute(sql, params), key=repr)
    assert got == want, (where, sql, params)


def scanned(d, sql, params):
    return first_line_scanned([r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows])


@pytest.fixture(scope="module")
def dbs():
    import dadidazod as dz
    d = dz.connect(None, key=K)
    lite = SqliteOracle()
    fill(random.Random(97), d, lite)
    yield d, lite
    d.close()


def test_entry_conditions_give_sqlites_rows(dbs):
    d, lite = dbs
    rng = random.Random(971)
    for place in PLACES:
        for key in KEYS:
            for condition in CONDITIONS:
                for negated in ("EXISTS", "NOT EXISTS"):
                    sql = place.format(negated, key, condition)
                    for _ in range(2):
                        # Few outer rows probe the index; 1000 are more than
                        # probing wins for against 3000 entries.
                        lo = rng.randrange(-5, N)
                        params = params_for(sql, rng, lo, rng.choice([0, 9, 60, 1000]))
                        same_rows(d, lite, sql, params, "committed")
    for sql in TWO_COLUMN:
        for _ in range(20):
            lo = rng.randrange(-5, N)
            same_rows(d, lite, sql, [lo, lo + rng.choice([0, 9, 60]), rng.randrange(-1, 6)], "two columns")


def test_entry_conditions_see_the_transactions_own_writes(dbs):
    d, lite = dbs
    rng = random.Random(972)
    d.execute("BEGIN")
    try:
        for step in range(40):
            lo = rng.randrange(N)
            change = rng.choice([
                ("DELETE FROM u WHERE t_id BETWEEN $1 AND $2", [lo, lo + 5]),
                ("INSERT INTO u VALUES ($1, $2, 1, 'n1')", [N + step, lo]),
                ("UPDATE u SET t_id = $2 WHERE id = $1", [lo, rng.randrange(N)]),
                ("UPDATE u SET id = $2 WHERE id = $1", [lo, 2 * N + step]),
            ])
            d.execute(change[0], change[1])
            lite.execute(change[0], change[1])
            sql = PLACES[0].format(rng.choice(["EXISTS", "NOT EXISTS"]), rng.choice(KEYS), rng.choice(CONDITIONS))
            same_rows(d, lite, sql, params_for(sql, rng, lo - 3, 20), step)
    finally:
        d.execute("ROLLBACK")
        lite.conn.rollback()


# (statement, most entries read for the 10 outer rows, the EXPLAIN line):
# the outer rows and, per key, the entry the bound seeks to (the first
# past the key's entries for a key with none in range); reading every entry
# at the keys within the bounds reads about 11 per key of u.v.
BOUNDED = [
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.v = t.id AND u.id BETWEEN $3 AND $3 + 99)",
     10 + 10, "SUBQUERY KEYED (u.v = t.id) COUNTING INDEX u_v ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS "
     "(SELECT 1 FROM u WHERE u.v = t.id AND u.id <= $3 + 99)",
     10 + 10, "SUBQUERY KEYED (u.v = t.id) COUNTING INDEX u_v ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $3 AND $3 + 999)",
     10 + 20, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id BETWEEN $3 AND $3 + 999)",
     10 + 20, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.id <= $3 + 999)",
     10 + 20, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    # A condition on a column the entries lack reads each entry's row, up
    # to the first that passes: about 330 entries per key of u.v, of which
    # nearly all pass, so a few entries and rows per key; every entry and
    # row at the keys would be about 6,000.
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.v = t.id AND u.t_id <> $3)",
     10 + 9 * 2 * 3, "SUBQUERY KEYED (u.v = t.id) PROBING INDEX u_v"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS "
     "(SELECT 1 FROM u WHERE u.v = t.id AND u.name <> $3 || 'x')",
     10 + 9 * 2 * 3, "SUBQUERY KEYED (u.v = t.id) PROBING INDEX u_v"),
    # About one entry per key of u.t_id: the entry and its row.
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS "
     "(SELECT 1 FROM u WHERE u.t_id = t.id AND u.v BETWEEN $3 % 9 AND $3 % 9 + 2)",
     10 + 2 * 25, "SUBQUERY KEYED (u.t_id = t.id) PROBING INDEX u_t"),
]


@pytest.mark.parametrize("sql, most, line", BOUNDED)
def test_entry_conditions_read_only_the_entries_at_the_keys(dbs, sql, most, line):
    d, lite = dbs
    for lo in (0, 1200, N - 10):
        params = [lo % 10 if "u.v" in sql else lo, (lo % 10 if "u.v" in sql else lo) + 9, lo]
        same_rows(d, lite, sql, params, "bounded")
        assert scanned(d, sql, params) <= most, (sql, lo)
    plan = [r[0] for r in d.execute("EXPLAIN " + sql.replace("$1", "0").replace("$2", "9").replace("$3", "5")).rows]
    assert plan[-1] == line, plan

"""A keyed EXISTS, NOT EXISTS or COUNT(*) subquery whose only condition
ties a column leading the inner table's primary key or an index to the
outer row is answered from that tree's entries: for a few outer rows, one
probe per distinct key value, no inner row read. Seeded statements over
NULL keys on both sides, duplicate keys, empty matches, text keys and a
transaction's own uncommitted writes give SQLite's rows; EXPLAIN ANALYZE
bounds the entries read."""
import random
import sqlite3

import pytest

from compile_switches import K

N = 3000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, name TEXT)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE INDEX u_name ON u (name)",
          "CREATE INDEX u_v ON u (v)"]

# Every shape the entry counts answer, each in the places a subquery stands:
# a WHERE conjunct (one pass over the outer rows), under OR (row by row), a
# SELECT item, and inside a comparison.
SHAPES = [
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM u WHERE u.t_id = t.a)",
    "SELECT id, c FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT * FROM e WHERE e.src = t.id)",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM e WHERE t.a = e.src)",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND (a = 3 OR EXISTS (SELECT 1 FROM e WHERE e.src = t.a))",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.name = t.c)",
    "SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.a) FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT t.id, (SELECT count(*) FROM u WHERE u.t_id = t.id) AS n, c FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT t.id FROM t WHERE t.id BETWEEN $1 AND $2 AND (SELECT count(*) FROM e WHERE e.src = t.a) > 1",
    "SELECT t.id, (SELECT count(*) FROM u WHERE u.name = t.c) FROM t WHERE t.id BETWEEN $1 AND $2",
]

# u.v holds 9 values, each in about 330 entries: a key's entries run over
# several leaves, and the next key is found after them (EXISTS stops at the
# first entry of each).
MANY_ENTRIES = [
    "SELECT t.id, (SELECT count(*) FROM u WHERE u.v = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.v = t.id)",
    "SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM u WHERE u.v = t.id)",
]


def fill(rng, ours, lite):
    for s in SCHEMA:
        ours.execute(s)
        lite.execute(s)
    rows = {"t": [], "e": set(), "u": []}
    for i in range(N):
        # a repeats and is sometimes NULL: duplicate and NULL outer keys.
        rows["t"].append((i, None if i % 11 == 0 else rng.randrange(N // 4), f"n{rng.randrange(N // 3)}"))
        rows["u"].append((i, None if i % 7 == 0 else rng.randrange(N), rng.randrange(9),
                          None if i % 5 == 0 else f"n{rng.randrange(N // 3)}"))
    while len(rows["e"]) < N:
        rows["e"].add((rng.randrange(N // 2), rng.randrange(N), rng.choice(["x", "y"])))
    ours.execute("BEGIN")
    for name, table_rows in rows.items():
        marks = ", ".join(f"${i + 1}" for i in range(len(next(iter(table_rows)))))
        for r in table_rows:
            ours.execute(f"INSERT INTO {name} VALUES ({marks})", list(r))
        lite.executemany(f"INSERT INTO {name} VALUES ({marks.replace('$', '?')})", list(table_rows))
    ours.execute("COMMIT")
    lite.commit()


def lite_sql(sql):
    return sql.replace("$1", "?1").replace("$2", "?2")


def scanned(d, sql, params):
    top = d.execute("EXPLAIN ANALYZE " + sql, params).rows[0][0]
    return int(top.split(" scanned=")[1].split(" ")[0]) if " scanned=" in top else 0


@pytest.fixture(scope="module")
def dbs():
    import dadidazod as dz
    d = dz.connect(None, key=K)
    lite = sqlite3.connect(":memory:")
    fill(random.Random(96), d, lite)
    yield d, lite
    d.close()


def test_entry_counts_give_sqlites_rows(dbs):
    d, lite = dbs
    rng = random.Random(961)
    for sql in SHAPES:
        for _ in range(12):
            lo = rng.randrange(-5, N)
            # 450 and 1000 outer rows: about as many distinct values of t.a
            # as probing wins for against 3000 entries, and more.
            params = [lo, lo + rng.choice([0, 1, 9, 60, 450, 1000])]
            got = sorted(d.query(sql, params).rows, key=repr)
            want = sorted(lite.execute(lite_sql(sql), params).fetchall(), key=repr)
            assert got == want, (sql, params)


def test_entry_counts_over_keys_with_many_entries(dbs):
    d, lite = dbs
    rng = random.Random(963)
    for sql in MANY_ENTRIES:
        for lo in range(-3, 12):
            params = [lo, lo + rng.choice([0, 1, 2, 9, 60])]
            got = sorted(d.query(sql, params).rows, key=repr)
            want = sorted(lite.execute(lite_sql(sql), params).fetchall(), key=repr)
            assert got == want, (sql, params)
        plan = [r[0] for r in d.execute("EXPLAIN " + sql.replace("$1", "0").replace("$2", "9")).rows]
        assert plan[-1] == "SUBQUERY KEYED (u.v = t.id) COUNTING INDEX u_v ENTRIES", plan


def test_entry_counts_see_the_transactions_own_writes(dbs):
    d, lite = dbs
    rng = random.Random(962)
    d.execute("BEGIN")
    try:
        for step in range(40):
            # Deletes leave entries the tree no longer holds; inserts add new ones.
            lo = rng.randrange(N)
            change = rng.choice([
                ("DELETE FROM u WHERE t_id BETWEEN $1 AND $2", [lo, lo + 5]),
                ("DELETE FROM e WHERE src = $1", [lo // 2]),
                ("INSERT INTO u VALUES ($1, $2, 1, 'n1')", [N + step, lo]),
                ("INSERT INTO e VALUES ($1, $2, 'z')", [lo // 2, step]),
                ("UPDATE u SET t_id = $2 WHERE id = $1", [lo, rng.randrange(N)]),
            ])
            d.execute(change[0], change[1])
            lite.execute(lite_sql(change[0]), change[1])
            sql = rng.choice(SHAPES)
            params = [lo - 3, lo + 20]
            got = sorted(d.execute(sql, params).rows, key=repr)
            want = sorted(lite.execute(lite_sql(sql), params).fetchall(), key=repr)
            assert got == want, (step, sql, params)
    finally:
        d.execute("ROLLBACK")
        lite.rollback()


# (statement, most entries read for 10 outer rows, the EXPLAIN line): the
# outer rows plus at most the matching entries; no inner row is read.
BOUNDED = [
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id)",
     10 + 10, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND NOT EXISTS (SELECT 1 FROM e WHERE e.src = t.id)",
     10 + 10, "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"),
    ("SELECT t.id, (SELECT count(*) FROM e WHERE e.src = t.id) FROM t WHERE t.id BETWEEN $1 AND $2",
     10 + 60, "SUBQUERY KEYED (e.src = t.id) COUNTING PRIMARY KEY ENTRIES"),
    ("SELECT t.id FROM t WHERE t.id BETWEEN $1 AND $2 AND (SELECT count(*) FROM u WHERE u.t_id = t.id) = 0",
     10 + 60, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
    ("SELECT id FROM t WHERE id BETWEEN $1 AND $2 AND (a = -1 OR EXISTS (SELECT 1 FROM u WHERE u.t_id = t.id))",
     10 + 10, "SUBQUERY KEYED (u.t_id = t.id) COUNTING INDEX u_t ENTRIES"),
]


@pytest.mark.parametrize("sql, most, line", BOUNDED)
def test_entry_counts_read_only_the_entries_at_the_keys(dbs, sql, most, line):
    d, lite = dbs
    for lo in (0, N // 2, N - 10):
        params = [lo, lo + 9]
        got = sorted(d.query(sql, params).rows, key=repr)
        assert got == sorted(lite.execute(lite_sql(sql), params).fetchall(), key=repr), (sql, lo)
        # Reading the inner rows at the keys reads each matching row as well;
        # a whole read is 3000 entries.
        assert scanned(d, sql, params) <= most, (sql, lo)
    plan = [r[0] for r in d.execute("EXPLAIN " + sql.replace("$1", "5").replace("$2", "14")).rows]
    assert plan[-1] == line, plan

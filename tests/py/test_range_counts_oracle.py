"""count(*) under a key range of a composite primary key and under an index
equality with a bound on the row key, against SQLite on the same seeded
rows: deletes and updates leave gaps across many leaves, some values are
long enough to leave the leaf, some index values are NULL, ranges start and
end inside leaves, some are empty or inverted, and the counts are read both
committed and inside a write transaction holding uncommitted deletes,
updates and inserts (then rolled back, and read again)."""
import random
import sqlite3

import dadidazod as dz

from conftest import FAST, K

ROWS = 3000
SCHEMA = ["CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, note TEXT, PRIMARY KEY (src, dst, kind))",
          "CREATE TABLE w (id INTEGER PRIMARY KEY, x INTEGER, pad TEXT)",
          "CREATE INDEX w_x ON w (x)"]
COUNTS = [("SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", 2),
          ("SELECT count(*) FROM e WHERE src >= $1 AND src < $2", 2),
          ("SELECT count(*) FROM e WHERE src > $1", 1),
          ("SELECT count(*) FROM e WHERE src <= $1", 1),
          ("SELECT count(*) FROM w WHERE x = $1 AND id < $2", 2),
          ("SELECT count(*) FROM w WHERE x = $1 AND id >= $2", 2),
          ("SELECT count(*) FROM w WHERE x = $1 AND id BETWEEN $2 AND $3", 3),
          ("SELECT count(*) FROM w WHERE x IS NULL", 0)]
WRITES = [("DELETE FROM e WHERE src BETWEEN $1 AND $2", 2),
          ("DELETE FROM w WHERE id BETWEEN $1 AND $2", 2),
          ("UPDATE w SET x = NULL WHERE id BETWEEN $1 AND $2", 2),
          ("UPDATE w SET x = $1 WHERE id = $2", 2),
          ("UPDATE e SET note = $1 WHERE src = $2", 2),
          ("INSERT INTO e VALUES ($1, $2, 'late', 'n') ON CONFLICT DO NOTHING", 2)]


def numbered(sql):
    for i in range(9, 0, -1):
        sql = sql.replace(f"${i}", f"?{i}")
    return sql


def note(rng):
    # One value in eight outgrows the leaf and is stored apart.
    return "v" * (2500 if rng.random() < 0.125 else rng.randrange(1, 40))


def params_for(rng, n):
    keys = sorted(rng.randrange(-10, ROWS + 10) for _ in range(n))
    if n >= 2 and rng.random() < 0.15:
        keys[0], keys[1] = keys[1], keys[0]  # an inverted range: nothing between
    if n >= 2 and rng.random() < 0.1:
        keys[1] = keys[0]
    return keys


def count_params(rng, sql, n):
    if "FROM w WHERE x = " in sql:
        return [rng.randrange(-1, 8)] + params_for(rng, n - 1)
    return params_for(rng, n)


def write_params(rng, sql, n):
    if sql.startswith("UPDATE w SET x = $1"):
        return [rng.choice([None, rng.randrange(7)]), rng.randrange(ROWS)]
    if sql.startswith("UPDATE e"):
        return [note(rng), rng.randrange(ROWS)]
    if sql.startswith("INSERT"):
        return [rng.randrange(ROWS), rng.randrange(ROWS)]
    a = rng.randrange(ROWS)
    return [a, a + rng.randrange(1, 60)]


def seed(ours, oracle, rng):
    e = sorted({(rng.randrange(ROWS), rng.randrange(ROWS), rng.choice(("a", "bb", "ccc"))) for _ in range(ROWS * 3)})
    e = [(s, d, k, note(rng)) for s, d, k in e]
    w = [(i, None if rng.random() < 0.1 else rng.randrange(7), "p" * rng.randrange(50)) for i in range(ROWS)]
    for sql in SCHEMA:
        ours.execute(sql)
        oracle.execute(sql)
    ours.execute("BEGIN")
    for row in e:
        ours.execute("INSERT INTO e VALUES ($1, $2, $3, $4)", list(row))
    for row in w:
        ours.execute("INSERT INTO w VALUES ($1, $2, $3)", list(row))
    ours.execute("COMMIT")
    oracle.executemany("INSERT INTO e VALUES (?, ?, ?, ?)", e)
    oracle.executemany("INSERT INTO w VALUES (?, ?, ?)", w)


def write(ours, oracle, rng):
    sql, n = rng.choice(WRITES)
    params = write_params(rng, sql, n)
    ours.execute(sql, params)
    oracle.execute(numbered(sql), params)


def check_counts(ours, oracle, rng, reads):
    for _ in range(reads):
        sql, n = rng.choice(COUNTS)
        params = count_params(rng, sql, n)
        got = ours.execute(sql, params).rows
        want = oracle.execute(numbered(sql), params).fetchall()
        assert [tuple(r) for r in got] == want, (sql, params)


def test_range_counts_answer_as_sqlite(tmp_path):
    rng = random.Random(20261226)
    ours = dz.connect(str(tmp_path / "c.db"), key=K, options=FAST)
    oracle = sqlite3.connect(":memory:", isolation_level=None)
    try:
        seed(ours, oracle, rng)
        check_counts(ours, oracle, rng, 60)
        for _ in range(6):
            # Committed writes leave gaps in the trees.
            ours.execute("BEGIN")
            oracle.execute("BEGIN")
            for _ in range(8):
                write(ours, oracle, rng)
            ours.execute("COMMIT")
            oracle.execute("COMMIT")
            check_counts(ours, oracle, rng, 25)
            # Counts inside a transaction see its own uncommitted writes, and
            # none of them once it rolls back.
            ours.execute("BEGIN")
            oracle.execute("BEGIN")
            for _ in range(8):
                write(ours, oracle, rng)
            check_counts(ours, oracle, rng, 25)
            ours.execute("ROLLBACK")
            oracle.execute("ROLLBACK")
            check_counts(ours, oracle, rng, 15)
    finally:
        ours.close()
        oracle.close()

"""count(*) under a key range of a composite primary key and under an index
equality with a bound on the row key, against SQLite on the same seeded
rows: deletes and updates leave gaps across many leaves, some values are
long enough to leave the leaf, some index values are NULL, ranges start and
end inside leaves, some are empty or inverted, and the counts are read both
committed and inside a write transaction holding uncommitted deletes,
updates and inserts (then rolled back, and read again). The entries a count
visits (EXPLAIN ANALYZE's scanned) are those it counts and the one it stops
at, on rows whose leaves it can take whole."""
import random
import sqlite3

import dadidazod as dz

from conftest import FAST, K
from planned_tables import scanned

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


# Each count with the entries a walk of it visits, as SQLite finds them: the
# ones it counts or tests (`visited`) and, when one follows them in the
# walked tree's key order (`past`), the one it stops at. A count visits the
# same entries whether it steps through them one by one or takes a leaf's
# cells whole. Over w the count walks the index, or the table's own tree
# under the bounds on id (the road a write transaction takes, and the one
# chosen when that stretch looks the smaller).
VISITS = [("SELECT count(*) FROM e WHERE src BETWEEN $1 AND $2", 2, [("src BETWEEN $1 AND $2", "src >= $1 AND src > $2")]),
          ("SELECT count(*) FROM e WHERE src >= $1 AND src < $2", 2, [("src >= $1 AND src < $2", "src >= $1 AND src >= $2")]),
          ("SELECT count(*) FROM e WHERE src <= $1", 1, [("src <= $1", "src > $1")]),
          ("SELECT count(*) FROM e WHERE src > $1", 1, [("src > $1", "0")]),
          ("SELECT count(*) FROM w WHERE x = $1 AND id < $2", 2,
           [("x = $1 AND id < $2", "(x = $1 AND id >= $2) OR x > $1"), ("id < $2", "id >= $2")]),
          ("SELECT count(*) FROM w WHERE x = $1 AND id >= $2", 2, [("x = $1 AND id >= $2", "x > $1"), ("id >= $2", "0")]),
          ("SELECT count(*) FROM w WHERE x = $1 AND id BETWEEN $2 AND $3", 3,
           [("x = $1 AND id BETWEEN $2 AND $3", "(x = $1 AND id >= $2 AND id > $3) OR x > $1"),
            ("id >= $2 AND id <= $3", "id >= $2 AND id > $3")]),
          ("SELECT count(*) FROM w WHERE x = $1", 1, [("x = $1", "x > $1"), ("1", "0")]),
          ("SELECT count(*) FROM w WHERE id BETWEEN $1 AND $2", 2, [("id BETWEEN $1 AND $2", "id >= $1 AND id > $2")]),
          ("SELECT count(*) FROM w WHERE id < $1", 1, [("id < $1", "id >= $1")]),
          # The walk starts at the bound itself and steps over its entry.
          ("SELECT count(*) FROM w WHERE id > $1", 1, [("id >= $1", "0")])]
THIN = ["DELETE FROM e WHERE src BETWEEN $1 AND $2 AND dst % 7 <> 0",
        "DELETE FROM w WHERE id BETWEEN $1 AND $2 AND id % 5 <> 0",
        "UPDATE w SET x = NULL WHERE id BETWEEN $1 AND $2 AND id % 3 = 0",
        "INSERT INTO e SELECT src, dst + 1, 'late', 'n' FROM e WHERE src BETWEEN $1 AND $2 ON CONFLICT DO NOTHING"]


def check_visits(ours, oracle, rng, reads):
    for _ in range(reads):
        sql, n, walks = rng.choice(VISITS)
        params = count_params(rng, sql, n)
        want = oracle.execute(numbered(sql), params).fetchone()[0]
        assert ours.execute(sql, params).rows == [(want,)], (sql, params)
        table = "e" if " FROM e " in sql else "w"
        # Named, as a walk's entries may leave some of the parameters unused.
        named = {f"p{i + 1}": v for i, v in enumerate(params)}
        visits = set()
        for visited, past in walks:
            question = f"SELECT (SELECT count(*) FROM {table} WHERE {visited}) + EXISTS (SELECT 1 FROM {table} WHERE {past})"
            visits.add(oracle.execute(question.replace("$", ":p"), named).fetchone()[0])
        analyzed = [line for (line,) in ours.execute("EXPLAIN ANALYZE " + sql, params).rows]
        assert scanned(analyzed) in visits, (sql, params, analyzed, visits)


def test_range_counts_visit_the_counted_entries_and_one_past(tmp_path):
    # Short values only, so that whole leaves of entries are counted at once.
    rng = random.Random(1226)
    ours = dz.connect(str(tmp_path / "v.db"), key=K, options=FAST)
    oracle = sqlite3.connect(":memory:", isolation_level=None)
    try:
        for sql in SCHEMA:
            ours.execute(sql)
            oracle.execute(sql)
        e = sorted({(rng.randrange(ROWS), rng.randrange(ROWS), rng.choice(("a", "bb"))) for _ in range(ROWS * 3)})
        w = [(i, None if rng.random() < 0.1 else rng.randrange(7), "p") for i in range(ROWS)]
        for conn, marks in ((ours, "$1, $2, $3"), (oracle, "?, ?, ?")):
            conn.execute("BEGIN")
            for row in e:
                conn.execute(f"INSERT INTO e VALUES ({marks}, 'n')", list(row))
            for row in w:
                conn.execute(f"INSERT INTO w VALUES ({marks})", list(row))
            conn.execute("COMMIT")
        check_visits(ours, oracle, rng, 60)
        for committed in (True, False, True):
            # Thinned ranges leave sparse leaves; the uncommitted ones are
            # counted from the transaction's own pages.
            for conn in (ours, oracle):
                conn.execute("BEGIN")
            for _ in range(6):
                sql = rng.choice(THIN)
                a = rng.randrange(ROWS)
                params = [a, a + rng.randrange(50, 600)]
                ours.execute(sql, params)
                oracle.execute(numbered(sql), params)
            if committed:
                for conn in (ours, oracle):
                    conn.execute("COMMIT")
            check_visits(ours, oracle, rng, 40)
            if not committed:
                for conn in (ours, oracle):
                    conn.execute("ROLLBACK")
                check_visits(ours, oracle, rng, 20)
    finally:
        ours.close()
        oracle.close()

"""A table joined without a key to probe (a comma or CROSS join, an ON
condition that is no equality) is read under the WHERE conjuncts that name
it alone where no condition of the statement can fail: seeded statements
against SQLite, the entries read bounded by the rows the bounds reach, and
EXPLAIN naming the read that ran."""
import random
import re
import sqlite3

import pytest

import dadidazod as dz

FAST = dz.DatabaseOptions(argon2_profile="iot")
K = "correct horse"
N = 3000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]


@pytest.fixture(scope="module")
def dbs():
    ours = dz.connect(None, key=K, options=FAST)
    lite = sqlite3.connect(":memory:")
    rng = random.Random(9503)
    rows = {"t": [(i, rng.randrange(50), f"c{i % 7}") for i in range(N)],
            "u": [(i, rng.randrange(N), rng.randrange(20)) for i in range(N)]}
    for d in (ours, lite):
        for s in SCHEMA:
            d.execute(s)
    ours.execute("BEGIN")
    for table, values in rows.items():
        for row in values:
            ours.execute(f"INSERT INTO {table} VALUES ($1, $2, $3)", list(row))
        lite.executemany(f"INSERT INTO {table} VALUES (?, ?, ?)", values)
    ours.execute("COMMIT")
    yield ours, lite
    ours.close()
    lite.close()


def statement(rng):
    t_low, u_low = rng.randrange(N), rng.randrange(N)
    join = rng.choice(["t, u", "t CROSS JOIN u", "t JOIN u ON u.v > t.a", "u, t"])
    t_bound = rng.choice([f"t.id = {t_low}", f"t.id BETWEEN {t_low} AND {t_low + 2}"])
    u_bound = rng.choice([f"u.id = {u_low}", f"u.id BETWEEN {u_low} AND {u_low + 3}", f"u.t_id = {u_low}",
                          f"u.id < {rng.randrange(5)}"])
    where = [t_bound, u_bound]
    if rng.random() < 0.3:
        where.append("u.v <> t.a")
    rng.shuffle(where)
    columns = rng.choice(["t.id, u.id, u.v", "count(*)", "t.c, u.t_id"])
    return f"SELECT {columns} FROM {join} WHERE {' AND '.join(where)}"


def test_joined_tables_read_under_their_own_bounds(dbs):
    ours, lite = dbs
    rng = random.Random(9503)
    for _ in range(120):
        sql = statement(rng)
        assert sorted(ours.query(sql).rows) == sorted(lite.execute(sql).fetchall()), sql
        analyzed = [r[0] for r in ours.execute("EXPLAIN ANALYZE " + sql).rows]
        read = re.search(r" scanned=(\d+) ", analyzed[0])
        assert read is None or int(read.group(1)) <= 30, (sql, analyzed)
        assert not any(line.startswith("SCAN TABLE") for line in analyzed), (sql, analyzed)
        explained = [r[0] for r in ours.execute("EXPLAIN " + sql).rows]
        assert [re.sub(r" \(actual time=.*\)$", "", line) for line in analyzed] == explained


# A condition that can fail stays where it was written: the bounds still
# decide which rows reach it, whichever table's they are.
@pytest.mark.parametrize("bound, want", [("u.id = 3", None), ("u.v = 3 AND u.id < 0", [])])
def test_a_failing_condition_meets_only_the_bounded_rows(dbs, bound, want):
    ours, lite = dbs
    sql = f"SELECT t.id, u.id FROM t, u WHERE t.id = 5 AND {bound} AND 10 / (u.v - u.v) > 0"
    if want is None:
        with pytest.raises(dz.DataError, match="division by zero"):
            ours.query(sql)
    else:
        assert ours.query(sql).rows == want

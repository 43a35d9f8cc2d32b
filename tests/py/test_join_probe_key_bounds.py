"""A join whose inner table is probed through an index for the left rows'
keys, with the inner table's own bounds on its primary key in the WHERE
(`t JOIN u ON u.t_id = t.id WHERE ... AND u.id BETWEEN $1 AND $1 + 999`):
each key's walk over the index entries starts at the lowest bound and ends
past the highest, so no row outside them is read. Seeded statements in the
JOIN, comma and swapped spellings, LEFT joins (whose inner rows the bound
must not thin), bounds that bound nothing and a REAL or NULL operand give
SQLite's rows, and the rows and order of the road that reads the inner
table whole, on the compiled road and the general one; EXPLAIN ANALYZE
bounds the entries read."""
import random
import re

import pytest

from compile_switches import K, opened_with
from sqlite_oracle import SqliteOracle, create_and_fill

N = 3000

SCHEMA = ["CREATE TABLE t (id INTEGER PRIMARY KEY, a INTEGER, c TEXT)",
          "CREATE INDEX t_a ON t (a)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER, name TEXT)",
          "CREATE INDEX u_t ON u (t_id)",
          "CREATE INDEX u_v ON u (v)"]

# The join's spellings over the outer key and one inner condition: about
# one u_t entry per key, and about 330 u_v entries per key (u.v holds 9
# values); the select list names inner columns the entries do not hold.
SPELLINGS = [
    "SELECT t.id FROM t JOIN u ON u.t_id = t.id WHERE t.id BETWEEN $1 AND $2 AND {}",
    "SELECT t.id, u.id FROM t, u WHERE u.t_id = t.id AND t.id BETWEEN $1 AND $2 AND {}",
    "SELECT u.name, t.c FROM u JOIN t ON t.id = u.t_id WHERE t.id BETWEEN $1 AND $2 AND {}",
    "SELECT t.id, u.id, u.name FROM t JOIN u ON u.v = t.id WHERE t.id BETWEEN $1 AND $2 AND {}",
    "SELECT t.id, u.id FROM t, u WHERE t.id = u.v AND t.id BETWEEN $1 AND $2 AND {} ORDER BY u.id DESC, t.id",
    "SELECT t.id, u.id FROM t LEFT JOIN u ON u.v = t.id AND {} WHERE t.id BETWEEN $1 AND $2",
    "SELECT t.id, count(*) FROM t JOIN u ON u.v = t.id WHERE t.id BETWEEN $1 AND $2 AND {} GROUP BY t.id",
]

CONDITIONS = [
    "u.id BETWEEN $1 AND $1 + 999",
    "u.id <= $3 + 99",
    "u.id > $1 - 40 AND u.id < $1 + 300",
    "u.id BETWEEN $3 + 500 AND $3",
    "(u.id < $1 OR u.id > $1 + 2000)",
    "u.id = $3 + 7",
    "u.id < $3 + 0.5",
    "u.id <= $4",
    "u.id BETWEEN $1 AND $1 + 999 AND u.name > 'n5'",
]


def fill(rng, conns):
    rows = {"t": [], "u": []}
    for i in range(N):
        rows["t"].append((i, rng.randrange(N // 4), f"n{rng.randrange(N // 3)}"))
        rows["u"].append((i, None if i % 7 == 0 else rng.randrange(N), rng.randrange(9),
                          None if i % 5 == 0 else f"n{rng.randrange(N // 3)}"))
    create_and_fill(conns, SCHEMA, rows)


def params_for(sql, rng, lo, width):
    given = [lo, lo + width, lo + rng.randrange(-50, 400), None if rng.random() < 0.3 else lo + rng.randrange(900)]
    return given[:max(int(n) for n in re.findall(r"\$(\d)", sql))]


@pytest.fixture(scope="module")
def dbs():
    import dadidazod as dz
    with pytest.MonkeyPatch.context() as monkeypatch:
        # Every compiled road off (the general road), and the probes off
        # (every inner table read whole).
        general = opened_with(monkeypatch, "all", lambda: dz.connect(None, key=K))
        whole = opened_with(monkeypatch, "join_probes", lambda: dz.connect(None, key=K))
    compiled = dz.connect(None, key=K)
    lite = SqliteOracle()
    fill(random.Random(41), [compiled, general, whole, lite])
    yield compiled, general, whole, lite
    for d in (compiled, general, whole):
        d.close()


def test_bounded_probes_give_sqlites_rows_in_the_whole_reads_order(dbs):
    compiled, general, whole, lite = dbs
    rng = random.Random(411)
    checked = 0
    for spelling in SPELLINGS:
        for condition in CONDITIONS:
            sql = spelling.format(condition)
            for _ in range(3):
                lo = rng.randrange(-5, N)
                params = params_for(sql, rng, lo, rng.choice([0, 9, 60]))
                got = compiled.execute(sql, params).rows
                assert got == whole.execute(sql, params).rows, (sql, params)
                assert general.execute(sql, params).rows == got, (sql, params)
                want = lite.execute(sql, params)
                if "ORDER BY" in sql:
                    assert got == want, (sql, params)
                else:
                    assert sorted(got, key=repr) == sorted(want, key=repr), (sql, params)
                checked += len(got)
    assert checked > 1000


def scanned(d, sql, params):
    analyzed = [r[0] for r in d.execute("EXPLAIN ANALYZE " + sql, params).rows]
    return sum(int(n) for line in analyzed for n in re.findall(r" scanned=(\d+)", line))


# For 10 outer rows under a 100-key bound on u.id, over u_v's 330 entries
# per key: reading every entry at the keys reads thousands; the bound reads
# the 10 outer rows, the entries within it and, per key, the one past them.
BOUNDED = [
    "SELECT t.id, u.id FROM t JOIN u ON u.v = t.id WHERE t.id BETWEEN $1 AND $1 + 9 AND u.id BETWEEN $2 AND $2 + 99",
    "SELECT t.id, u.name FROM t, u WHERE u.v = t.id AND t.id BETWEEN $1 AND $1 + 9 AND u.id BETWEEN $2 AND $2 + 99",
    "SELECT t.id FROM t JOIN u ON u.v = t.id WHERE t.id BETWEEN $1 AND $1 + 9 AND u.id >= $2 AND u.id < $2 + 100",
]


@pytest.mark.parametrize("sql", BOUNDED)
def test_bounded_probes_read_only_the_entries_within_the_bounds(dbs, sql):
    compiled, general, whole, lite = dbs
    for at in (0, 1200, N - 100):
        params = [0, at]
        want = sorted(lite.execute(sql, params), key=repr)
        for d in (compiled, general):
            assert sorted(d.execute(sql, params).rows, key=repr) == want, (sql, at)
            assert scanned(d, sql, params) <= 10 + len(want) + 2 * 10, (sql, at)

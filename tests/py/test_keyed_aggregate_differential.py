"""Correlated scalar aggregates tied to the outer row by one key that a
plain index leads, against SQLite: seeded tables with NULL keys and values,
outer keys repeated or matching no inner row, and max, min, count, sum,
avg and expressions over them, the outer rows bounded to a stretch of keys.
Every statement gives SQLite's rows in the outer key order, on the compiled
roads and on the general executor, twice each so that the cached form
answers too. A sum that overflows and a quotient by zero in the subquery
meet one outcome on every road: the error exactly where the reached inner
rows hold one (SQLite gives NULL for the quotient), else SQLite's rows. A
stretch of 20 outer keys reads only those keys' entries and rows."""
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

FAST = dz.DatabaseOptions(argon2_profile="iot")
SEED = 1226
OUTER, INNER = 300, 2000
BIG = 1 << 62  # two of them overflow a sum

SCHEMA = ["CREATE TABLE w (id INTEGER PRIMARY KEY, k INTEGER)",
          "CREATE TABLE u (id INTEGER PRIMARY KEY, t_id INTEGER, v INTEGER)",
          "CREATE INDEX u_t ON u (t_id)"]

# (select item, what makes it fail on a reached inner row: None, "zero" or "overflow")
MESSAGES = {"zero": "division by zero", "overflow": "integer overflow"}
ITEMS = [
    ("(SELECT max(u.v) FROM u WHERE u.t_id = w.id)", None),
    ("(SELECT min(u.v) FROM u WHERE u.t_id = w.k)", None),
    ("(SELECT count(u.v) FROM u WHERE w.id = u.t_id)", None),
    ("(SELECT count(*) FROM u WHERE u.t_id = w.k)", None),
    ("(SELECT sum(u.v) FROM u WHERE u.t_id = w.id AND 1 = 1)", "overflow"),
    ("(SELECT sum(u.v) FROM u WHERE u.t_id = w.k)", "overflow"),
    ("(SELECT avg(u.v % 100) FROM u WHERE u.t_id = w.id)", None),
    ("(SELECT coalesce(max(u.v), -1) - min(u.v) FROM u WHERE u.t_id = w.id)", None),
    ("(SELECT max(u.v) + count(*) FROM u WHERE u.t_id = w.k)", None),
    ("(SELECT max(100 / u.v) FROM u WHERE u.t_id = w.id)", "zero"),
]


@pytest.fixture(scope="module")
def engines():
    rng = random.Random(SEED)

    def maybe(v):
        return None if rng.randrange(8) == 0 else v

    def inner_value():
        pick = rng.randrange(60)
        return BIG if pick < 4 else 0 if pick < 6 else rng.randrange(-5, 60)

    w = [(i, maybe(rng.randrange(OUTER + 100))) for i in range(1, OUTER + 1)]
    u = [(i, maybe(rng.randrange(OUTER + 100)), maybe(inner_value())) for i in range(1, INNER + 1)]
    lite = sqlite3.connect(":memory:")
    ours = []
    with pytest.MonkeyPatch.context() as monkeypatch:
        for switches in ("", "all"):
            ours.append(opened_with(monkeypatch, switches, lambda: dz.connect(None, key=K, options=FAST)))
    for d in ours + [lite]:
        for sql in SCHEMA:
            d.execute(sql)
    lite.executemany("INSERT INTO w VALUES (?, ?)", w)
    lite.executemany("INSERT INTO u VALUES (?, ?, ?)", u)
    for d in ours:
        d.execute("BEGIN")
        for row in w:
            d.execute("INSERT INTO w VALUES ($1, $2)", list(row))
        for row in u:
            d.execute("INSERT INTO u VALUES ($1, $2, $3)", list(row))
        d.execute("COMMIT")
    yield ours, lite
    for d in ours:
        d.close()


def reached_fault(lite, item, fault, lo, hi):
    """Whether the inner rows the outer stretch reaches hold what fails."""
    key = "w.k" if "= w.k" in item else "w.id"
    groups = lite.execute(f"SELECT u.v FROM w JOIN u ON u.t_id = {key} WHERE w.id BETWEEN ? AND ?", [lo, hi])
    values = [v for (v,) in groups]
    if fault == "zero":
        return 0 in values
    sums = lite.execute(f"SELECT count(*) FROM w JOIN u ON u.t_id = {key} WHERE w.id BETWEEN ? AND ? "
                        f"AND u.v = {BIG} GROUP BY w.id HAVING count(*) > 1", [lo, hi]).fetchall()
    return bool(sums)


@pytest.mark.parametrize("item, fault", ITEMS)
def test_rows_and_errors_of_keyed_aggregates(engines, item, fault):
    ours, lite = engines
    rng = random.Random(f"{SEED} {item}")
    sql = f"SELECT w.id, {item} FROM w WHERE w.id BETWEEN $1 AND $2"
    outcomes = {"rows": 0, "error": 0}
    for _ in range(12):
        lo = rng.randrange(1, OUTER + 20)
        hi = lo + rng.choice([0, 19, 60, 150])
        fails = fault is not None and reached_fault(lite, item, fault, lo, hi)
        want = None
        if not fails:
            want = lite.execute(sql.replace("$1", "?1").replace("$2", "?2"), [lo, hi]).fetchall()
        for d in ours:
            for _ in range(2):
                if fails:
                    with pytest.raises(dz.VantrelError, match=MESSAGES[fault]):
                        d.query(sql, [lo, hi])
                else:
                    assert d.query(sql, [lo, hi]).rows == want, (sql, lo, hi)
        outcomes["error" if fails else "rows"] += 1
    assert outcomes["rows"] > 0
    if fault is not None:
        assert outcomes["error"] > 0, "the seeded rows never reach the fault"


def scanned(d, sql, params):
    top = d.execute("EXPLAIN ANALYZE " + sql, params).rows[0][0]
    return int(top.split(" scanned=")[1].split(" ")[0])


@pytest.mark.parametrize("item", ["(SELECT max(u.v) FROM u WHERE u.t_id = w.id)",
                                  "(SELECT sum(u.v % 7) + count(*) FROM u WHERE u.t_id = w.id)"])
def test_a_stretch_of_keys_reads_only_their_entries_and_rows(engines, item):
    ours, lite = engines
    sql = f"SELECT w.id, {item} FROM w WHERE w.id BETWEEN $1 AND $1 + 19"
    for lo in (1, 140, OUTER - 19):
        (matched,) = lite.execute("SELECT count(*) FROM u WHERE t_id BETWEEN ? AND ?", [lo, lo + 19]).fetchone()
        # The outer rows, then each matched entry and its row; a whole read
        # of u is 2000 entries.
        assert scanned(ours[0], sql, [lo]) <= 20 + 2 * matched + 2, (item, lo)

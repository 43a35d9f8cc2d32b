"""A join beside a derived table or a view, run again and again under new
parameters while writes between the runs grow and shrink its stored
tables, so that the order its items' expected rows give changes from run
to run: every run gives SQLite's rows, on the compiled roads (which keep
the statement's planned form from run to run) and on the general
executor (which plans every run anew). With a condition that can fail
under some parameters (a division by a parameter that may be zero), both
roads, in autocommit and inside a read-write transaction, meet one
outcome: the same rows or the same error."""
import random
import sqlite3

import pytest

import dadidazod as dz
from compile_switches import K, opened_with

FAST = dz.DatabaseOptions(argon2_profile="iot")
SEED = 2612
RUNS = 60

SCHEMA = [
    "CREATE TABLE e (src INTEGER, dst INTEGER, kind TEXT, PRIMARY KEY (src, dst, kind))",
    "CREATE TABLE n (id INTEGER PRIMARY KEY, v INTEGER)",
    "CREATE VIEW ev AS SELECT src, dst FROM e WHERE kind <> 'c'",
]
DERIVED = "(SELECT dst AS node FROM e WHERE src = $1 ORDER BY dst LIMIT {limit}) s"

# Each statement's parameters: $1 a node, $2 a divisor (zero now and then).
STATEMENTS = [
    "SELECT e.dst FROM e JOIN " + DERIVED.format(limit=2) + " ON e.src = s.node",
    "SELECT e.dst FROM " + DERIVED.format(limit=2) + " JOIN e ON e.src = s.node",
    "SELECT s.node, n.v FROM " + DERIVED.format(limit=3) + " JOIN n ON n.id = s.node ORDER BY 1, 2",
    "SELECT n.id, s.node FROM n JOIN " + DERIVED.format(limit=1) + " ON n.id = s.node",
    "SELECT n.id, e.kind FROM n, " + DERIVED.format(limit=4) + ", e WHERE n.id = s.node AND e.src = n.id",
    "SELECT e.dst, n.v FROM " + DERIVED.format(limit=2) + " JOIN e ON e.src = s.node LEFT JOIN n ON n.id = e.dst",
    "SELECT count(*), sum(e.dst) FROM e JOIN " + DERIVED.format(limit=5) + " ON e.src = s.node",
    # The outer clauses hold a parameter or a subquery.
    "SELECT e.dst FROM e JOIN " + DERIVED.format(limit=2) + " ON e.src = s.node WHERE e.dst > $1 - 3",
    "SELECT e.dst FROM e JOIN " + DERIVED.format(limit=3) + " ON e.src = s.node "
    "WHERE e.dst IN (SELECT id FROM n WHERE v > 2)",
    "SELECT ev.dst, n.v FROM ev JOIN n ON n.id = ev.src WHERE ev.src = $1",
    "SELECT s.node, n.id FROM (SELECT id AS node FROM n ORDER BY v, id LIMIT 3) s JOIN n ON n.v = s.node",
    # A computed constant that fails when $2 is zero.
    "SELECT e.dst FROM e JOIN " + DERIVED.format(limit=2) + " ON e.src = s.node AND e.dst > 10 / $2",
    "SELECT n.id FROM " + DERIVED.format(limit=3) + ", n WHERE n.id = s.node AND n.v < 100 / $2",
]
FAILING = {11, 12}


@pytest.fixture()
def engines():
    ours = []
    with pytest.MonkeyPatch.context() as monkeypatch:
        for switches in ("", "all"):
            ours.append(opened_with(monkeypatch, switches, lambda: dz.connect(None, key=K, options=FAST)))
    lite = sqlite3.connect(":memory:", isolation_level=None)
    for d in ours + [lite]:
        for sql in SCHEMA:
            d.execute(sql)
    yield ours, lite
    for d in ours:
        d.close()


def write(engines, sql, params):
    ours, lite = engines
    for d in ours:
        d.execute(sql, params)
    lite.execute(sql.replace("$1", "?1").replace("$2", "?2").replace("$3", "?3"), params)


def reshape(engines, rng):
    """Grows or shrinks the tables: e and n each between no row and a few
    dozen, so that each item drives in turn."""
    if rng.random() < 0.5:
        for _ in range(rng.choice([1, 5, 40])):
            write(engines, "INSERT INTO e VALUES ($1, $2, $3) ON CONFLICT DO NOTHING",
                  [rng.randrange(20), rng.randrange(20), rng.choice("abc")])
    else:
        write(engines, "DELETE FROM e WHERE src >= $1", [rng.randrange(20)])
    if rng.random() < 0.5:
        for _ in range(rng.choice([1, 30])):
            write(engines, "INSERT INTO n VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET v = excluded.v",
                  [rng.randrange(20), rng.randrange(8)])
    else:
        write(engines, "DELETE FROM n WHERE id >= $1", [rng.randrange(20)])


def outcome(d, sql, params):
    try:
        return ("rows", sorted((tuple(r) for r in d.query(sql, params).rows), key=repr))
    except Exception as e:  # the class and text are the outcome
        return ("error", type(e).__name__, str(e))


def test_reruns_give_sqlite_rows_as_the_tables_change(engines):
    ours, lite = engines
    rng = random.Random(SEED)
    for run in range(RUNS):
        reshape(engines, rng)
        for index, sql in enumerate(STATEMENTS):
            for _ in range(3):
                params = [rng.randrange(20), rng.choice([0, 1, 3])] if index in FAILING else [rng.randrange(20)]
                if "$1" not in sql:
                    params = []
                seen = set()
                for d in ours:
                    seen.add(repr(outcome(d, sql, params)))
                    d.execute("BEGIN")
                    try:
                        seen.add(repr(outcome(d, sql, params)))
                    finally:
                        d.execute("ROLLBACK")
                assert len(seen) == 1, (SEED, run, sql, params, seen)
                got = outcome(ours[0], sql, params)
                if index in FAILING and params[1] == 0:
                    continue  # SQLite divides by zero into NULL
                lite_sql = sql.replace("$1", "?1").replace("$2", "?2")
                want = sorted(lite.execute(lite_sql, params).fetchall(), key=repr)
                assert got == ("rows", want), (SEED, run, sql, params)
